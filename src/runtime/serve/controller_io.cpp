// What controllers read and write around their loop: the readiness store at
// start and stop, and the notifications they send without waiting.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/config.hpp"
#include "runtime/notify/pool.hpp"
#include "runtime/notify/slack.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/serve/controller_io.hpp"
#include "support/async.hpp"
#include "support/blocking_pool.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;
using vesk::log::Level;

storage::ReadinessMap restore_readiness(const storage::ReadinessStore& store, const EventLog& log) {
  rt::assert_not_io_thread("restore_readiness");
  auto stored = store.read_all();
  if (!stored) {
    log.emit(Level::Warn, kControllerTarget, "failed to restore readiness, starting fresh",
             {{"error", stored.error().display()}});
    return {};
  }
  if (stored->empty()) return {};
  std::size_t ready = 0;
  for (const auto& [name, value] : *stored) ready += value ? 1 : 0;
  log.emit(Level::Info, kControllerTarget, "restored readiness from previous run", {{"count", std::to_string(ready)}});
  return std::move(*stored);
}

storage::ReadinessMap own_readiness(const storage::ReadinessMap& readiness, const std::vector<AssetEntry>& own) {
  storage::ReadinessMap mine;
  for (const auto& entry : own)
    if (auto found = readiness.find(entry.name); found != readiness.end()) mine.insert(*found);
  return mine;
}

namespace {

void warn_not_persisted(const storage::StorageError& error, const EventLog& log) {
  log.emit(Level::Warn, kControllerTarget, "failed to persist readiness", {{"error", error.display()}});
}

void persist_readiness(const storage::ReadinessMap& readiness, const storage::ReadinessStore& store,
                       const EventLog& log) {
  rt::assert_not_io_thread("persist_readiness");
  if (auto written = store.write_all(readiness); !written) warn_not_persisted(written.error(), log);
}

using Written = rt::Signal;

}  // namespace

struct ReadinessWriter::Impl {
  std::shared_ptr<const storage::ReadinessStore> store;
  // The store's batch, used by one leading write at a time; none for a store
  // written per write.
  std::shared_ptr<storage::ReadinessBatch> batch;
  EventLog log;
  std::mutex mu;
  // Under mu: the parts handed in and not yet added, one per write (each
  // controller hands in one), and what each one's end wakes (none: nothing
  // waits for it). A part is added on its own, so a failure is reported once
  // for each controller whose entries it failed.
  std::vector<storage::ReadinessMap> pending;
  std::vector<std::shared_ptr<Written>> waiting;
  bool writing = false;                          // under mu
  std::size_t expected = 0;                      // writes the run will hand in; 0: not known
  std::chrono::milliseconds quiet{};
  std::size_t handed_in = 0;                     // under mu: writes handed in so far
  std::condition_variable arrived;               // a write handed in
  std::vector<std::shared_ptr<Written>> settling;  // under mu: waits for the end of the writing

  void lead(rt::BlockingPool* pool);
  // Queues a part, with what its end wakes (none: nothing waits for it);
  // true when no write is under way, so the caller leads one.
  bool queue(storage::ReadinessMap& entries, std::shared_ptr<Written> written) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(entries));
    waiting.push_back(std::move(written));
    ++handed_in;
    return !std::exchange(writing, true);
  }
};

ReadinessWriter::ReadinessWriter(std::shared_ptr<const storage::ReadinessStore> store, EventLog log,
                                 std::size_t writers, std::chrono::milliseconds quiet)
    : impl_(std::make_shared<Impl>()) {
  impl_->expected = writers;
  impl_->quiet = quiet;
  impl_->batch = store->begin_batch();
  impl_->store = std::move(store);
  impl_->log = std::move(log);
}

