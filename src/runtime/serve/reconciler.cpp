#include "runtime/serve/reconciler.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/ids.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/kind/connection/file_gate.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/paths.hpp"
#include "runtime/sync/execute.hpp"
#include "runtime/sync/proposal.hpp"
#include "runtime/sync/stages.hpp"
#include "support/time.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;

namespace {

SystemTime utc_now_of(const SyncTaskInput& input) { return input.clock ? input.clock->utc_now() : now_utc(); }

// The lock from a successful acquire to the end of the task. `release` gives
// it back on the blocking pool; a lock still held when the holder is
// destroyed (the task was cancelled or dropped) is given back there and then.
class HeldLock {
 public:
  HeldLock(std::shared_ptr<const storage::SyncLock> lock, std::string name, std::string owner, EventLog log)
      : lock_(std::move(lock)), name_(std::move(name)), owner_(std::move(owner)), log_(log) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Dropped with the lock still held: the task was cancelled or destroyed,
  // on an io thread. The release is a store call (file or HTTP), so it runs
  // on a thread of its own, joined here, so that the lock is gone before the
  // task is; only when no thread can be started does it run here.
  ~HeldLock() {
    if (!lock_) return;
    try {
      std::thread([this] { report(lock_->release(name_, owner_)); }).join();
    } catch (const std::system_error&) {
      report(lock_->release(name_, owner_));
    }
  }

  asio::awaitable<void> release() {
    auto lock = std::exchange(lock_, nullptr);
    if (!lock) co_return;
    report(co_await rt::run_blocking([lock, name = name_, owner = owner_] { return lock->release(name, owner); }));
  }

 private:
  void report(const storage::StorageResult<void>& released) const {
    if (released) return;
    log_.emit(vesk::log::Level::Warn, kReconcilerTarget, "failed to release sync lock",
              {{"asset_name", name_}, {"error", released.error().display()}});
  }

