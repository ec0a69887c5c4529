// The resource listing: every compiled asset of a target directory, and the
// connections, Conditions resources and Sync resources those assets use, as
// one compact JSON object. Only the compiled output is read (the resources
// directory never is), so a resource no compiled asset uses is not listed.
//
//   {"assets":[..],"connections":[..],"conditions":[..],"syncs":[..]}
// All four keys are always there; a kind the filter leaves out has [].
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/compile/error.hpp"
#include "support/record_table.hpp"
#include "support/result.hpp"
#include "support/tree.hpp"

namespace vesk::runtime::ls {

struct LsOnDriftEntry {
  std::string conditions;  // the entry's conditionsRef
  std::string sync;        // the entry's syncRefName
  friend bool operator==(const LsOnDriftEntry&, const LsOnDriftEntry&) = default;
};

struct LsAsset {
  std::string name;                           // the compiled file's name without ".yaml"
  std::map<std::string, std::string> labels;  // left out when empty
  std::vector<std::string> upstreams;         // left out when empty
  bool auto_sync = true;
  std::vector<LsOnDriftEntry> on_drift;       // always written
  friend bool operator==(const LsAsset&, const LsAsset&) = default;
};

struct LsConnection {
  std::string name;
  friend bool operator==(const LsConnection&, const LsConnection&) = default;
};

struct LsConditions {
  std::string name;                          // the Conditions resource's name
  std::vector<std::string> condition_names;  // in compiled order
  friend bool operator==(const LsConditions&, const LsConditions&) = default;
};

struct LsSync {
  std::string name;
  friend bool operator==(const LsSync&, const LsSync&) = default;
};

struct LsOutput {
  std::vector<LsAsset> assets;             // in load order (ascending name)
  std::vector<LsConnection> connections;   // distinct, ascending byte order
  std::vector<LsConditions> conditions;    // by name, ascending byte order
  std::vector<LsSync> syncs;               // distinct, ascending byte order
  friend bool operator==(const LsOutput&, const LsOutput&) = default;
};

struct LsError {
  enum class Kind { Compile, ParseCompiledAsset };
  // Compile: the loader's error; ParseCompiledAsset: the reader's text.
  using Payload = std::variant<compile::CompileError, std::string>;
  Payload payload;

  Kind kind() const { return static_cast<Kind>(payload.index()); }
  // The CompileError's own text, or "failed to parse compiled asset: {}".
  std::string display() const;

  static LsError compile(compile::CompileError e) { return {std::move(e)}; }
  static LsError parse_compiled_asset(const ReadError& e) {
    return {Payload(std::in_place_type<std::string>, e.display())};
  }
};

// Which kinds a listing shows.
struct KindSelection {
  bool assets = false;
  bool connections = false;
  bool conditions = false;
  bool syncs = false;
  friend bool operator==(const KindSelection&, const KindSelection&) = default;
};

// The kinds named by `kinds`, case-insensitively ("Asset", "connection",
// "CONDITIONS", "Sync"); an empty list selects all four. The first entry that
// names no kind is `InvalidKindFilter` carrying the entry as given.
compile::CompileResult<KindSelection> parse_kind_filter(const std::vector<std::string>& kinds);

// The listing of parsed compiled assets (as (name, asset), in load order)
// restricted to `selection`.
LsOutput build_listing(const std::vector<std::pair<std::string, compile::CompiledAsset>>& assets,
                       const KindSelection& selection);

// The compact JSON text of a listing.
std::string to_json_text(const LsOutput& output);

// The whole call: the kind filter is checked before anything is read; then
// every compiled asset of `target_dir` (graph.json must be readable; stale
// asset files are included) is loaded and parsed, the first failure ending
// the call; returns the compact JSON. Reads only.
Result<std::string, LsError> list_resources(const std::filesystem::path& target_dir,
                                            const std::vector<std::string>& kinds);

}  // namespace vesk::runtime::ls

template <>
constexpr auto vesk::record_fields<vesk::runtime::ls::LsOnDriftEntry>() {
  using T = vesk::runtime::ls::LsOnDriftEntry;
  return fields("struct LsOnDriftEntry", required("conditions", &T::conditions), required("sync", &T::sync));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::ls::LsAsset>() {
  using T = vesk::runtime::ls::LsAsset;
  return fields("struct LsAsset", required("name", &T::name), with_default("labels", &T::labels).omit_empty(),
                with_default("upstreams", &T::upstreams).omit_empty(), required("autoSync", &T::auto_sync),
                required("onDrift", &T::on_drift));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::ls::LsConnection>() {
  using T = vesk::runtime::ls::LsConnection;
  return fields("struct LsConnection", required("name", &T::name));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::ls::LsConditions>() {
  using T = vesk::runtime::ls::LsConditions;
  return fields("struct LsConditions", required("name", &T::name), required("conditionNames", &T::condition_names));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::ls::LsSync>() {
  using T = vesk::runtime::ls::LsSync;
  return fields("struct LsSync", required("name", &T::name));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::ls::LsOutput>() {
  using T = vesk::runtime::ls::LsOutput;
  return fields("struct LsOutput", required("assets", &T::assets), required("connections", &T::connections),
                required("conditions", &T::conditions), required("syncs", &T::syncs));
}
