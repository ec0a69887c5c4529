#include "runtime/evaluate/asset_run.hpp"

#include <utility>

#include "runtime/evaluate/evaluate.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "support/async.hpp"

namespace vesk::runtime::evaluate {

boost::asio::awaitable<AssetRunResult> run_asset(AssetRunContext context, compile::CompiledAsset asset) {
  // Opening reads the dbt profiles on the dbt path: blocking pool.
  std::unique_ptr<Connection> connection;
  if (asset.connection) {
    auto opened = co_await rt::run_blocking(
        [resolved = *asset.connection, timeout = context.default_timeout] {
          return kind::connection::connect(resolved, timeout);
        });
    if (!opened) {
      auto error = std::move(opened).error();
      co_return std::unexpected(AssetRunFailure{error, EvaluateError::connection(error)});
    }
    connection = std::move(*opened);
  }

  auto evaluated = co_await evaluate_asset(asset.metadata.name, std::move(asset.spec.on_drift), connection.get(),
                                           context.default_timeout, context.log, std::move(context.reuse));
  connection.reset();
  if (!evaluated) co_return std::unexpected(AssetRunFailure{std::nullopt, std::move(evaluated).error()});

  AssetRun run{std::move(*evaluated), std::nullopt};
  if (context.cache) {
    auto cached = co_await rt::run_blocking(
        [cache = context.cache, result = run.result, after = std::move(context.after_cached)] {
          auto written = cache->write(result);
          if (written && after) after(result);
          return written;
        });
    if (!cached) run.cache_error = std::move(cached).error();
  }
  co_return run;
}

}  // namespace vesk::runtime::evaluate
