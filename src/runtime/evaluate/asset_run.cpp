/*
 * Runs one compiled asset. It opens the asset's connection on the blocking pool when it has one,
 * evaluates its conditions, and closes the connection. It then writes the result to the cache now,
 * or hands the write back to the caller.
 */
#include "runtime/evaluate/asset_run.hpp"

#include <utility>

#include "runtime/evaluate/evaluate.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "support/async.hpp"

namespace vesk::runtime::evaluate {

boost::asio::awaitable<AssetRunResult> run_asset(AssetRunContext context,
                                                 std::shared_ptr<const compile::CompiledAsset> asset) {
  // Opening reads the dbt profiles on the dbt path: blocking pool.
  std::unique_ptr<Connection> connection;
  if (asset->connection) {
    auto opened = co_await rt::run_blocking(
        [resolved = *asset->connection, timeout = context.default_timeout] {
          return kind::connection::connect(resolved, timeout);
        });
    // A failed open keeps both the connection error and its evaluate form, so callers can tell a
    // connect failure by at_connect().
    if (!opened) {
      auto error = std::move(opened).error();
      co_return std::unexpected(AssetRunFailure{error, EvaluateError::connection(error)});
    }
    connection = std::move(*opened);
  }

  // The conditions are borrowed from `asset`, which this frame holds until they are done.
  auto evaluated = co_await evaluate_asset(asset->metadata.name, asset->spec.on_drift, connection.get(),
                                           context.default_timeout, context.log, std::move(context.reuse));
  // Closed before any cache write, so the connection is not held during that blocking step.
  connection.reset();
  if (!evaluated) co_return std::unexpected(AssetRunFailure{std::nullopt, std::move(evaluated).error()});

  AssetRun run{std::move(*evaluated), std::nullopt, {}};
  if (context.cache) {
    // The write captures its own copy of the result and the cache pointer, so it can still run
    // after this frame ends.
    CacheWrite write = [cache = context.cache, result = run.result]() -> std::optional<storage::StorageError> {
      auto written = cache->write(result);
      if (!written) return std::move(written).error();
      return std::nullopt;
    };
    if (context.cache_later) run.cache_write = std::move(write);
    else run.cache_error = co_await rt::run_blocking(std::move(write));
  }
  co_return run;
}

}  // namespace vesk::runtime::evaluate
