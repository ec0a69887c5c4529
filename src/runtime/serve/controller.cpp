#include "runtime/serve/controller.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <numeric>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/serve/alarms.hpp"
#include "runtime/serve/mailbox.hpp"
#include "runtime/serve/step_gather.hpp"
#include "runtime/storage/paths.hpp"
#include "support/async.hpp"
#include "support/out_of_memory.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;
using vesk::log::Level;

namespace {

std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::asio::multiple_exceptions& e) {
    // Both halves of a parallel wait failed (a cancellation reaches each):
    // the first one tells what happened.
    return text_of(e.first_exception());
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return "the task was cancelled";
    return e.what();
  } catch (const std::bad_alloc&) {
    return std::string(kOutOfMemory);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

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

// Runs `body` as `task`. The body hands its outcome to the mailbox itself;
// one that ends in an exception, or that is lost on the way (see
// rt::TaskEnd), reaches it as the `Ended` with the exception's text.
template <class Ended>
void spawn_task(const RunningTask& task, const std::shared_ptr<ControllerShared>& shared, const std::string& name,
                asio::awaitable<void> body) {
  asio::co_spawn(task.strand, std::move(body),
                 asio::bind_cancellation_slot(
                     task.cancel->slot(),
                     rt::TaskEnd(task.strand, [shared, name, cancel = task.cancel](const std::exception_ptr& error) {
                       if (!error) return;
                       try {
                         Ended ended{name, text_of(error)};
                         ended.host_fault = is_out_of_memory(error);
                         shared->post(std::move(ended));
                       } catch (...) {
                         // No memory for a name and a queued message on an io
                         // thread, which has a heap of its own (see
                         // rt::prepare_thread): nothing is left to tell it with.
                       }
                     })));
}

// `body` as a task that hands the message `take` makes of its outcome to
// the mailbox, once the spawning thread has let go (see rt::started_later).
template <class Outcome, class Take>
asio::awaitable<void> delivering(std::shared_ptr<ControllerShared> shared, asio::awaitable<Outcome> body, Take take) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Outcome outcome = co_await std::move(body);
  shared->post(take(outcome));
}

class Controller final : public ControllerShared {
 public:
  Controller(std::shared_ptr<const ControllerRun> run, ControllerInput input, asio::any_io_executor strand,
             std::shared_ptr<Alarms> alarms)
      : ControllerShared(std::move(strand)), run_(std::move(run)), input_(std::move(input)), alarms_(std::move(alarms)) {
    cache_dir_ = input_.cache_dir ? std::move(*input_.cache_dir)
                                  : SharedPath(storage::StatePaths{run_->settings.state_dir}.evaluation_cache());
    input_.cache_dir.reset();
  }
  ~Controller() override { alarms_->set(*this, std::nullopt, 0); }

  // A controller on `strand`, to start with `begin`, its start made up to
  // its first step when nothing of it waits. It runs as long as its handle
  // or a task of its own holds it: neither its alarm nor the stop request's
  // wake-up does (the run that holds the stop request is held by the
  // controller itself).
  static std::shared_ptr<Controller> make(std::shared_ptr<const ControllerRun> run, ControllerInput input,
                                          asio::any_io_executor strand, std::shared_ptr<Alarms> alarms) {
    auto controller =
        std::make_shared<Controller>(std::move(run), std::move(input), std::move(strand), std::move(alarms));
    if (ready_to_start(controller->input_.assets)) {
      controller->semaphores_ = build_connection_semaphores(controller->input_.assets,
                                                            controller->run_->settings.default_timeout, controller->strand_);
      controller->prepare();
    }
    ShutdownSignal shutdown = controller->run_->shutdown;
    // Posted to the controller's strand: the stop's thread only queues the
    // wake-ups, and the io threads run the controllers' shut-downs side by
    // side rather than it running thousands of them one after another.
    shutdown.subscribe([weak = std::weak_ptr<Controller>(controller)] {
      if (const auto controller = weak.lock())
        asio::post(controller->strand_, [controller] { controller->post(Wake{}); });
    });
    return controller;
  }