  std::shared_ptr<const storage::SyncLock> lock_;
  std::string name_;
  std::string owner_;
  EventLog log_;
};

// One acquire on the blocking pool. The store call runs on even when the
// task stops waiting for it (cancelled at shutdown); a lock it takes then
// has nobody to release it and would stay until its time to live. So
// whichever side comes second gives it back: the store call when the waiter
// has gone, or the waiter, on its way out, when the call took the lock.
asio::awaitable<storage::StorageResult<bool>> acquire_or_give_back(const SyncTaskInput& input, const Duration& ttl,
                                                                   const std::string& owner) {
  struct Attempt {
    std::mutex mu;
    bool waiter_gone = false;  // under mu
    bool took = false;         // under mu: the call took the lock and nobody has it yet
  };
  auto attempt = std::make_shared<Attempt>();
  auto give_back = [lock = input.lock, name = input.name, owner, log = input.log] {
    if (auto released = lock->release(name, owner); !released)
      log.emit(vesk::log::Level::Warn, kReconcilerTarget, "failed to release sync lock",
               {{"asset_name", name}, {"error", released.error().display()}});
  };
  struct Waiter {
    std::shared_ptr<Attempt> attempt;
    decltype(give_back) release;
    bool received = false;
    ~Waiter() {
      if (received) return;
      bool took = false;
      {
        std::lock_guard lock(attempt->mu);
        attempt->waiter_gone = true;
        took = std::exchange(attempt->took, false);
      }
      if (!took) return;
      // On an io thread: the store call gets a thread of its own, joined.
      try {
        std::thread(release).join();
      } catch (const std::system_error&) {
        release();
      }
    }
  } waiter{attempt, give_back};
  auto acquired = co_await rt::run_blocking([lock = input.lock, name = input.name, ttl, owner, attempt, give_back] {
    auto result = lock->acquire(name, ttl, owner);
    std::lock_guard guard(attempt->mu);
    if (result && *result) {
      if (attempt->waiter_gone) {
        give_back();
      } else {
        attempt->took = true;
      }
    }
    return result;
  });
  waiter.received = true;
  co_return acquired;
}

// One attempt: the lock, held until released or dropped; none when another
// holds it.
asio::awaitable<sync::SyncResult<std::unique_ptr<HeldLock>>> attempt_lock(const SyncTaskInput& input,
                                                                          const Duration& ttl,
                                                                          const std::string& owner) {
  auto acquired = co_await acquire_or_give_back(input, ttl, owner);
  if (!acquired) co_return std::unexpected(storage_to_sync_error(acquired.error()));
  if (!*acquired) co_return nullptr;
  co_return std::make_unique<HeldLock>(input.lock, input.name, owner, input.log);
}

// Waits `secs`; true once it has.
asio::awaitable<bool> sleep_for(std::chrono::seconds secs) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(secs);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

// The attempts at the lock: `held`, or none when every attempt found it held
// (a skip), or none with `stopped` when the stop came while the lock was
// waited for: an attempt in flight then is not waited for (what it takes is
// given back by acquire_or_give_back), nor is the sleep between two.
struct Locking {
  std::unique_ptr<HeldLock> held;
  bool stopped = false;
};

asio::awaitable<sync::SyncResult<Locking>> take_lock(const SyncTaskInput& input, const std::string& owner,
                                                     const Duration ttl) {
  const auto& settings = input.lock_settings;
  for (std::uint32_t attempt = 1; attempt <= settings.max_attempts; ++attempt) {
    auto attempted = co_await rt::until_stopped(attempt_lock(input, ttl, owner), input.stop);
    if (!attempted) co_return Locking{nullptr, true};
    VESK_CO_TRY(auto held, std::move(*attempted));
    if (held) co_return Locking{std::move(held)};
    // Refused as the stop came: no row for it, no sleep.
    if (input.stop.requested()) co_return Locking{nullptr, true};
    // The last attempt's row is the "skipped" one: both would share one key.
    const bool last = attempt == settings.max_attempts;
    co_await rt::run_blocking([input, owner, attempt, last] { log_lock_wait(input, owner, attempt, !last); });
    if (last) break;
    if (!co_await rt::until_stopped(sleep_for(std::chrono::seconds(settings.retry_interval_secs)), input.stop))
      co_return Locking{nullptr, true};
  }
  // A skip decided at the stop is no skip: nothing is written or sent for it.
  co_return Locking{nullptr, input.stop.requested()};
}

asio::awaitable<sync::SyncExecutionResult> skip(const SyncTaskInput& input, const std::string& owner) {
  co_await rt::run_blocking([input, owner] { log_lock_exhausted(input, owner); });
  co_return sync::SyncExecutionResult{owner, input.name, sync::SyncType::Sync, {}, true};
}

asio::awaitable<void> send_lock_skipped(std::shared_ptr<notify::Notifier> notifier, std::string name, EventLog log) {
  auto sent = co_await notifier->notify(notify::NotifyEvent::lock_skipped(name, name));
  if (!sent && sent.error().kind != notify::NotifyError::Kind::Dropped)
    log.emit(vesk::log::Level::Warn, kReconcilerTarget, "notification failed", {{"error", sent.error().display()}});
}

// The gate key of the DuckDB file the asset's connection opens (DuckDB
// itself, or a dbt output of type duckdb); none for another warehouse, an
// in-memory database, no connection, or a connection that cannot be planned
// (the steps then meet whatever they meet). Planning may read the dbt
// profiles: blocking pool.
asio::awaitable<std::optional<std::string>> duckdb_file_key(const compile::CompiledAsset& asset,
                                                            Duration default_timeout) {
  if (!asset.connection) co_return std::nullopt;
  co_return co_await rt::run_blocking(
      [resolved = *asset.connection, timeout = default_timeout.value()]() -> std::optional<std::string> {
        auto plan = kind::connection::plan_connection(resolved, timeout);
        if (!plan) return std::nullopt;
        const auto* duckdb = std::get_if<kind::connection::DuckDbPlan>(&*plan);
        if (duckdb == nullptr) return std::nullopt;
        return kind::connection::database_key(duckdb->path);
      });
}

// The sync's place in line for its file: its patience is the time-out of
// the first stage it runs.
std::optional<kind::connection::GateWaiter> first_stage_waiter(const SyncTaskInput& input, const kind::SyncSpec& spec) {
  const auto stages = sync::resolve_stages(spec, std::nullopt);
  if (stages.empty()) return std::nullopt;
  const Duration limit = spec.step_timeout(sync::step_of(spec, stages.front()), input.default_timeout);
  return kind::connection::GateWaiter{input.name, limit.to_nanoseconds()};
}

}  // namespace

