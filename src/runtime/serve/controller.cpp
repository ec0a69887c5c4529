#include "runtime/serve/controller.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/config.hpp"
#include "runtime/ids.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/notify/pool.hpp"
#include "runtime/notify/slack.hpp"
#include "runtime/serve/graph.hpp"
#include "runtime/storage/paths.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;
using vesk::log::Level;

namespace {

std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return "the task was cancelled";
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// What reaches a controller's mailbox. A finished task carries its asset's
// name and its outcome, or the text of the exception that ended it.
struct TimerFired {
  std::uint64_t generation = 0;  // an older arming's firing is stale
};
struct EvaluateEnded {
  std::string name;
  std::variant<EvaluateOutcome, std::string> outcome;
};
struct SyncEnded {
  std::string name;
  std::variant<sync::SyncResult<sync::SyncExecutionResult>, std::string> outcome;
};
struct Wake {};  // the stop request or an abort: the flags say which
using Message = std::variant<TimerFired, EvaluateEnded, SyncEnded, Wake>;

}  // namespace

// A FIFO queue of messages, posted from any thread without waiting, taken by
// the controller alone. The bell holds at most one ring: the queue, not the
// bell, says how many messages there are.
class Mailbox {
 public:
  explicit Mailbox(const asio::any_io_executor& executor) : bell_(executor, 1) {}

  void post(Message message) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(message));
    }
    bell_.try_send(boost::system::error_code{});
  }

  asio::awaitable<Message> next() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          Message message = std::move(queue_.front());
          queue_.pop_front();
          co_return message;
        }
      }
      co_await bell_.async_receive(asio::use_awaitable);
    }
  }

 private:
  std::mutex mu_;
  std::deque<Message> queue_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

struct ControllerShared {
  explicit ControllerShared(const asio::any_io_executor& executor) : mailbox(executor), done(executor, 1) {}
  Mailbox mailbox;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::optional<std::string> failure;  // under mu
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// ---- Stop request ---------------------------------------------------------------

struct ShutdownSignal::Impl {
  std::atomic<bool> requested{false};
  std::mutex mu;
  std::vector<std::function<void()>> wakers;  // under mu
};

ShutdownSignal::ShutdownSignal() : impl_(std::make_shared<Impl>()) {}

void ShutdownSignal::request() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->requested.exchange(true)) return;
    wakers = impl_->wakers;
  }
  for (const auto& wake : wakers) wake();
}

bool ShutdownSignal::requested() const { return impl_->requested.load(); }