  // Starts the controller once this thread has let go, on its strand. The
  // thousands a run begins together then each hold one queued call until
  // their turn, not the frames of a start suspended until then.
  void begin() {
    asio::post(strand_, [self = std::static_pointer_cast<Controller>(shared_from_this())] { self->start_here(); });
  }

 private:
  // Never throws: a start that finds no memory for the work's frame leaves
  // the controller resting, so that the next message (the stop's wake-up,
  // at the latest) starts it again.
  void start_work() noexcept override {
    try {
      auto self = std::static_pointer_cast<Controller>(shared_from_this());
      // The completion runs on the strand too, also for work lost on the way.
      asio::co_spawn(strand_, work(self), rt::TaskEnd(strand_, [self](const std::exception_ptr& error) {
                       if (!error) return;
                       try {
                         self->end(text_of(error));
                       } catch (...) {
                         self->end(std::string(kOutOfMemory));  // no memory for the text
                       }
                     }));
    } catch (...) {
      rest();
    }
  }

  // The start, on the strand. A controller made ready (see `make`) has a
  // first step that touches no store, whose commands need no wait: they are
  // carried out here, and the controller then rests, or works on what came
  // meanwhile, without having held a task.
  void start_here() {
    if (!reconciler_) {
      start_work();
      return;
    }
    started_ = true;
    try {
      carry_out(reconciler_->step(std::vector<Event>{}));
    } catch (...) {
      end(text_of(std::current_exception()));
      return;
    }
    if (!rest_if_idle()) start_work();
  }

  // The controller's work: its start, then what its mailbox holds until it
  // is empty, when the controller rests holding no frame (thousands of
  // controllers wait at idle); a post starts this again. The work that sees
  // the stop drains and shuts down, to the controller's end.
  static asio::awaitable<void> work(std::shared_ptr<Controller> self) {
    if (!std::exchange(self->started_, true)) co_await self->start();
    while (!self->stopping()) {
      // What arrived together is handled together: one step, one hop.
      std::vector<Message> batch = self->take_or_rest();
      if (batch.empty()) co_return;
      if (self->stopping()) {
        // The stop came first: completions queued before it are only drained.
        co_await self->drain(std::move(batch));
        break;
      }
      co_await self->handle(std::move(batch));
    }
    co_await self->shut_down();
    self->end(std::nullopt);
  }

  // The end, normal or not: what the controller holds goes (the tasks it
  // started own what they run with), and a wait for the end is woken. On
  // its strand.
  void end(std::optional<std::string> error) {
    arm(std::nullopt);
    evaluations_.clear();
    syncs_.clear();
    semaphores_.clear();
    reconciler_.reset();
    input_ = {};
    by_name_.clear();
    finish(std::move(error));
  }

  std::shared_ptr<ControllerShared> shared() { return shared_from_this(); }

  bool stopping() const { return run_->shutdown.requested() || aborted(); }

  void emit(Level level, std::string_view message, const vesk::log::Fields& fields = {}) const {
    run_->log.emit(level, kControllerTarget, message, fields);
  }

  // Apart from the loop, so that what it holds for a while is not held in
  // the loop's frame for the controller's whole life.
  asio::awaitable<void> drain(std::vector<Message> batch) {
    for (auto& message : batch) co_await drain_one(std::move(message));
  }

  asio::awaitable<void> start() {
    if (!reconciler_) {
      // Each text is parsed once for the whole run, mostly by serve already;
      // a text that does not parse is left to its task, which reports it.
      // The entries go to the pool and come back, so that the work there
      // owns them.
      std::tie(input_.assets, semaphores_) = co_await rt::run_blocking(
          [assets = std::move(input_.assets), timeout = run_->settings.default_timeout, ex = strand_]() mutable {
            for (AssetEntry& entry : assets)
              if (!entry.parsed)
                if (auto asset = compile::read_compiled_asset(entry.compiled_yaml)) {
                  entry.parsed = std::make_shared<const compile::CompiledAsset>(std::move(*asset));
                  entry.compiled_yaml = std::string();
                }
            auto semaphores = build_connection_semaphores(assets, timeout, ex);
            return std::pair{std::move(assets), std::move(semaphores)};
          });
      prepare();
    }
    // The first step hands out what the start asks for.
    co_await step(std::vector<Event>{});
  }

