// The serve tasks a controller starts per asset.
//
// The evaluate task: waits for the connection's permit, evaluates the asset
// through the one asset-work path (reusing the condition results whose time
// to live has not run out, none right after a sync), and hands the outcome
// back to the controller with its cache writes (the whole evaluation to the
// evaluation cache, every condition result to the condition cache), which
// the controller's step runs before it judges and logs the outcome.
//
// The sync task: takes the asset's sync lock with retries, runs the stages of
// its Sync spec as child processes, releases the lock, and hands the outcome
// back to the controller. A lock that stays held is recorded as waits and a
// skip in the log database, notified, and reported as a successful sync
// without stages. While the stages of an asset on a DuckDB file run, the
// sync holds that file alone in the process's file gate, so that no
// evaluation of this process opens it meanwhile. A stop that comes before
// the first step has started ends the sync's waits (for the permit, the
// lock, the file, room to start the step): it runs nothing and reports
// nothing but that it did not start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/asset_run.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/notify/notify.hpp"
#include "runtime/serve/cache_writes.hpp"
#include "runtime/serve/clock.hpp"
#include "runtime/serve/event_log.hpp"
#include "runtime/serve/reconcile.hpp"
#include "runtime/storage/cache.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/storage/store.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "support/async_semaphore.hpp"
#include "support/shared_path.hpp"
#include "support/stop.hpp"
#include "support/time.hpp"