// The leading write's work, on one blocking thread: each part handed in is
// added to the batch as it comes; once nothing more comes, the batch is
// committed (one flush for all of it) and its writers let go; and so on
// until nothing waits. While writes the run will hand in are still to come,
// "nothing more" means none for `quiet`: adding a part is quicker than
// controllers hand theirs in, and a commit while they still come would cost
// a second flush. A batch that will flush the whole file system has it
// written back early on another thread, while its parts are still added.
void ReadinessWriter::Impl::lead(rt::BlockingPool* pool) {
  std::vector<std::shared_ptr<Written>> in_batch;  // a part handed in without a wait holds none
  std::vector<bool> warned;  // per part in the batch: its failure was reported
  bool flushing_ahead = false;
  for (;;) {
    std::vector<storage::ReadinessMap> parts;
    std::vector<std::shared_ptr<Written>> handed;
    {
      std::unique_lock lock(mu);
      if (waiting.empty() && !in_batch.empty() && handed_in < expected)
        arrived.wait_for(lock, quiet, [this] { return !waiting.empty(); });
      if (waiting.empty() && in_batch.empty()) {
        writing = false;
        const auto settled = std::exchange(settling, {});
        lock.unlock();
        for (const auto& w : settled) w->try_send(boost::system::error_code{});
        return;
      }
      parts = std::exchange(pending, {});
      handed = std::exchange(waiting, {});
    }
    if (!handed.empty()) {
      for (const auto& part : parts) {
        const auto added = batch->add(part);
        if (!added) warn_not_persisted(added.error(), log);
        warned.push_back(!added);
      }
      std::ranges::move(handed, std::back_inserter(in_batch));
      if (!flushing_ahead && pool != nullptr && batch->flushes_ahead()) {
        flushing_ahead = true;
        pool->post([batch = batch] { batch->flush_ahead(); });
      }
      continue;
    }
    if (auto committed = batch->commit(); !committed)
      for (const bool already : warned)
        if (!already) warn_not_persisted(committed.error(), log);
    warned.clear();
    for (const auto& w : std::exchange(in_batch, {}))
      if (w) w->try_send(boost::system::error_code{});
    flushing_ahead = false;
  }
}

asio::awaitable<void> ReadinessWriter::write(storage::ReadinessMap entries) const {
  const auto impl = impl_;
  if (!impl->batch) {
    co_await rt::run_blocking([impl, entries = std::move(entries)] { persist_readiness(entries, *impl->store, impl->log); });
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto written = std::make_shared<Written>(executor, 1);
  if (impl->queue(entries, written)) {
    // The first to come writes for everyone.
    co_await rt::run_blocking([impl, pool = rt::blocking_pool_of(executor)] { impl->lead(pool); });
  } else {
    impl->arrived.notify_one();
  }
  co_await written->async_receive(asio::use_awaitable);
}

bool ReadinessWriter::hand_in(storage::ReadinessMap& entries, const asio::any_io_executor& executor) const {
  const auto impl = impl_;
  if (!impl->batch) return false;
  if (!impl->queue(entries, nullptr)) {
    impl->arrived.notify_one();
    return true;
  }
  // The first to come writes for everyone, on the pool.
  if (rt::BlockingPool* pool = rt::blocking_pool_of(executor))
    pool->post([impl, pool] { impl->lead(pool); });
  else
    impl->lead(nullptr);
  return true;
}

asio::awaitable<void> ReadinessWriter::settled() const {
  const auto impl = impl_;
  if (!impl->batch) co_return;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Written> done;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->writing) co_return;
    done = std::make_shared<Written>(executor, 1);
    impl->settling.push_back(done);
  }
  co_await done->async_receive(asio::use_awaitable);
}

std::shared_ptr<notify::Notifier> build_notifier(const std::optional<std::filesystem::path>& project_dir) {
  if (!project_dir) return nullptr;
  auto config = load_config(*project_dir);
  if (!config || !config->notify || !config->notify->slack) return nullptr;
  return std::make_shared<notify::SlackNotifier>(config->notify->slack->channel,
                                                 std::make_shared<notify::NotificationPool>());
}

namespace {

asio::awaitable<void> send_notification(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event,
                                        EventLog log) {
  auto sent = co_await notifier->notify(std::move(event));
  // A dropped one is reported by the notifier, a minute's drops at a time.
  if (!sent && sent.error().kind != notify::NotifyError::Kind::Dropped)
    log.emit(Level::Warn, kControllerTarget, "notification failed", {{"error", sent.error().display()}});
}

}  // namespace

void fire_notify(const asio::any_io_executor& executor, std::shared_ptr<notify::Notifier> notifier,
                 notify::NotifyEvent event, EventLog log) {
  if (!notifier) return;
  asio::co_spawn(rt::spawn_executor(executor), send_notification(std::move(notifier), std::move(event), log),
                 [](const std::exception_ptr&) {});
}

}  // namespace vesk::runtime::serve