  // The reconciler, with the start's readiness and assets: what the
  // controller holds for the whole run. Made by `make` when nothing of it
  // waits (see ready_to_start), so that it lies beside the controller.
  void prepare() {
    // Read once by serve for all controllers; an entry of an upstream that
    // serve does not run comes only from there. A controller takes the
    // entries of its group's nodes only: a copy of the whole map each would
    // cost thousands of controllers the square of the assets.
    storage::ReadinessMap readiness;
    if (run_->restored) {
      const auto take = [&](const std::string& name) {
        if (const auto found = run_->restored->find(name); found != run_->restored->end()) readiness.insert(*found);
      };
      for (const auto& entry : input_.assets) take(entry.name);
      for (const auto& edge : input_.edges) {
        take(edge.from);
        take(edge.to);
      }
    }
    reconciler_ = std::make_shared<Reconciler>(input_.edges, run_->stores.suspended, clock_, run_->settings.limits,
                                               run_->log);
    // The reconciler keeps the edges in its own form from now on.
    std::vector<compile::GraphEdge>().swap(input_.edges);
    by_name_.resize(input_.assets.size());
    std::iota(by_name_.begin(), by_name_.end(), std::uint32_t{0});
    // Ties by place: a name given twice finds its first entry.
    std::ranges::sort(by_name_, [&](std::uint32_t i, std::uint32_t j) {
      return std::tie(input_.assets[i].name, i) < std::tie(input_.assets[j].name, j);
    });
    reconciler_->register_start(event::Start{std::move(readiness), input_.assets});
  }

  asio::awaitable<void> step(Event event) {
    std::vector<Event> events;
    events.push_back(std::move(event));
    co_await step(std::move(events));
  }

  // One reconciler step for the events, and the log rows it asks for. A step
  // that may touch the suspended store (a file or an HTTP round trip away)
  // runs on the blocking pool with the other controllers' steps handed in
  // meanwhile (see StepGather), which writes its rows in the same hop; the
  // finished evaluations' caches are written first in that hop, so that the
  // step tells a failed write (the evaluation stands all the same). A step
  // of timer firings alone touches nothing and runs here.
  asio::awaitable<void> step(std::vector<Event> events, std::vector<CacheWrites> caches = {}) {
    Stepped stepped;
    if (Reconciler::touches_store(events)) {
      stepped = co_await run_->steps->step(reconciler_, std::move(events), std::move(caches));
    } else {
      stepped.commands = reconciler_->step(std::move(events));
    }
    for (const auto& [name, message, error] : stepped.failed_writes)
      emit(Level::Warn, message, {{"asset", name}, {"error", error}});
    carry_out(std::move(stepped.commands));
  }

  asio::awaitable<void> handle(std::vector<Message> batch) {
    std::vector<Event> events;
    std::vector<CacheWrites> caches;
    bool fired = false;
    for (auto& message : batch) {
      if (auto* timer = std::get_if<TimerFired>(&message)) {
        // One firing stands for all: the step queues whatever is due.
        if (timer->generation == generation_ && !fired) events.emplace_back(event::TimerFired{});
        fired = fired || timer->generation == generation_;
      } else if (auto* evaluated = std::get_if<EvaluateEnded>(&message)) {
        if (evaluated->cache_write && std::holds_alternative<EvaluateOutcome>(evaluated->outcome))
          caches.push_back({events.size(), std::move(evaluated->cache_write)});
        events.push_back(handle_evaluate_completion(std::move(*evaluated)));
      } else if (auto* synced = std::get_if<SyncEnded>(&message)) {
        // Only the stop ends a sync before it starts, and from the stop on
        // the drain takes every message: none such comes here. Were one to,
        // it would tell the state machine nothing.
        if (synced->not_started) {
          syncs_.erase(synced->name);
          continue;
        }
        events.push_back(handle_sync_completion(std::move(*synced)));
      }
    }
    if (!events.empty()) co_await step(std::move(events), std::move(caches));
  }

