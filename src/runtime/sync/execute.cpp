#include "runtime/sync/execute.hpp"

#include <utility>

#include "runtime/sync/command.hpp"
#include "runtime/ids.hpp"
#include "runtime/sync/stages.hpp"
#include "support/result.hpp"

namespace vesk::runtime::sync {

boost::asio::awaitable<SyncResult<SyncExecutionResult>> execute_sync_core(Duration default_timeout,
                                                                          std::string asset_name, kind::SyncSpec spec,
                                                                          std::optional<std::vector<Stage>> stages) {
  std::string execution_id = generate_uuid();
  std::vector<StageResult> results;
  for (const Stage stage : resolve_stages(spec, stages)) {
    const kind::SyncStep& step = step_of(spec, stage);
    const Duration timeout = spec.step_timeout(step, default_timeout);
    VESK_CO_TRY(StageResult result, co_await command::execute_step(execution_id, stage, step, timeout, asset_name));
    const bool failed = !result.succeeded();
    results.push_back(std::move(result));
    if (failed) break;
  }
  co_return SyncExecutionResult::from_stages(std::move(execution_id), std::move(asset_name), std::move(results));
}

}  // namespace vesk::runtime::sync
