// Evaluating the compiled assets of a target directory in one call: every
// selected asset at once (bounded), each result written to the evaluation
// cache, the results returned as one JSON array sorted by asset name. A dry
// run lists the conditions an evaluation would run and touches neither the
// warehouse nor the cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/kind/condition.hpp"
#include "support/runtime.hpp"

namespace vesk::runtime::evaluate {

namespace asio = boost::asio;

// At most this many assets are evaluated at the same time (the blocking
// pool's size for the call); further assets wait for a free thread.
inline constexpr unsigned kMaxConcurrentAssets = 64;

// One condition that an evaluation would run: its name, then the condition
// written inline with its `type` tag.
struct DryRunCondition {
  std::string name;
  kind::DesiredCondition condition;
  friend bool operator==(const DryRunCondition&, const DryRunCondition&) = default;
};

struct DryRunResult {
  std::string asset_name;
  std::vector<DryRunCondition> conditions;  // entries in order, conditions in order within each
  friend bool operator==(const DryRunResult&, const DryRunResult&) = default;
};

DryRunResult dry_run_asset(std::string asset_name, const std::vector<compile::ResolvedOnDriftEntry>& on_drift);

// Compact JSON of a dry run: `assetName`, `conditions` (each `name`, then
// the condition's own keys).
std::string dry_run_json(const DryRunResult& result);

// One compiled YAML text to its dry-run JSON text; ParseCompiledAsset when
// the text is no compiled asset.
EvaluateResult<std::string> dry_run_from_compiled(const std::string& compiled_yaml);

// One compiled YAML text evaluated: connects when the asset names a
// connection (its own connection, never shared), evaluates without a log
// store, writes the result to the evaluation cache in `cache_dir` (a failed
// write fails the asset with Cache), and returns the compact JSON text of
// the result.
asio::awaitable<EvaluateResult<std::string>> evaluate_from_compiled(std::string compiled_yaml,
                                                                    DurationValue default_timeout,
                                                                    std::filesystem::path cache_dir);

// The dry run of loaded (name, YAML) pairs: a compact array in load order.
EvaluateResult<std::string> dry_run_loaded(const std::vector<std::pair<std::string, std::string>>& assets);

// The evaluation of loaded (name, YAML) pairs on `runtime`: one task per
// asset on its blocking pool, each blocking on `evaluate_from_compiled`; the
// outcomes are taken in load order and the first error is returned, after
// the tasks already running have ended (tasks not yet started are dropped).
// On success a compact array of the results sorted by asset name, every
// object's keys in ascending byte order.
EvaluateResult<std::string> evaluate_loaded(rt::Runtime& runtime,
                                            std::vector<std::pair<std::string, std::string>> assets,
                                            DurationValue default_timeout, const std::filesystem::path& cache_dir);

// The whole call: creates its own runtime (a failure is the Runtime kind,
// shown as the OS text), takes the cache directory as given or `evaluate`
// inside `cache` of the state directory of the current directory, loads
// the selected compiled assets (Compile on failure), and runs the dry run
// or the evaluation with the current directory's default time-out. Returns
// only after every evaluation it started has ended.
EvaluateResult<std::string> evaluate_all(const std::filesystem::path& target_dir,
                                         const std::vector<std::string>& selectors,
                                         const std::vector<std::string>& excludes,
                                         const std::optional<std::filesystem::path>& cache_dir, bool dry_run);

}  // namespace vesk::runtime::evaluate