  // A finished evaluation: its row, its notification and the state machine's
  // judgement come from the step (`process_evaluate_outcome`).
  Event handle_evaluate_completion(EvaluateEnded ended) {
    evaluations_.erase(ended.name);
    if (auto* outcome = std::get_if<EvaluateOutcome>(&ended.outcome))
      return process_evaluate_outcome(std::move(ended.name), std::move(*outcome));
    return event::Lost{event::Lost::Task::Evaluate, ended.name, std::get<std::string>(ended.outcome), ended.host_fault};
  }

  // A finished evaluation's outcome as the event its step takes: the step writes its row, notifies and judges it.
  static Event process_evaluate_outcome(std::string name, EvaluateOutcome outcome) {
    return event::EvaluateDone{std::move(name), std::move(outcome)};
  }

  Event handle_sync_completion(SyncEnded ended) {
    syncs_.erase(ended.name);
    if (auto* result = std::get_if<0>(&ended.outcome))
      return event::SyncDone{ended.name, std::move(*result), ended.lock_skipped};
    return event::Lost{event::Lost::Task::Sync, ended.name, std::get<std::string>(ended.outcome), ended.host_fault};
  }

  // ---- Commands

  // In their order, none of them waits. The rows a step asks for are not
  // among them: only a step of finished tasks asks for rows, and such a step
  // runs in the step gather, which writes them (or, with no log store,
  // drops them) in the step's hop.
  void carry_out(std::vector<Command> commands) {
    for (auto& command : commands)
      std::visit(
          [this]<class C>(C& c) {
            if constexpr (std::is_same_v<C, command::Notify>) {
              fire_notify(strand_, run_->notifier, std::move(c.event), run_->log);
            } else if constexpr (std::is_same_v<C, command::StartEvaluate>) {
              spawn_evaluates(c);
            } else if constexpr (std::is_same_v<C, command::StartSync>) {
              spawn_syncs(c);
            } else if constexpr (std::is_same_v<C, command::WakeAt>) {
              arm(c.at);
            }
          },
          command);
  }

  // Takes the result over: it may carry large step outputs, held once and
  // shared with the blocking write rather than copied into it.
  asio::awaitable<void> log_sync_result(const std::string& name, sync::SyncExecutionResult taken) {
    if (!run_->log_store) co_return;
    auto result = std::make_shared<const sync::SyncExecutionResult>(std::move(taken));
    auto written = co_await rt::run_blocking([store = run_->log_store, result] {
      return store->with([&](log::LogStore& db) { return db.write_sync_log(*result); });
    });
    if (!written) emit(Level::Warn, "failed to log sync", {{"asset", name}, {"error", written.error().display()}});
  }

  void spawn_evaluates(const command::StartEvaluate& c) {
    const AssetEntry* entry = entry_of(c.name);
    if (!entry) return;
    if (!run_->places || semaphore_of(c.name)) {
      launch<EvaluateEnded>(evaluations_, c.name, spawn_evaluate(evaluate_input(c, *entry), delivering_evaluation()));
      return;
    }
    // With no permit to take first, the place is waited for in the run's
    // line, not in the task: thousands of evaluations due together then
    // wait holding their command and start only, and each makes its input
    // and its task (its strand, its frames, the chain of its conditions'
    // frames) once it has a place. It starts once it holds its place, on
    // the system clock, as evaluate_input's.
    if (auto place = run_->places->semaphore()->try_acquire()) {
      launch<EvaluateEnded>(evaluations_, c.name,
                            spawn_evaluate_placed(evaluate_input(c, *entry), evaluation_started_at(nullptr),
                                                  std::move(*place), delivering_evaluation()));
      return;
    }
    run_->places->join(shared(), c);
  }

  // A place from the run's line. Once the controller stops it is given
  // back unused: a waiting evaluation is given up as a running one is, and
  // nothing of it runs or is logged. Its drain does not wait for it.
  void placed(command::StartEvaluate c, rt::AsyncSemaphore::Permit place) override {
    if (stopping()) return;
    const AssetEntry* entry = entry_of(c.name);
    if (entry == nullptr) return;  // the controller has ended
    launch<EvaluateEnded>(evaluations_, c.name,
                          spawn_evaluate_placed(evaluate_input(c, *entry), evaluation_started_at(nullptr), std::move(place),
                                                delivering_evaluation()));
  }

