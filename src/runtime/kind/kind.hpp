// Resource manifests: a YAML text of one or more documents, each declaring one
// resource of one of six kinds. `parse_kinds` reads such a text into
// `VeskKind` values and validates each as it goes.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/kind/asset.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/connection.hpp"
#include "runtime/kind/error.hpp"
#include "runtime/kind/identity.hpp"
#include "runtime/kind/metadata.hpp"
#include "runtime/kind/origin.hpp"
#include "runtime/kind/sync.hpp"
#include "support/record_table.hpp"

namespace vesk::runtime::kind {

// The API group and the one API version that manifests may declare.
inline constexpr std::string_view kApiGroup = "vesk.dev";
inline constexpr std::string_view kApiVersion = "vesk.dev/v1alpha1";

// One document per kind: its `apiVersion`, `metadata` and `spec`.
struct ConnectionKind {
  std::string api_version;
  Metadata metadata;
  ConnectionSpec spec;
};

struct AssetKind {
  std::string api_version;
  Metadata metadata;
  AssetSpec spec;
};

struct ConditionsKind {
  std::string api_version;
  Metadata metadata;
  ConditionsSpec spec;
};

// The Sync spec is held apart: it is by far the largest of the six.
struct SyncKind {
  std::string api_version;
  Metadata metadata;
  std::unique_ptr<SyncSpec> spec;  // never null in a value that was read
};

struct OriginKind {
  std::string api_version;
  Metadata metadata;
  OriginSpec spec;
};

struct IdentityKind {
  std::string api_version;
  Metadata metadata;
  IdentitySpec spec;
};

// The kind names, indexed by the variant number of `VeskKind`.
inline constexpr std::array<std::string_view, 6> kKindNames = {"Connection", "Asset",  "Conditions",
                                                               "Sync",       "Origin", "Identity"};

// One manifest document, tagged by `kind`. Move-only, as the Sync spec is
// owned through a unique pointer.
struct VeskKind : std::variant<ConnectionKind, AssetKind, ConditionsKind, SyncKind, OriginKind, IdentityKind> {
  using variant::variant;

  // "Connection", "Asset", "Conditions", "Sync", "Origin" or "Identity".
  std::string_view kind_name() const { return kKindNames[index()]; }
  const std::string& api_version() const;
  const Metadata& metadata() const;
  const std::string& name() const { return metadata().name; }
};

// Reads every document of `text` in order, each read, checked and kept before
// the next one is parsed: the envelope by its `kind` (every text a YAML
// string), then `apiVersion` == kApiVersion, then the name rules, then the
// kind's own validation. The first failure is the result; nothing partial is
// returned. A text without any document is refused like an empty one.
KindResult<std::vector<VeskKind>> parse_kinds(std::string_view text);

// The name rules, naming `kind_name` in the error: not empty, then no "/",
// "\", "..", "'" or backquote anywhere in it.
KindResult<void> validate_name(std::string_view name, std::string_view kind_name);

}  // namespace vesk::runtime::kind

namespace vesk::runtime::kind::detail {
template <class K>
constexpr auto envelope_fields(std::string_view description) {
  return fields(description, required("apiVersion", &K::api_version), required("metadata", &K::metadata),
                required("spec", &K::spec));
}
}  // namespace vesk::runtime::kind::detail

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::ConnectionKind>() {
  return runtime::kind::detail::envelope_fields<runtime::kind::ConnectionKind>("struct variant VeskKind::Connection");
}
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::AssetKind>() {
  return runtime::kind::detail::envelope_fields<runtime::kind::AssetKind>("struct variant VeskKind::Asset");
}
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::ConditionsKind>() {
  return runtime::kind::detail::envelope_fields<runtime::kind::ConditionsKind>("struct variant VeskKind::Conditions");
}
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::SyncKind>() {
  return runtime::kind::detail::envelope_fields<runtime::kind::SyncKind>("struct variant VeskKind::Sync");
}
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::OriginKind>() {
  return runtime::kind::detail::envelope_fields<runtime::kind::OriginKind>("struct variant VeskKind::Origin");
}
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::IdentityKind>() {
  return runtime::kind::detail::envelope_fields<runtime::kind::IdentityKind>("struct variant VeskKind::Identity");
}

template <>
constexpr auto vesk::record_variants<vesk::runtime::kind::VeskKind>() {
  namespace k = vesk::runtime::kind;
  return tagged("internally tagged enum VeskKind", "kind", alternative<k::ConnectionKind>(k::kKindNames[0]),
                alternative<k::AssetKind>(k::kKindNames[1]), alternative<k::ConditionsKind>(k::kKindNames[2]),
                alternative<k::SyncKind>(k::kKindNames[3]), alternative<k::OriginKind>(k::kKindNames[4]),
                alternative<k::IdentityKind>(k::kKindNames[5]));
}
