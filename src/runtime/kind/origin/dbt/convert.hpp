// One dbt Origin's manifest as resources: an Asset for every model and every
// source, a Conditions resource of `dbt test` commands for every Asset with
// generic tests, a Sync that runs the model with dbt unless the Origin names
// a default sync, and a do-nothing Sync for tested sources.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kind/kind.hpp"
#include "runtime/kind/origin/dbt/manifest.hpp"

namespace vesk::runtime::kind::origin::dbt {

// The Sync that tested sources name: they are never synced.
inline constexpr std::string_view kSkipSyncName = "vesk-skip-sync";

// How the generated dbt commands reach the project's profile.
struct DbtCommandSettings {
  std::optional<std::string> profiles_dir;
  std::optional<std::string> profile;  // an empty profile is still passed
  std::optional<std::string> target;
};

// What every Asset of one Origin shares.
struct OriginContext {
  std::string connection;              // the Origin's connection name, unresolved
  std::vector<std::string> dbt_args;   // appended to every generated dbt command
  bool auto_sync = true;
};

// What one Asset is built from.
struct DbtAssetParams {
  std::vector<std::string> upstreams;
  std::optional<std::string> model_name;
  std::string name;
  DefaultSync default_sync;
  std::map<std::string, std::string> labels;
  // The Asset's test nodes, in the order their conditions take.
  std::optional<std::vector<const DbtNode*>> tests;
};

// The Asset and, when some test has test metadata, its Conditions resource.
struct AssetWithConditions {
  AssetKind asset;
  std::optional<ConditionsKind> conditions;
};

// "--project-dir", then "--profiles-dir", "--profile" and "--target" for the
// settings given.
std::vector<std::string> dbt_arguments(const OriginDbt& spec, const DbtCommandSettings& settings);

AssetWithConditions build_asset_with_conditions(const DbtAssetParams& params, const OriginContext& context);

// The resources of one Origin, in this order: the sources' Conditions and
// Assets (by source key), the "vesk-skip-sync" Sync when a source has tests,
// the "{origin}-dbt-run" Sync without a default sync, the models' Conditions
// and Assets (by model name, then unique id). The tests of one Asset are
// ordered by their unique ids. Reads nothing, starts nothing, never fails.
std::vector<VeskKind> manifest_to_resources(const DbtManifest& manifest, const OriginDbt& spec,
                                            std::string_view origin_name, const DbtCommandSettings& settings);

}  // namespace vesk::runtime::kind::origin::dbt