  EvaluateTaskInput evaluate_input(const command::StartEvaluate& c, const AssetEntry& entry) const {
    // The text only goes along for a task that must parse it.
    return EvaluateTaskInput{c.name,
                             entry.parsed ? std::string() : entry.compiled_yaml,
                             entry.parsed,
                             semaphore_of(c.name),
                             cache_dir_,
                             run_->settings.state_dir,
                             c.post_sync,
                             run_->settings.default_timeout,
                             nullptr,
                             run_->log,
                             run_->places ? run_->places->semaphore() : nullptr,
                             run_->shutdown.requested_flag(),
                             entry.keeps_condition_results};
  }

  EvaluateSink delivering_evaluation() {
    return [shared = shared()](EvaluateTaskOutcome done) {
      shared->post(EvaluateEnded{std::move(done.name), std::move(done.outcome), std::move(done.cache_write)});
    };
  }

  void spawn_syncs(const command::StartSync& c) {
    const AssetEntry* entry = entry_of(c.name);
    if (!entry) return;
    emit(Level::Info, "starting sync", {{"asset", c.name}});
    SyncTaskInput input{c.name,
                        entry->parsed ? std::string() : entry->compiled_yaml,
                        entry->parsed,
                        run_->stores.lock,
                        semaphore_of(c.name),
                        run_->notifier,
                        run_->settings.lock,
                        run_->settings.default_timeout,
                        run_->settings.state_dir,
                        nullptr,
                        run_->log,
                        run_->shutdown.stop()};
    launch<SyncEnded>(syncs_, c.name, delivering(shared(), spawn_sync(std::move(input)), [](SyncTaskOutcome& done) {
                        return SyncEnded{std::move(done.name), std::move(done.result), done.lock_skipped,
                                         done.not_started};
                      }));
  }

  // Starts a task on a strand of its own, cancellable from here (see spawn_task).
  template <class Ended>
  void launch(std::map<std::string, RunningTask>& tasks, const std::string& name, asio::awaitable<void> body) {
    spawn_task<Ended>(add_task(tasks, name), shared(), name, std::move(body));
  }

  // The strand and the cancellation of a task of `name`, in `tasks` until
  // its `Ended` is taken.
  RunningTask add_task(std::map<std::string, RunningTask>& tasks, const std::string& name) {
    RunningTask task{rt::spawn_executor(strand_), std::make_shared<asio::cancellation_signal>()};
    tasks.insert_or_assign(name, task);
    return task;
  }

  // The entry of `name` (the first, for a name given twice); none for a
  // name this controller does not run.
  const AssetEntry* entry_of(const std::string& name) const {
    const auto& assets = input_.assets;
    const auto at = std::ranges::lower_bound(by_name_, name, {},
                                             [&](std::uint32_t i) -> const std::string& { return assets[i].name; });
    return at != by_name_.end() && assets[*at].name == name ? &assets[*at] : nullptr;
  }

  std::shared_ptr<rt::AsyncSemaphore> semaphore_of(const std::string& name) const {
    const auto found = semaphores_.find(name);
    return found == semaphores_.end() ? nullptr : found->second;
  }

  // The alarm at the next wake-up instant; none (or the end of time) never fires.
  void arm(std::optional<Instant> at) { alarms_->set(*this, at, ++generation_); }

  // ---- Shutdown

  asio::awaitable<void> shut_down() {
    emit(Level::Info, "shutting down controller");
    arm(std::nullopt);
    // Evaluations are given up: cancelled, their children killed, their
    // results dropped. They are still waited for, so that nothing of theirs
    // runs on once the controller has ended.
    for (const auto& [name, task] : evaluations_) task.cancel_now();
    if (!syncs_.empty()) emit(Level::Info, "waiting for in-flight sync tasks to finish", {{"count", std::to_string(syncs_.size())}});
    co_await drain_sync_tasks();
    auto entries = own_readiness(reconciler_->state().readiness(), input_.assets);
    // Handed in to the run's writer, which writes it with the other
    // controllers' parts, and not waited for here: the run waits for all
    // of it once, rather than each controller being woken in turn from
    // the writer's one thread.
    if (run_->readiness_writer && run_->readiness_writer->hand_in(entries, strand_)) co_return;
    const auto writer = run_->readiness_writer
                            ? run_->readiness_writer
                            : std::make_shared<const ReadinessWriter>(run_->stores.readiness, run_->log);
    co_await writer->write(std::move(entries));
  }