namespace vesk::runtime::serve {

inline constexpr std::string_view kReconcilerTarget = "vesk_core::runtime::serve::reconciler";

struct EvaluateTaskInput {
  std::string name;
  std::string compiled_yaml;
  // The text parsed once (it never changes while serve runs); none: parsed
  // by the task.
  std::shared_ptr<const compile::CompiledAsset> asset;
  // The permit source of the asset's connection; none without a limit. The
  // permit is held from before `started_at` to after `finished_at`.
  std::shared_ptr<rt::AsyncSemaphore> permits;
  SharedPath cache_dir;  // where the whole evaluation is cached
  // The condition cache is `cache/evaluate` of this state directory.
  SharedPath state_dir;
  bool post_sync = false;  // right after a sync: no cached condition results
  Duration default_timeout;
  std::shared_ptr<const Clock> clock;  // the wall clock of started_at, finished_at and cached_at; the system clock when none
  EventLog log;
  // The places of the run's evaluations past their start, shared by its
  // controllers; none: no bound. A place is taken before `started_at` (the
  // wait for it is this process's own queueing, not the evaluation) and held
  // to `finished_at` or for process::kRoomAge, whichever comes first: the
  // places spread a burst and never hold starts behind long-running work.
  // An evaluation waiting for one holds only this task's frame, not the
  // conditions' whole chain of frames.
  std::shared_ptr<rt::AsyncSemaphore> places;
  // Set once the run's stop is requested; none: never. An evaluation that
  // gets its place after that does not begin: it ends as a cancelled one.
  // Its controller may not have cancelled it yet when a place freed by
  // another controller's stop comes its way.
  std::shared_ptr<const std::atomic<bool>> stopping;
  // Whether the condition cache is read and written (see AssetEntry).
  bool condition_cache = true;
};

struct EvaluateTaskOutcome {
  std::string name;
  EvaluateOutcome outcome;
  // The writes of both caches, left to the controller's next blocking
  // hand-off (the step that takes the outcome); none when nothing was
  // evaluated. Run it with `write_evaluation_caches`.
  CacheWriter cache_write;
};

// The task body. Never throws for an evaluation failure: every failure is an
// EvaluateError in `outcome.result` (ParseCompiledAsset, Connection, the
// conditions' own errors). A cache that cannot be written is none: it is
// told in `outcome.caches` by `write_evaluation_caches`.
boost::asio::awaitable<EvaluateTaskOutcome> spawn_evaluate(EvaluateTaskInput input);

// Where a task hands its outcome.
using EvaluateSink = std::function<void(EvaluateTaskOutcome)>;

// The same as a task that hands its outcome to `deliver` rather than
// returning it, once its permit and place are given back, and that first
// lets the spawning thread go: a task spawned with this holds, while it
// waits for its permit or place, one small frame and no copy of an outcome.
boost::asio::awaitable<void> spawn_evaluate(EvaluateTaskInput input, EvaluateSink deliver);

// The same for an evaluation whose place its caller has waited for, with
// no permit to take: `started_at` is from once the place was held (see
// `evaluation_started_at`), and `place` is held as `places` says. Once
// the run's stop is requested it does not begin, as `spawn_evaluate`.
boost::asio::awaitable<void> spawn_evaluate_placed(EvaluateTaskInput input, std::string started_at,
                                                   rt::AsyncSemaphore::Permit place, EvaluateSink deliver);

// An evaluation's started_at, as of now, on `clock` (the system clock when
// none).
std::string evaluation_started_at(const Clock* clock);

// Runs an evaluation's cache writes (blocking): the evaluation cache, then
// the condition cache, whatever became of the first, and puts what became
// of each into `outcome.caches` (a failure there names the entry's path).
// The result stays as it was evaluated.
void write_evaluation_caches(EvaluateOutcome& outcome, CacheWriter& write);

// The cached condition results that may be used now instead of evaluating:
// those whose `cached_at` reads as RFC 3339 and whose age at `now` is at least
// zero and below the time to live (the condition's `evaluateCacheTtl`, else
// the asset's; a condition with neither is always evaluated). A time to live
// beyond every age the dates can express reuses any entry of age >= 0. A
// cache that cannot be read gives none.
storage::ConditionCacheMap resolve_cached_conditions(const compile::CompiledAsset& asset,
                                                     const storage::ConditionCache& cache, SystemTime now);

// Writes every condition result of `result` under the asset's name. A result
// that was taken from `reused` keeps that entry's `cached_at`, so its time to
// live runs from when it was evaluated; the others are stamped `now`.
storage::StorageResult<void> update_condition_cache(const compile::CompiledAsset& asset,
                                                    const evaluate::AssetEvalResult& result,
                                                    const storage::ConditionCacheMap& reused,
                                                    const storage::ConditionCache& cache, SystemTime now);

struct LockSettings {
  std::uint64_t ttl_secs = 0;             // `lockTtlSeconds`
  std::uint64_t retry_interval_secs = 0;  // `lockRetryIntervalSeconds`
  std::uint32_t max_attempts = 0;         // `lockRetryMaxAttempts`
};

struct SyncTaskInput {
  std::string name;
  std::string compiled_yaml;
  // The text parsed once (see EvaluateTaskInput); none: parsed by the task.
  std::shared_ptr<const compile::CompiledAsset> asset;
  std::shared_ptr<const storage::SyncLock> lock;
  // The permit source of the asset's connection; none without a limit. The
  // permit is held from before the first lock attempt to the end.
  std::shared_ptr<rt::AsyncSemaphore> permits;
  std::shared_ptr<notify::Notifier> notifier;  // none without notifications
  LockSettings lock_settings;
  Duration default_timeout;
  SharedPath state_dir;  // where the lock rows' log database is
  std::shared_ptr<const Clock> clock;  // the wall clock of the lock rows; the system clock when none
  EventLog log;
  // The run's stop. Once it is requested, a sync whose first step has not
  // started ends its wait and starts nothing (a fresh one never is).
  rt::Stop stop;
};

struct SyncTaskOutcome {
  std::string name;
  sync::SyncResult<sync::SyncExecutionResult> result;
  bool lock_skipped = false;  // the lock stayed held through every attempt
  // The stop came before the first step started: nothing ran, and `result`
  // is nothing to log or judge (INFO "sync not started: shutting down").
  bool not_started = false;
};

// The task body: `resolve_and_sync`, then, when the lock stayed held, the
// lock-skip notification (`notify_lock_skipped`). Cancelled or destroyed
// while a step runs, it kills the step's process group and releases its lock
// on the way out.
boost::asio::awaitable<SyncTaskOutcome> spawn_sync(SyncTaskInput input);

// Under the connection's permit: the Sync spec, the lock (living at least as
// long as the stages' time-outs plus a minute, or `lockTtlSeconds` when
// longer), the stages, the release. A lock held through every attempt gives
// the skip's result and sets `lock_skipped`. The stop, until the first step
// has started, ends the task with `not_started`: no lock of it stays, also
// none that an attempt in flight took after the stop.
boost::asio::awaitable<SyncTaskOutcome> resolve_and_sync(const SyncTaskInput& input);

// Sends the lock-skip notification in a task of its own that nobody waits
// for; a failure warns "notification failed".
void notify_lock_skipped(const boost::asio::any_io_executor& executor, const SyncTaskInput& input);

struct SyncSpecOf {
  compile::CompiledAsset asset;
  kind::SyncSpec spec;  // the Sync of the first onDrift entry
};

// The asset of the input (its parsed asset, or its text parsed):
// ParseCompiledAsset for a text that is no compiled asset, SpecNotDefined
// (the asset's name) for one without onDrift entries.
sync::SyncResult<SyncSpecOf> resolve_sync_spec(const SyncTaskInput& input);

// INFO "lock held, waiting"; the "waiting" row only when `write_row`.
void log_lock_wait(const SyncTaskInput& input, std::string_view owner_id, std::uint32_t attempt, bool write_row);
// WARN "skipping sync, lock unavailable" and the "skipped" row.
void log_lock_exhausted(const SyncTaskInput& input, std::string_view owner_id);
// One lock row in a log store of its own over `logs.db` and `logs` of the
// state directory, opened and closed again; failures only warn.
void write_lock_log(const std::filesystem::path& state_dir, std::string_view owner_id, std::string_view asset_name,
                    std::uint32_t attempt, std::string_view status, std::string_view timestamp, const EventLog& log);

// The storage error's display text as an I/O error: "I/O error: {}".
sync::SyncError storage_to_sync_error(const storage::StorageError& error);

}  // namespace vesk::runtime::serve