asio::awaitable<SyncTaskOutcome> resolve_and_sync(const SyncTaskInput& input) {
  SyncTaskOutcome outcome{input.name, {}, false, false};
  // Called off before its first step: the lock, when it was taken, is given
  // back first, so that it is free once this is logged.
  const auto not_started = [&]() -> SyncTaskOutcome {
    input.log.emit(vesk::log::Level::Info, kReconcilerTarget, "sync not started: shutting down",
                   {{"asset", input.name}});
    outcome.not_started = true;
    return std::move(outcome);
  };
  std::optional<rt::AsyncSemaphore::Permit> permit;
  if (input.permits) {
    auto taken = co_await rt::until_stopped(input.permits->acquire(), input.stop);
    if (!taken) co_return not_started();
    permit = std::move(*taken);
  }
  auto resolved = resolve_sync_spec(input);
  if (!resolved) {
    outcome.result = std::unexpected(std::move(resolved.error()));
    co_return outcome;
  }
  const std::string owner = sync::generate_uuid();
  // The lock lives at least as long as the stages may run, so that no other
  // host takes it for expired while they still do.
  const Duration ttl =
      sync::sync_lock_ttl(resolved->asset, std::nullopt, input.default_timeout,
                          Duration::from_secs(input.lock_settings.ttl_secs), sync::LockedReevaluation::None);
  auto locking = co_await take_lock(input, owner, ttl);
  if (!locking) {
    outcome.result = std::unexpected(std::move(locking.error()));
    co_return outcome;
  }
  if (locking->stopped) co_return not_started();
  if (!locking->held) {
    outcome.lock_skipped = true;
    outcome.result = co_await skip(input, owner);
    co_return outcome;
  }
  const std::unique_ptr<HeldLock> held = std::move(locking->held);

  // The stages write the asset's DuckDB file: they hold it alone against the
  // reads of this process (evaluations take the gate per query), from now
  // on and never while the lock was awaited. The stages are child processes
  // and pass no gate themselves. The wait is not part of the first stage's
  // time-out; one longer than it is logged.
  bool stopped = false;
  kind::connection::KeyedGate::Permit file_hold;
  auto key = co_await rt::until_stopped(duckdb_file_key(resolved->asset, input.default_timeout), input.stop);
  if (!key) {
    stopped = true;
  } else if (*key) {
    auto turn = co_await rt::until_stopped(
        kind::connection::file_gate().acquire(std::move(**key), kind::connection::Access::Write,
                                              first_stage_waiter(input, resolved->spec)),
        input.stop);
    if (turn) file_hold = std::move(*turn);
    stopped = !turn;
  }
  if (stopped) {
    co_await held->release();
    co_return not_started();
  }
  auto result = co_await sync::execute_sync_unless_stopped(input.default_timeout, input.name,
                                                          std::move(resolved->spec), std::nullopt, input.stop);
  file_hold.release();
  co_await held->release();
  if (result && !*result) co_return not_started();
  if (result) outcome.result = std::move(**result);
  else outcome.result = std::unexpected(std::move(result.error()));
  co_return outcome;
}

void notify_lock_skipped(const asio::any_io_executor& executor, const SyncTaskInput& input) {
  if (!input.notifier) return;
  asio::co_spawn(rt::spawn_executor(executor), send_lock_skipped(input.notifier, input.name, input.log),
                 [](const std::exception_ptr&) {});
}

asio::awaitable<SyncTaskOutcome> spawn_sync(SyncTaskInput input) {
  auto outcome = co_await resolve_and_sync(input);
  // Sent once the connection's permit is back, and not waited for: a slow
  // notification holds no sync slot.
  if (outcome.lock_skipped) notify_lock_skipped(co_await asio::this_coro::executor, input);
  co_return outcome;
}

sync::SyncResult<SyncSpecOf> resolve_sync_spec(const SyncTaskInput& input) {
  compile::CompiledAsset asset;
  if (input.asset) {
    asset = *input.asset;
  } else {
    VESK_TRY(asset, compile::read_compiled_asset(input.compiled_yaml), sync::SyncError::parse_compiled_asset);
  }
  if (asset.spec.on_drift.empty()) return std::unexpected(sync::SyncError::spec_not_defined(asset.metadata.name));
  kind::SyncSpec spec = asset.spec.on_drift.front().sync;
  return SyncSpecOf{std::move(asset), std::move(spec)};
}

void log_lock_wait(const SyncTaskInput& input, std::string_view owner_id, std::uint32_t attempt, bool write_row) {
  const std::string now = format_rfc3339(utc_now_of(input));
  input.log.emit(vesk::log::Level::Info, kReconcilerTarget, "lock held, waiting",
                 {{"sync_ref", input.name},
                  {"asset", input.name},
                  {"attempt", std::to_string(attempt)},
                  {"max_attempts", std::to_string(input.lock_settings.max_attempts)}});
  if (write_row) write_lock_log(input.state_dir, owner_id, input.name, attempt, "waiting", now, input.log);
}

void log_lock_exhausted(const SyncTaskInput& input, std::string_view owner_id) {
  input.log.emit(vesk::log::Level::Warn, kReconcilerTarget, "skipping sync, lock unavailable",
                 {{"asset", input.name},
                  {"sync_ref", input.name},
                  {"attempts", std::to_string(input.lock_settings.max_attempts)}});
  const std::string now = format_rfc3339(utc_now_of(input));
  write_lock_log(input.state_dir, owner_id, input.name, input.lock_settings.max_attempts, "skipped", now, input.log);
}

void write_lock_log(const std::filesystem::path& state_dir, std::string_view owner_id, std::string_view asset_name,
                    std::uint32_t attempt, std::string_view status, std::string_view timestamp, const EventLog& log) {
  rt::assert_not_io_thread("write_lock_log");
  const storage::StatePaths paths{state_dir};
  auto store = log::LogStore::open(paths.log_db(), paths.stage_logs());
  if (!store) {
    log.emit(vesk::log::Level::Warn, kReconcilerTarget, "failed to open log store for lock skip log",
             {{"error", store.error().display()}});
    return;
  }
  const auto written = store->write_sync_lock_log(owner_id, asset_name, attempt, status, timestamp);
  if (!written) {
    log.emit(vesk::log::Level::Warn, kReconcilerTarget, "failed to write lock skip log", {{"error", written.error().display()}});
  }
}

sync::SyncError storage_to_sync_error(const storage::StorageError& error) { return sync::SyncError::io(error); }

}  // namespace vesk::runtime::serve
