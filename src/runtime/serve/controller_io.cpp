// What controllers read and write around their loop: the readiness store at
// start and stop, and the notifications they send without waiting.
#include <boost/asio/co_spawn.hpp>

#include "runtime/config.hpp"
#include "runtime/notify/pool.hpp"
#include "runtime/notify/slack.hpp"
#include "runtime/serve/controller.hpp"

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

void persist_readiness(const storage::ReadinessMap& readiness, const std::vector<AssetEntry>& own,
                       const storage::ReadinessStore& store, const EventLog& log) {
  rt::assert_not_io_thread("persist_readiness");
  storage::ReadinessMap mine;
  for (const auto& entry : own)
    if (auto found = readiness.find(entry.name); found != readiness.end()) mine.insert(*found);
  if (auto written = store.write_all(mine); !written)
    log.emit(Level::Warn, kControllerTarget, "failed to persist readiness", {{"error", written.error().display()}});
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