void ShutdownSignal::subscribe(std::function<void()> wake) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->requested.load()) {
      impl_->wakers.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

// ---- Handle -----------------------------------------------------------------------

asio::awaitable<bool> ControllerHandle::wait(std::optional<std::chrono::nanoseconds> limit) const {
  using namespace asio::experimental::awaitable_operators;
  if (shared_->finished.load()) co_return true;
  if (!limit || *limit >= rt::kNeverFires) {
    co_await shared_->done.async_receive(asio::use_awaitable);
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*limit);
  auto first = co_await (shared_->done.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

void ControllerHandle::abort() const {
  if (shared_->aborted.exchange(true)) return;
  shared_->mailbox.post(Wake{});
}

std::optional<std::string> ControllerHandle::failure() const {
  std::lock_guard lock(shared_->mu);
  return shared_->failure;
}

// ---- Inputs -----------------------------------------------------------------------

std::optional<AssetEntry> parse_asset_entry(const std::string& name,
                                            const std::map<std::string, std::string>& compiled_texts,
                                            const EventLog& log) {
  const auto text = compiled_texts.find(name);
  if (text == compiled_texts.end()) return std::nullopt;
  auto asset = compile::read_compiled_asset(text->second);
  if (!asset) {
    log.emit(Level::Warn, kControllerTarget, "skipping asset", {{"asset", name}, {"error", asset.error().display()}});
    return std::nullopt;
  }
  std::optional<Duration> interval;
  for (const auto& entry : asset->spec.on_drift)
    for (const auto& condition : entry.conditions)
      if (auto own = condition.interval(); own && (!interval || own->value() < interval->value())) interval = own;
  return AssetEntry{name, text->second, std::move(interval), asset->spec.auto_sync, !asset->spec.on_drift.empty()};
}

std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, std::string>& compiled_texts,
                                                     const EventLog& log) {
  std::vector<ControllerInput> inputs;
  for (const Component& component : connected_components(graph)) {
    ControllerInput input;
    for (const std::string& name : component)
      if (auto entry = parse_asset_entry(name, compiled_texts, log)) input.assets.push_back(std::move(*entry));
    if (input.assets.empty()) continue;
    const std::set<std::string_view> members(component.begin(), component.end());
    for (const auto& edge : graph.edges)
      if (members.contains(edge.from) || members.contains(edge.to)) input.edges.push_back(edge);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> build_connection_semaphores(
    const std::map<std::string, std::string>& compiled_texts, const Duration& default_timeout,
    const asio::any_io_executor& executor) {
  rt::assert_not_io_thread("build_connection_semaphores");
  // By connection name: its permits, or null when it has no limit.
  std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> by_connection;
  std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> by_asset;
  for (const auto& [name, text] : compiled_texts) {
    auto asset = compile::read_compiled_asset(text);
    if (!asset || !asset->connection) continue;
    const kind::ResolvedConnection& connection = *asset->connection;
    auto known = by_connection.find(connection.name());
    if (known == by_connection.end()) {
      std::optional<std::size_t> limit;
      if (std::holds_alternative<kind::ResolvedConnection::DuckDb>(connection)) {
        limit = 1;
      } else if (std::holds_alternative<kind::ResolvedConnection::Dbt>(connection)) {
        if (auto opened = kind::connection::connect(connection, default_timeout.value())) limit = (*opened)->max_concurrency();
      }
      known = by_connection
                  .emplace(connection.name(), limit ? std::make_shared<rt::AsyncSemaphore>(executor, *limit) : nullptr)
                  .first;
    }
    if (known->second) by_asset.emplace(name, known->second);
  }
  return by_asset;
}

// ---- Readiness and notifications -------------------------------------------------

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
  if (!sent) log.emit(Level::Warn, kControllerTarget, "notification failed", {{"error", sent.error().display()}});
}

}  // namespace

void fire_notify(const asio::any_io_executor& executor, std::shared_ptr<notify::Notifier> notifier,
                 notify::NotifyEvent event, EventLog log) {
  if (!notifier) return;
  asio::co_spawn(rt::spawn_executor(executor), send_notification(std::move(notifier), std::move(event), log),
                 [](const std::exception_ptr&) {});
}

// ---- The controller ----------------------------------------------------------------

namespace {

// A running task and the way to cancel it from the controller.
struct RunningTask {
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> cancel;

  void cancel_now() const {
    asio::post(strand, [cancel = cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
};

class Controller {
 public:
  Controller(ControllerRun run, std::shared_ptr<ControllerShared> shared, asio::any_io_executor executor)
      : run_(std::move(run)), shared_(std::move(shared)), executor_(std::move(executor)), timer_(executor_) {
    for (const auto& entry : run_.input.assets) texts_.emplace(entry.name, entry.compiled_yaml);
    cache_dir_ = run_.input.cache_dir.value_or(storage::StatePaths{run_.settings.state_dir}.evaluation_cache());
  }

  asio::awaitable<void> run() {
    co_await start();
    while (!stopping()) {
      Message message = co_await shared_->mailbox.next();
      if (stopping()) {
        // The stop came first: a completion queued before it is only drained.
        co_await drain_one(std::move(message));
        break;
      }
      co_await handle(std::move(message));
    }
    co_await shut_down();
  }

 private:
  bool stopping() const { return run_.shutdown.requested() || shared_->aborted.load(); }

  void emit(Level level, std::string_view message, const vesk::log::Fields& fields = {}) const {
    run_.log.emit(level, kControllerTarget, message, fields);
  }

  asio::awaitable<void> start() {
    auto readiness = co_await rt::run_blocking(
        [store = run_.stores.readiness, log = run_.log] { return restore_readiness(*store, log); });
    reconciler_ = std::make_shared<Reconciler>(run_.input.edges, run_.stores.suspended, clock_, run_.settings.limits,
                                               run_.log);
    semaphores_ = co_await rt::run_blocking([texts = texts_, timeout = run_.settings.default_timeout, ex = executor_] {
      return build_connection_semaphores(texts, timeout, ex);
    });
    co_await step(event::Start{std::move(readiness), run_.input.assets});
  }

  asio::awaitable<void> step(Event event) {
    auto commands = co_await rt::run_blocking(
        [reconciler = reconciler_, event = std::move(event)]() mutable { return reconciler->step(std::move(event)); });
    for (auto& command : commands) co_await std::visit([this](auto& c) { return carry_out(c); }, command);
  }

  asio::awaitable<void> handle(Message message) {
    if (auto* fired = std::get_if<TimerFired>(&message)) {
      if (fired->generation == generation_) co_await step(event::TimerFired{});
    } else if (auto* evaluated = std::get_if<EvaluateEnded>(&message)) {
      evaluations_.erase(evaluated->name);
      if (auto* outcome = std::get_if<EvaluateOutcome>(&evaluated->outcome)) {
        co_await step(event::EvaluateDone{evaluated->name, std::move(*outcome)});
      } else {
        co_await step(event::Lost{event::Lost::Task::Evaluate, evaluated->name, std::get<std::string>(evaluated->outcome)});
      }
    } else if (auto* synced = std::get_if<SyncEnded>(&message)) {
      syncs_.erase(synced->name);
      if (auto* result = std::get_if<0>(&synced->outcome)) {
        co_await step(event::SyncDone{synced->name, std::move(*result)});
      } else {
        co_await step(event::Lost{event::Lost::Task::Sync, synced->name, std::get<std::string>(synced->outcome)});
      }
    }
  }

  // ---- Commands

  asio::awaitable<void> carry_out(command::WriteEvaluateLog& c) {
    if (!run_.log_store) co_return;
    auto written = co_await rt::run_blocking([store = run_.log_store, c] {
      return store->with([&](log::LogStore& db) {
        return db.write_evaluate_log(sync::generate_uuid(), c.result, c.started_at, c.finished_at);
      });
    });
    if (!written) emit(Level::Warn, "failed to log evaluation", {{"asset", c.name}, {"error", written.error().display()}});
  }

  asio::awaitable<void> carry_out(command::WriteSyncLog& c) { co_await write_sync_log(c.name, std::move(c.result)); }

  // Takes the result over: it may carry large step outputs, held once and
  // shared with the blocking write rather than copied into it.
  asio::awaitable<void> write_sync_log(const std::string& name, sync::SyncExecutionResult taken) {
    if (!run_.log_store) co_return;
    auto result = std::make_shared<const sync::SyncExecutionResult>(std::move(taken));
    auto written = co_await rt::run_blocking([store = run_.log_store, result] {
      return store->with([&](log::LogStore& db) { return db.write_sync_log(*result); });
    });
    if (!written) emit(Level::Warn, "failed to log sync", {{"asset", name}, {"error", written.error().display()}});
  }

  asio::awaitable<void> carry_out(command::Notify& c) {
    fire_notify(executor_, run_.notifier, std::move(c.event), run_.log);
    co_return;
  }

  asio::awaitable<void> carry_out(command::StartEvaluate& c) {
    const auto text = texts_.find(c.name);
    if (text == texts_.end()) co_return;
    EvaluateTaskInput input{c.name,           text->second, semaphore_of(c.name), cache_dir_, run_.settings.state_dir,
                            c.post_sync,      run_.settings.default_timeout,       nullptr,    run_.log};
    launch<EvaluateEnded>(evaluations_, c.name, spawn_evaluate(std::move(input)),
                          [](EvaluateTaskOutcome& done) { return std::move(done.outcome); });
    co_return;
  }

  asio::awaitable<void> carry_out(command::StartSync& c) {
    const auto text = texts_.find(c.name);
    if (text == texts_.end()) co_return;
    emit(Level::Info, "starting sync", {{"asset", c.name}});
    SyncTaskInput input{c.name,
                        text->second,
                        run_.stores.lock,
                        semaphore_of(c.name),
                        run_.notifier,
                        run_.settings.lock,
                        run_.settings.default_timeout,
                        run_.settings.state_dir,
                        nullptr,
                        run_.log};
    launch<SyncEnded>(syncs_, c.name, spawn_sync(std::move(input)),
                      [](SyncTaskOutcome& done) { return std::move(done.result); });
    co_return;
  }

  asio::awaitable<void> carry_out(command::WakeAt& c) {
    arm(c.at);
    co_return;
  }

  // Starts a task on a strand of its own, cancellable from here; its end
  // reaches the mailbox as an `Ended` with the task's outcome, or with the
  // text of the exception that ended it.
  template <class Ended, class Outcome, class Take>
  void launch(std::map<std::string, RunningTask>& tasks, const std::string& name, asio::awaitable<Outcome> body,
              Take take) {
    RunningTask task{rt::spawn_executor(executor_), std::make_shared<asio::cancellation_signal>()};
    tasks.insert_or_assign(name, task);
    asio::co_spawn(task.strand, std::move(body),
                   asio::bind_cancellation_slot(task.cancel->slot(), [shared = shared_, name, cancel = task.cancel,
                                                                      take](std::exception_ptr error, Outcome outcome) {
                     if (error) {
                       shared->mailbox.post(Ended{name, text_of(error)});
                     } else {
                       shared->mailbox.post(Ended{name, take(outcome)});
                     }
                   }));
  }

  std::shared_ptr<rt::AsyncSemaphore> semaphore_of(const std::string& name) const {
    const auto found = semaphores_.find(name);
    return found == semaphores_.end() ? nullptr : found->second;
  }

  // The timer at the next wake-up instant; none (or the end of time) never fires.
  void arm(std::optional<Instant> at) {
    ++generation_;
    timer_.cancel();
    if (!at || *at == Instant::max()) return;
    timer_.expires_at(*at);
    timer_.async_wait([shared = shared_, generation = generation_](boost::system::error_code error) {
      if (!error) shared->mailbox.post(TimerFired{generation});
    });
  }

  // ---- Shutdown

  asio::awaitable<void> shut_down() {
    emit(Level::Info, "shutting down controller");
    arm(std::nullopt);
    // Evaluations are given up: cancelled, their children killed, their
    // results dropped. They are still waited for, so that nothing of theirs
    // runs on once the controller has ended.
    for (const auto& [name, task] : evaluations_) task.cancel_now();
    if (!syncs_.empty()) emit(Level::Info, "waiting for in-flight sync tasks to finish", {{"count", std::to_string(syncs_.size())}});
    bool cancelled_syncs = false;
    while (!evaluations_.empty() || !syncs_.empty()) {
      if (shared_->aborted.load() && !cancelled_syncs) {
        cancelled_syncs = true;
        for (const auto& [name, task] : syncs_) task.cancel_now();
      }
      co_await drain_one(co_await shared_->mailbox.next());
    }
    co_await rt::run_blocking([readiness = reconciler_->state().readiness(), own = run_.input.assets,
                               store = run_.stores.readiness,
                               log = run_.log] { persist_readiness(readiness, own, *store, log); });
  }

  // A completion while draining: evaluations are dropped; a sync that ended
  // with a result leaves its rows (it may have changed data), a failed or
  // cancelled one is an error. Nothing reaches the reconciler any more.
  asio::awaitable<void> drain_one(Message message) {
    if (auto* evaluated = std::get_if<EvaluateEnded>(&message)) {
      evaluations_.erase(evaluated->name);
    } else if (auto* synced = std::get_if<SyncEnded>(&message)) {
      syncs_.erase(synced->name);
      if (auto* lost = std::get_if<std::string>(&synced->outcome)) {
        emit(Level::Error, "sync failed during shutdown", {{"asset", synced->name}, {"error", *lost}});
      } else if (auto& result = std::get<0>(synced->outcome); !result) {
        emit(Level::Error, "sync failed during shutdown", {{"asset", synced->name}, {"error", result.error().display()}});
      } else {
        co_await write_sync_log(synced->name, std::move(*result));
      }
    }
  }

  ControllerRun run_;
  std::shared_ptr<ControllerShared> shared_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  SystemClock clock_;
  std::shared_ptr<Reconciler> reconciler_;
  std::map<std::string, std::string> texts_;
  std::filesystem::path cache_dir_;
  std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> semaphores_;
  std::map<std::string, RunningTask> evaluations_;
  std::map<std::string, RunningTask> syncs_;
};

}  // namespace

asio::awaitable<void> run_controller(ControllerRun run, std::shared_ptr<ControllerShared> shared) {
  Controller controller(std::move(run), std::move(shared), co_await asio::this_coro::executor);
  co_await controller.run();
}

ControllerHandle spawn_controller(const asio::any_io_executor& executor, ControllerRun run) {
  auto shared = std::make_shared<ControllerShared>(executor);
  run.shutdown.subscribe([shared] { shared->mailbox.post(Wake{}); });
  asio::co_spawn(rt::spawn_executor(executor), run_controller(std::move(run), shared),
                 [shared](const std::exception_ptr& error) {
                   if (error) {
                     std::lock_guard lock(shared->mu);
                     shared->failure = text_of(error);
                   }
                   shared->finished.store(true);
                   shared->done.try_send(boost::system::error_code{});
                 });
  return ControllerHandle(shared);
}

asio::awaitable<void> await_controller_shutdown(const std::vector<ControllerHandle>& handles,
                                                std::optional<std::chrono::seconds> grace, const EventLog& log) {
  for (const ControllerHandle& handle : handles) {
    if (!co_await handle.wait(grace)) {
      log.emit(Level::Warn, kControllerTarget, "controller did not shut down within timeout, aborting",
               {{"timeout", format_duration(DurationValue{static_cast<std::uint64_t>(grace->count()), 0})}});
      handle.abort();
      co_await handle.wait(std::nullopt);
    }
    if (auto failure = handle.failure())
      log.emit(Level::Error, kControllerTarget, "controller task panicked", {{"error", *failure}});
  }
}

}  // namespace vesk::runtime::serve
