// The controller's decision as one pure step: an event and the clock in, the
// commands to carry out, in order, out. A step starts no task and never
// sleeps; its only input and output are the suspended store and the log.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/notify/notify.hpp"
#include "runtime/serve/cache_writes.hpp"
#include "runtime/serve/state.hpp"

namespace vesk::runtime::serve {

// What an evaluate task returns with its asset's name.
struct EvaluateOutcome {
  std::string started_at;   // RFC 3339
  std::string finished_at;  // RFC 3339
  evaluate::EvaluateResult<evaluate::AssetEvalResult> result;
  // What became of its cache writes, which the step that takes it runs
  // first. They never change the result: a failed one is only told.
  CachesWritten caches = {};
};

namespace event {
// The controller starts: the readiness restored from the store (empty when
// there was none), then its assets.
struct Start {
  storage::ReadinessMap readiness;
  std::vector<AssetEntry> assets;
};
struct TimerFired {};
struct EvaluateDone {
  std::string name;
  EvaluateOutcome outcome;
};
struct SyncDone {
  std::string name;
  sync::SyncResult<sync::SyncExecutionResult> result;
  // Nothing ran: the lock stayed held by another holder through every attempt.
  bool lock_skipped = false;
};
// A task that ended without a result (an exception out of its body).
struct Lost {
  enum class Task { Evaluate, Sync };
  Task task = Task::Evaluate;
  std::string name;
  std::string text;
  // What ended it was a fault of this host (no memory), not the asset's.
  bool host_fault = false;
};
}  // namespace event

using Event = std::variant<event::Start, event::TimerFired, event::EvaluateDone, event::SyncDone, event::Lost>;

namespace command {
struct WriteEvaluateLog {
  std::string name;
  evaluate::AssetEvalResult result;
  std::string started_at;
  std::string finished_at;
};
struct WriteSyncLog {
  std::string name;
  sync::SyncExecutionResult result;
};
struct Notify {
  notify::NotifyEvent event;
};
struct StartEvaluate {
  std::string name;
  bool post_sync = false;  // the check right after a sync: no cached condition results
  friend bool operator==(const StartEvaluate&, const StartEvaluate&) = default;
};
struct StartSync {
  std::string name;
  friend bool operator==(const StartSync&, const StartSync&) = default;
};
// Always the last command: when to fire the timer next; none never.
struct WakeAt {
  std::optional<Instant> at;
};
}  // namespace command

using Command = std::variant<command::WriteEvaluateLog, command::WriteSyncLog, command::Notify, command::StartEvaluate,
                             command::StartSync, command::WakeAt>;

struct Limits {
  Limit evaluate;  // `maxEvaluateConcurrency`
  Limit sync;      // `maxSyncConcurrency`
  // The least time between a sync skipped for a held lock and the next start
  // of that asset's sync: `lockRetryIntervalSeconds`, at least a second.
  std::chrono::nanoseconds lock_retry = kLeastLockRetry;
};

class Reconciler {
 public:
  Reconciler(const std::vector<compile::GraphEdge>& edges,
             std::shared_ptr<const storage::SuspendedStore> suspended_store, const Clock& clock, Limits limits,
             EventLog log = {});

  // Handles the event, queues what fell due, hands out what the limits
  // allow; the last command is always a WakeAt, never at or before now.
  std::vector<Command> step(Event event);
  // Events that arrived together: each handled in order, then one hand-out
  // and one wake-up for all of them.
  std::vector<Command> step(std::vector<Event> events);
  // The start's registration alone (the restored readiness, the assets),
  // for a reconciler made well before its first step: that step, of no
  // events, then hands out what the start asks for. Touches no store.
  void register_start(event::Start start);
  // Whether handling the events may read or write the suspended store (the
  // start and a firing of the timer never do: they only register and queue
  // what is due, and a sync is only ever due after an evaluation).
  static bool touches_store(const std::vector<Event>& events);

  const ServeState& state() const { return state_; }

  // Tells the failed cache writes of an evaluation that no step takes (one
  // finished while the controller stops), as a step would.
  void note_cache_writes(const std::string& name, const CachesWritten& caches) { cache_warnings_.note(name, caches); }

 private:
  void handle(event::Start& e, std::vector<Command>& out);
  void handle(event::TimerFired& e, std::vector<Command>& out);
  void handle(event::EvaluateDone& e, std::vector<Command>& out);
  void handle(event::SyncDone& e, std::vector<Command>& out);
  void handle(event::Lost& e, std::vector<Command>& out);
  // WARN "asset suspended" and the notification.
  void suspended(std::optional<SuspendedEvent> event, std::vector<Command>& out);
  void spawn_evaluations(std::vector<Command>& out);

  ServeState state_;
  Limits limits_;
  EventLog log_;
  CacheWarnings cache_warnings_;
};

}  // namespace vesk::runtime::serve
