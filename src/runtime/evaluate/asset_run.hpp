// The one place that does an asset's evaluation work: connect its resolved
// connection, evaluate its conditions, log the evaluation (with a log store)
// and write it to the evaluation cache (with a cache). Every caller
// (evaluate_all, proposals, the sync's re-evaluation, serve, inspections)
// runs this and decides what a failure means to it: an error, a skipped
// proposal evaluation, a warning.
#pragma once

#include <functional>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/kind/connection/error.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/cache.hpp"
#include "runtime/storage/error.hpp"

namespace vesk::runtime::evaluate {

// Writes an evaluated result to the evaluation cache; blocking. The storage
// error when the cache could not be written.
using CacheWrite = std::move_only_function<std::optional<storage::StorageError>()>;

struct AssetRunContext {
  DurationValue default_timeout;                // for the connection and conditions without their own
  std::shared_ptr<const storage::Cache> cache;  // null: the result is not cached
  std::shared_ptr<log::LogStore> log;           // null: the evaluation is not logged (and has no id)
  CachedResults reuse = {};                     // results taken as they are instead of evaluating, by condition name
  // The cache write is handed back in AssetRun::cache_write for the caller to
  // run in a blocking hand-off of its own (serve's step) instead of one here.
  bool cache_later = false;
};

// Why an asset's work ended without a result.
struct AssetRunFailure {
  // Set when the asset's connection could not be opened; `error` is then its
  // Connection form.
  std::optional<kind::connection::ConnectionError> connect;
  EvaluateError error;

  bool at_connect() const { return connect.has_value(); }
  std::string display() const { return error.display(); }
};

struct AssetRun {
  AssetEvalResult result;
  // The result was evaluated but could not be written to the cache.
  std::optional<storage::StorageError> cache_error;
  // With `cache_later` and a cache: the write still to run.
  CacheWrite cache_write = {};
};

using AssetRunResult = std::expected<AssetRun, AssetRunFailure>;

// Connects (the default time-out applies to a connection without its own),
// evaluates every condition, logs and caches. Files and the log database are
// written on the blocking pool of the running runtime. The asset is shared,
// not copied: serve evaluates the same parsed asset again and again.
boost::asio::awaitable<AssetRunResult> run_asset(AssetRunContext context,
                                                 std::shared_ptr<const compile::CompiledAsset> asset);

}  // namespace vesk::runtime::evaluate
