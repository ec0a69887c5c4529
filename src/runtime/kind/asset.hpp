// The spec of an Asset resource: where the asset lives, what it depends on,
// and its onDrift rules, each pairing a Conditions resource with the Sync
// resource that brings the asset back. Also the merge of an asset's own rules
// with those an Origin supplies, and the check for repeated condition names
// among the conditions gathered for one asset.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/duration.hpp"
#include "runtime/duration_codec.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/error.hpp"
#include "support/record.hpp"

namespace vesk::runtime::kind {

// Where an asset's own onDrift entry goes relative to those an Origin supplies.
enum class MergePosition { BeforeOrigin, AfterOrigin };

struct OnDriftEntry {
  std::string conditions;                   // name of a Conditions resource
  std::string sync;                         // name of a Sync resource
  std::map<std::string, std::string> with;  // "{{ sync.<key> }}" template values
  MergePosition merge_position = MergePosition::BeforeOrigin;

  friend bool operator==(const OnDriftEntry&, const OnDriftEntry&) = default;
};

struct AssetSpec {
  std::optional<std::string> connection;  // name of a Connection resource
  std::vector<std::string> upstreams;     // names of the assets this one depends on
  std::vector<OnDriftEntry> on_drift;
  bool auto_sync = true;                  // whether serve syncs on drift by itself
  std::optional<Duration> evaluate_cache_ttl;
  std::optional<std::string> model_name;

  // Every onDrift entry names a Conditions and a Sync resource: the first
  // empty reference, entry by entry, as a validation error of kind Asset.
  KindResult<void> validate() const;

  friend bool operator==(const AssetSpec&, const AssetSpec&) = default;
};

// The asset's "beforeOrigin" entries, then every Origin entry (whatever its
// position), then the asset's "afterOrigin" entries; each group in its order.
std::vector<OnDriftEntry> merge_on_drift_entries(std::vector<OnDriftEntry> asset_entries,
                                                 std::vector<OnDriftEntry> origin_entries);

// The first condition whose name (compared byte for byte) was seen before.
KindResult<void> validate_no_duplicate_condition_names(const std::vector<DesiredCondition>& conditions);

}  // namespace vesk::runtime::kind

template <>
constexpr auto vesk::record_enum<vesk::runtime::kind::MergePosition>() {
  using E = vesk::runtime::kind::MergePosition;
  return enumeration(named(E::BeforeOrigin, "beforeOrigin"), named(E::AfterOrigin, "afterOrigin"));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::OnDriftEntry>() {
  using T = vesk::runtime::kind::OnDriftEntry;
  return fields("struct OnDriftEntry", required("conditions", &T::conditions), required("sync", &T::sync),
                with_default("with", &T::with), with_default("mergePosition", &T::merge_position));
}

// Written in declared order, absent optional members left out.
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::AssetSpec>() {
  using T = vesk::runtime::kind::AssetSpec;
  return fields("struct AssetSpec", optional("connection", &T::connection), with_default("upstreams", &T::upstreams),
                with_default("onDrift", &T::on_drift), with_default("autoSync", &T::auto_sync),
                optional("evaluateCacheTtl", &T::evaluate_cache_ttl), optional("modelName", &T::model_name));
}