  // Waits for the running syncs (and the given-up evaluations) to end; an
  // abort cancels the syncs still running. A sync that has not started its
  // first step ends at the stop by itself, without starting it.
  asio::awaitable<void> drain_sync_tasks() {
    bool cancelled_syncs = false;
    while (!evaluations_.empty() || !syncs_.empty()) {
      if (aborted() && !cancelled_syncs) {
        cancelled_syncs = true;
        for (const auto& [name, task] : syncs_) task.cancel_now();
      }
      co_await drain_one(co_await next());
    }
  }

  // A completion while draining: evaluations are dropped; a sync that ended
  // with a result leaves its rows (it may have changed data), a failed or
  // cancelled one is an error, and one the stop ended before its first step
  // ran nothing and leaves nothing. Nothing reaches the reconciler any more.
  asio::awaitable<void> drain_one(Message message) {
    if (auto* evaluated = std::get_if<EvaluateEnded>(&message)) {
      evaluations_.erase(evaluated->name);
      // What it evaluated is still cached, as it would have been in its step.
      if (auto* outcome = std::get_if<EvaluateOutcome>(&evaluated->outcome); outcome && evaluated->cache_write) {
        const CachesWritten caches = co_await rt::run_blocking(
            [outcome = std::move(*outcome), write = std::move(evaluated->cache_write)]() mutable {
              write_evaluation_caches(outcome, write);
              return std::move(outcome.caches);
            });
        reconciler_->note_cache_writes(evaluated->name, caches);
      }
    } else if (auto* synced = std::get_if<SyncEnded>(&message)) {
      syncs_.erase(synced->name);
      if (synced->not_started) co_return;
      if (auto* lost = std::get_if<std::string>(&synced->outcome)) {
        emit(Level::Error, "sync failed during shutdown", {{"asset", synced->name}, {"error", *lost}});
      } else if (auto& result = std::get<0>(synced->outcome); !result) {
        emit(Level::Error, "sync failed during shutdown", {{"asset", synced->name}, {"error", result.error().display()}});
      } else {
        co_await log_sync_result(synced->name, std::move(*result));
      }
    }
  }

  // What every controller of the run holds alike, held once for them all.
  std::shared_ptr<const ControllerRun> run_;
  ControllerInput input_;
  std::shared_ptr<Alarms> alarms_;  // shared with the controllers started together
  std::uint64_t generation_ = 0;
  bool started_ = false;  // on the strand
  SystemClock clock_;
  std::shared_ptr<Reconciler> reconciler_;
  // The places in input_.assets (which no longer changes once started)
  // in the order of their names.
  std::vector<std::uint32_t> by_name_;
  SharedPath cache_dir_;
  std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> semaphores_;
  std::map<std::string, RunningTask> evaluations_;
  std::map<std::string, RunningTask> syncs_;
};

}  // namespace

std::vector<ControllerHandle> start_controllers(const asio::any_io_executor& executor,
                                                std::shared_ptr<const ControllerRun> run,
                                                std::vector<ControllerInput> inputs) {
  std::vector<std::shared_ptr<Controller>> controllers;
  controllers.reserve(inputs.size());
  const auto alarms = std::make_shared<Alarms>(executor);
  for (auto& input : inputs)
    controllers.push_back(Controller::make(run, std::move(input), rt::spawn_executor(executor), alarms));
  inputs = {};
  std::vector<ControllerHandle> handles;
  handles.reserve(controllers.size());
  for (auto& controller : controllers) {
    controller->begin();
    handles.emplace_back(std::move(controller));
  }
  return handles;
}

ControllerHandle spawn_controller(const asio::any_io_executor& executor, ControllerRun run) {
  ControllerInput input = std::move(run.input);
  run.input = {};
  if (!run.steps) run.steps = gather_steps(run.log_store, run.stores.suspended.get());
  std::vector<ControllerInput> inputs;
  inputs.push_back(std::move(input));
  return std::move(start_controllers(executor, std::make_shared<const ControllerRun>(std::move(run)), std::move(inputs)).front());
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
