// The compiled asset: what resolution makes of an Asset resource (its
// conditions and syncs copied in with templates expanded, its connection
// resolved), the YAML file compilation writes for it into `assets/`, and the
// record every later stage reads that file back into.
//
// File layout, keys in this order:
//   apiVersion, kind ("Asset"), metadata,
//   spec: upstreams (when any), onDrift (when any), autoSync,
//         dbtCloudJobIds (when the asset carries a job-id set, even empty),
//         evaluateCacheTtl (when set), modelName
//   connection (when the asset names one)
// Every text, keys included, is double-quoted, so "true", "007" or "" read
// back as texts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compile/graph.hpp"
#include "runtime/duration.hpp"
#include "runtime/duration_codec.hpp"
#include "runtime/kind/asset.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/connection.hpp"
#include "runtime/kind/metadata.hpp"
#include "runtime/kind/sync.hpp"
#include "support/heap_optional.hpp"
#include "support/record.hpp"
#include "support/result.hpp"
#include "support/shared_list.hpp"

namespace vesk::runtime::compile {

// The ids of the dbt Cloud jobs that build an asset's model. A set: written
// in ascending order, read with repeats collapsed.
using JobIdSet = std::set<std::int64_t>;

// One onDrift entry with its references filled in.
struct ResolvedOnDriftEntry {
  std::vector<kind::DesiredCondition> conditions;  // the Conditions resource's list, expanded
  std::string conditions_ref;                      // the Conditions resource's name
  kind::SyncSpec sync;                             // the Sync resource's spec, expanded
  std::string sync_ref_name;                       // the Sync resource's name
  friend bool operator==(const ResolvedOnDriftEntry&, const ResolvedOnDriftEntry&) = default;
};

// An Asset after resolution.
struct ResolvedAsset {
  kind::Metadata metadata;                              // of the asset's first definition
  std::string model_name;                               // spec.modelName, else the asset's name
  kind::AssetSpec spec;                                 // onDrift merged; otherwise as written
  std::vector<ResolvedOnDriftEntry> on_drift;           // one per spec.on_drift entry, same order
  std::optional<kind::ResolvedConnection> connection;   // when the spec names one
  std::optional<JobIdSet> dbt_cloud_job_ids;            // set by the dbt Cloud step only
  friend bool operator==(const ResolvedAsset&, const ResolvedAsset&) = default;
};

// The result of a compilation: the resolved assets in resolution order and
// their dependency graph. The caller owns it.
struct CompileOutput {
  std::vector<ResolvedAsset> assets;
  DependencyGraph graph;
};

// The compiled spec as read back. Missing keys take the defaults noted;
// unknown keys are ignored.
struct CompiledAssetSpec {
  std::vector<std::string> upstreams;             // empty when missing
  // Empty when missing. Shared: thousands of assets naming the same
  // conditions and sync hold one list (serve shares them as it reads).
  SharedList<ResolvedOnDriftEntry> on_drift;
  bool auto_sync = true;                          // true when missing
  std::optional<JobIdSet> dbt_cloud_job_ids;      // absent when missing
  std::optional<Duration> evaluate_cache_ttl;     // an invalid duration text fails the read
  std::optional<std::string> model_name;          // absent when missing
  friend bool operator==(const CompiledAssetSpec&, const CompiledAssetSpec&) = default;
};

// A compiled asset file as read back. `kind` and any other unknown key are
// ignored; the apiVersion is kept but not checked.
struct CompiledAsset {
  std::string api_version;
  kind::Metadata metadata;
  CompiledAssetSpec spec;
  // On the heap: most assets name no connection, and serve keeps one of
  // these per asset for its whole run.
  HeapOptional<kind::ResolvedConnection> connection;
  friend bool operator==(const CompiledAsset&, const CompiledAsset&) = default;
};

// The file text of one resolved asset, or the YAML writer's error text.
TextResult<std::string> compiled_asset_yaml(const ResolvedAsset& asset);

// The record read_compiled_asset makes of compiled_asset_yaml(asset)'s text,
// made without the text: for a caller that holds the compilation's output.
CompiledAsset compiled_asset_of(const ResolvedAsset& asset);

// One YAML document as a CompiledAsset. Every scalar is taken as written
// (a plain 2024 in a text field is the text "2024"); a wrong shape fails with
// "invalid type: ..., expected struct CompiledAsset" (or CompiledAssetSpec,
// ResolvedOnDriftEntry), a missing key with "missing field `k`", a repeated
// key with "duplicate field `k`", each with its line and column.
ReadResult<CompiledAsset> read_compiled_asset(std::string text);

// The job-id set inside records: a sequence of 64-bit integers.
struct JobIdSetCodec {
  static ReadResult<JobIdSet> read(const Value& v);
  static nlohmann::ordered_json to_json(const JobIdSet& ids);
  static void to_yaml(YamlWriter& out, const JobIdSet& ids);
};

}  // namespace vesk::runtime::compile

template <>
constexpr auto vesk::record_fields<vesk::runtime::compile::ResolvedOnDriftEntry>() {
  using T = vesk::runtime::compile::ResolvedOnDriftEntry;
  return fields("struct ResolvedOnDriftEntry", required("conditions", &T::conditions),
                required("conditionsRef", &T::conditions_ref), required("sync", &T::sync),
                required("syncRefName", &T::sync_ref_name));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::compile::CompiledAssetSpec>() {
  using T = vesk::runtime::compile::CompiledAssetSpec;
  return fields("struct CompiledAssetSpec", with_default("upstreams", &T::upstreams).omit_empty(),
                with_default("onDrift", &T::on_drift).omit_empty(), with_default("autoSync", &T::auto_sync, true),
                optional("dbtCloudJobIds", &T::dbt_cloud_job_ids).with_codec<vesk::runtime::compile::JobIdSetCodec>(),
                optional("evaluateCacheTtl", &T::evaluate_cache_ttl), optional("modelName", &T::model_name));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::compile::CompiledAsset>() {
  using T = vesk::runtime::compile::CompiledAsset;
  return fields("struct CompiledAsset", required("apiVersion", &T::api_version), required("metadata", &T::metadata),
                required("spec", &T::spec), optional("connection", &T::connection));
}
