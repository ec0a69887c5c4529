/*
 * Runs the chosen stages of a sync spec one after another through
 * command::execute_step_unless_stopped, all under one execution id, and gathers their results into
 * a SyncExecutionResult. Both public entry points go through execute_stages. The core entry passes
 * no stop, so its optional result is always present; the other passes the stop on to the first
 * step only.
 */
#include "runtime/sync/execute.hpp"

#include <utility>

#include "runtime/sync/command.hpp"
#include "runtime/ids.hpp"
#include "runtime/sync/stages.hpp"
#include "support/result.hpp"

namespace vesk::runtime::sync {

namespace {

boost::asio::awaitable<SyncResult<std::optional<SyncExecutionResult>>> execute_stages(
    Duration default_timeout, std::string asset_name, kind::SyncSpec spec, std::optional<std::vector<Stage>> stages,
    std::optional<rt::Stop> stop) {
  // One id for every stage of this run; each step's environment carries it as VESK_EXECUTION_ID.
  std::string execution_id = generate_uuid();
  std::vector<StageResult> results;
  // resolve_stages decides which stages of the spec run and in what order.
  for (const Stage stage : resolve_stages(spec, stages)) {
    const kind::SyncStep& step = step_of(spec, stage);
    const Duration timeout = spec.step_timeout(step, default_timeout);
    // Only the first step may be called off: once one has started, the sync runs to its end.
    VESK_CO_TRY(std::optional<StageResult> result,
                co_await command::execute_step_unless_stopped(execution_id, stage, step, timeout, asset_name,
                                                              results.empty() ? stop : std::nullopt));
    // Only the first step can come back empty, as only it receives the stop; no result has been
    // gathered yet when the run is called off.
    if (!result) co_return std::nullopt;
    // Read before the move, which empties the result.
    const bool failed = !result->succeeded();
    results.push_back(std::move(*result));
    // The failing stage's result is kept and the stages after it never start.
    if (failed) break;
  }
  co_return SyncExecutionResult::from_stages(std::move(execution_id), std::move(asset_name), std::move(results));
}

}  // namespace

boost::asio::awaitable<SyncResult<SyncExecutionResult>> execute_sync_core(Duration default_timeout,
                                                                          std::string asset_name, kind::SyncSpec spec,
                                                                          std::optional<std::vector<Stage>> stages) {
  // No stop is passed, so the optional is always engaged and dereferencing it below is sound.
  VESK_CO_TRY(std::optional<SyncExecutionResult> result,
              co_await execute_stages(default_timeout, std::move(asset_name), std::move(spec), std::move(stages),
                                      std::nullopt));
  // Without a stop a sync is never called off.
  co_return std::move(*result);
}

boost::asio::awaitable<SyncResult<std::optional<SyncExecutionResult>>> execute_sync_unless_stopped(
    Duration default_timeout, std::string asset_name, kind::SyncSpec spec, std::optional<std::vector<Stage>> stages,
    rt::Stop stop) {
  co_return co_await execute_stages(default_timeout, std::move(asset_name), std::move(spec), std::move(stages),
                                    std::move(stop));
}

}  // namespace vesk::runtime::sync
