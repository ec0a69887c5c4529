#include "runtime/serve/reconcile.hpp"

#include <algorithm>
#include <utility>

namespace vesk::runtime::serve {

namespace {
// The controller carries out the step; a suspension is its line.
constexpr std::string_view kSuspendedTarget = "vesk_core::runtime::serve::controller";
}  // namespace

Reconciler::Reconciler(const std::vector<compile::GraphEdge>& edges,
                       std::shared_ptr<const storage::SuspendedStore> suspended_store, const Clock& clock,
                       Limits limits, EventLog log)
    : state_(edges, std::move(suspended_store), clock, log, limits.lock_retry),
      limits_(limits),
      log_(log),
      cache_warnings_(log) {}

std::vector<Command> Reconciler::step(Event event) {
  std::vector<Event> events;
  events.push_back(std::move(event));
  return step(std::move(events));
}

std::vector<Command> Reconciler::step(std::vector<Event> events) {
  std::vector<Command> out;
  for (auto& event : events) std::visit([&](auto& e) { handle(e, out); }, event);
  // Whatever fell due meanwhile is queued now, so the wake-up below is
  // always in the future: a due instant is dealt with once.
  state_.enqueue_due();
  spawn_evaluations(out);
  bool synced = false;
  while (auto name = state_.next_syncable(limits_.sync)) {
    out.emplace_back(command::StartSync{std::move(*name)});
    synced = true;
  }
  // A sync handed out may have let go of an upstream's evaluation.
  if (synced) spawn_evaluations(out);
  out.emplace_back(command::WakeAt{state_.next_wakeup()});
  return out;
}

bool Reconciler::touches_store(const std::vector<Event>& events) {
  return std::ranges::any_of(events, [](const Event& e) {
    return !std::holds_alternative<event::TimerFired>(e) && !std::holds_alternative<event::Start>(e);
  });
}

void Reconciler::spawn_evaluations(std::vector<Command>& out) {
  while (auto name = state_.next_spawnable(limits_.evaluate)) {
    const bool post_sync = state_.post_sync().contains(*name);
    out.emplace_back(command::StartEvaluate{std::move(*name), post_sync});
  }
}

void Reconciler::suspended(std::optional<SuspendedEvent> event, std::vector<Command>& out) {
  if (!event) return;
  log_.emit(vesk::log::Level::Warn, kSuspendedTarget, "asset suspended", {{"asset", event->asset}, {"reason", event->reason}});
  out.emplace_back(command::Notify{notify::NotifyEvent::suspended(event->asset, event->reason)});
}

void Reconciler::handle(event::Start& e, std::vector<Command>&) {
  state_.restore_readiness(e.readiness);
  state_.register_assets(e.assets);
}

void Reconciler::register_start(event::Start start) {
  std::vector<Command> none;
  handle(start, none);
}

void Reconciler::handle(event::TimerFired&, std::vector<Command>&) {
  // The common tail of every step queues what is due.
}

void Reconciler::handle(event::EvaluateDone& e, std::vector<Command>& out) {
  // A cache that could not be written is told, and the result stands.
  cache_warnings_.note(e.name, e.outcome.caches);
  auto& result = e.outcome.result;
  if (result) {
    out.emplace_back(command::WriteEvaluateLog{e.name, *result, e.outcome.started_at, e.outcome.finished_at});
  } else {
    out.emplace_back(command::Notify{notify::NotifyEvent::evaluation_failed(e.name, result.error().display())});
  }
  suspended(state_.on_evaluate_complete(EvaluateFinished{e.name, std::move(result)}), out);
}

void Reconciler::handle(event::SyncDone& e, std::vector<Command>& out) {
  // The whole result, steps' output and all, goes to the log by move; the
  // state only needs the outcome.
  if (e.result) {
    sync::SyncExecutionResult outcome{e.result->execution_id, e.result->asset_name, e.result->sync_type, {},
                                      e.result->success};
    out.emplace_back(command::WriteSyncLog{e.name, std::exchange(*e.result, std::move(outcome))});
  }
  suspended(state_.on_sync_complete(SyncFinished{e.name, std::move(e.result), e.lock_skipped}), out);
}

void Reconciler::handle(event::Lost& e, std::vector<Command>& out) {
  TaskLost lost{e.name, e.text, e.host_fault};
  if (e.task == event::Lost::Task::Evaluate) {
    suspended(state_.on_evaluate_complete(std::move(lost)), out);
  } else {
    suspended(state_.on_sync_complete(std::move(lost)), out);
  }
}

}  // namespace vesk::runtime::serve
