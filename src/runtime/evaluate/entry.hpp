// Evaluating the compiled assets of a target directory in one call: every
// selected asset at once (bounded), each result written to the evaluation
// cache, the results sorted by asset name. A dry run lists the conditions an
// evaluation would run and touches neither the warehouse nor the cache.
// Results stay records; the caller writes them out (`evaluate_all_json`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/asset_run.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/kind/condition.hpp"
#include "support/async.hpp"

namespace vesk::runtime::evaluate {

namespace asio = boost::asio;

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

// The generic JSON value of a dry run (keys sorted): `assetName`,
// `conditions` (each `name` and the condition's own keys).
nlohmann::json to_generic_json(const DryRunResult& result);

// One compiled YAML text to its dry run; ParseCompiledAsset when the text is
// no compiled asset.
EvaluateResult<DryRunResult> dry_run_from_compiled(const std::string& compiled_yaml);

// One compiled YAML text evaluated for a whole-target evaluation: parsed
// (ParseCompiledAsset), run (connection, evaluation, cache), and a result
// that could not be cached fails the asset with Cache.
asio::awaitable<EvaluateResult<AssetEvalResult>> evaluate_from_compiled(std::string compiled_yaml,
                                                                        AssetRunContext context);

// The dry run of loaded (name, YAML) pairs, in load order.
EvaluateResult<std::vector<DryRunResult>> dry_run_loaded(const std::vector<std::pair<std::string, std::string>>& assets);

// The evaluation of loaded (name, YAML) pairs on the awaiting coroutine's
// runtime: a coroutine per asset, all at once (the room for children spreads
// the starts of their commands). On
// the first failure no further asset starts and the running ones end; the
// error of the first failed asset in load order is returned. On success the
// results sorted by asset name (the loaded name, bytewise, stable).
asio::awaitable<EvaluateResult<std::vector<AssetEvalResult>>> evaluate_loaded(
    std::vector<std::pair<std::string, std::string>> assets, AssetRunContext context);

using EvaluateAllOutput = std::variant<std::vector<AssetEvalResult>, std::vector<DryRunResult>>;

// The whole call: on a runtime of its own (a failure to create it is the
// Runtime kind, shown as the OS text), the cache directory as given or the
// state directory's evaluation cache, the selected compiled assets (Compile
// on failure), then the dry run or the evaluation with the current
// directory's default time-out. Returns only after every evaluation it
// started has ended. When `interrupted` answers true, the evaluations are
// cancelled (their commands killed) and the call fails with Interrupted once
// they have unwound.
EvaluateResult<EvaluateAllOutput> evaluate_all(const std::filesystem::path& target_dir,
                                               const std::vector<std::string>& selectors,
                                               const std::vector<std::string>& excludes,
                                               const std::optional<std::filesystem::path>& cache_dir, bool dry_run,
                                               const rt::InterruptCheck& interrupted = {});

// The JSON text the host receives: a compact array whose objects have their
// keys in ascending byte order.
std::string evaluate_all_json(const EvaluateAllOutput& output);

}  // namespace vesk::runtime::evaluate
