// What controllers read and write around their loop: the readiness store at
// start and stop, and the notifications they send without waiting.
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/config.hpp"
#include "runtime/notify/pool.hpp"
#include "runtime/notify/slack.hpp"
#include "runtime/serve/controller.hpp"
#include "support/async.hpp"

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

void persist_readiness(const storage::ReadinessMap& readiness, const storage::ReadinessStore& store,
                       const EventLog& log) {
  rt::assert_not_io_thread("persist_readiness");
  if (auto written = store.write_all(readiness); !written)
    log.emit(Level::Warn, kControllerTarget, "failed to persist readiness", {{"error", written.error().display()}});
}

using Written = rt::Signal;

}  // namespace

struct ReadinessWriter::Impl {
  std::shared_ptr<const storage::ReadinessStore> store;
  EventLog log;
  std::mutex mu;
  storage::ReadinessMap pending;                // under mu
  std::vector<std::shared_ptr<Written>> waiting;  // under mu: one per write handed in
  bool writing = false;                          // under mu
};

ReadinessWriter::ReadinessWriter(std::shared_ptr<const storage::ReadinessStore> store, EventLog log)
    : impl_(std::make_shared<Impl>()) {
  impl_->store = std::move(store);
  impl_->log = std::move(log);
}

asio::awaitable<void> ReadinessWriter::write(storage::ReadinessMap entries) const {
  const auto impl = impl_;
  if (!impl->store->batches_writes()) {
    co_await rt::run_blocking([impl, entries = std::move(entries)] { persist_readiness(entries, *impl->store, impl->log); });
    co_return;
  }
  auto written = std::make_shared<Written>(co_await asio::this_coro::executor, 1);
  bool lead = false;
  {
    std::lock_guard lock(impl->mu);
    for (auto& [name, ready] : entries) impl->pending.insert_or_assign(name, ready);
    impl->waiting.push_back(written);
    lead = !std::exchange(impl->writing, true);
  }
  // The first to come writes, batch after batch, until nothing waits.
  while (lead) {
    storage::ReadinessMap batch;
    std::vector<std::shared_ptr<Written>> waiting;
    {
      std::lock_guard lock(impl->mu);
      if (impl->waiting.empty()) {
        impl->writing = false;
        break;
      }
      batch = std::exchange(impl->pending, {});
      waiting = std::exchange(impl->waiting, {});
    }
    co_await rt::run_blocking([impl, batch = std::move(batch)] { persist_readiness(batch, *impl->store, impl->log); });
    for (const auto& w : waiting) w->try_send(boost::system::error_code{});
  }
  co_await written->async_receive(asio::use_awaitable);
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
