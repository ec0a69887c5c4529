// The bookkeeping of one controller's assets: what is evaluated next, what
// may be synced, when an asset is due again, which assets wait for their
// upstreams, when a failing asset backs off or is suspended and when it is
// released. No tasks, no sleeping: the time comes from a `Clock`, the only
// input and output are the suspended store and the log events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "runtime/compile/graph.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/serve/clock.hpp"
#include "runtime/serve/event_log.hpp"
#include "runtime/serve/graph.hpp"
#include "runtime/serve/guardrail.hpp"
#include "runtime/serve/queue.hpp"
#include "runtime/serve/scheduler.hpp"
#include "runtime/storage/store.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"

namespace vesk::runtime::compile {
struct CompiledAsset;
}

namespace vesk::runtime::serve {

inline constexpr std::string_view kStateTarget = "vesk_core::runtime::serve::state";

// One asset as its controller sees it.
struct AssetEntry {
  std::string name;
  std::string compiled_yaml;  // empty once `parsed` stands for it
  std::optional<Duration> interval;  // the shortest condition interval of its onDrift entries
  bool auto_sync = false;
  bool has_on_drift = false;
  // The text parsed once for the whole run (the text never changes while
  // serve runs); none when it was not parsed here, and its tasks parse it.
  std::shared_ptr<const compile::CompiledAsset> parsed;
  // False when the asset's condition-cache directory would be another
  // asset's evaluation cache file ("X.json" beside "X"): its condition
  // results are then neither read nor written.
  bool keeps_condition_results = true;
  // The same asset: `parsed` is only the text read.
  friend bool operator==(const AssetEntry& a, const AssetEntry& b) {
    return std::tie(a.name, a.compiled_yaml, a.interval, a.auto_sync, a.has_on_drift) ==
           std::tie(b.name, b.compiled_yaml, b.interval, b.auto_sync, b.has_on_drift);
  }
};

// Handed back by a transition that has just suspended an asset.
struct SuspendedEvent {
  std::string asset;
  std::string reason;  // the text written into the flag
  friend bool operator==(const SuspendedEvent&, const SuspendedEvent&) = default;
};

// A task that ended without a result, by the name of its asset and the text
// of what ended it; `host_fault`: that was a fault of this host (no memory),
// which says nothing of the asset.
struct TaskLost {
  std::string name;
  std::string text;
  bool host_fault = false;
  friend bool operator==(const TaskLost&, const TaskLost&) = default;
};

struct EvaluateFinished {
  std::string name;
  evaluate::EvaluateResult<evaluate::AssetEvalResult> outcome;
};

struct SyncFinished {
  std::string name;
  sync::SyncResult<sync::SyncExecutionResult> outcome;
  bool lock_skipped = false;  // another holder kept the lock: nothing ran
};

// The least time from a sync skipped for a held lock to the asset's next sync.
inline constexpr std::chrono::seconds kLeastLockRetry{1};

// No completion, a lost task, or a finished one.
using EvaluateCompletion = std::variant<std::monostate, TaskLost, EvaluateFinished>;
using SyncCompletion = std::variant<std::monostate, TaskLost, SyncFinished>;

// Optional counts: none means no limit.
using Limit = std::optional<std::size_t>;

class ServeState {
 public:
  ServeState(const std::vector<compile::GraphEdge>& edges, std::shared_ptr<const storage::SuspendedStore> suspended_store,
             const Clock& clock, EventLog log = {}, std::chrono::nanoseconds lock_retry = kLeastLockRetry);

  // At start, after `restore_readiness`: queues the assets that are not
  // restored Ready and whose upstreams are Ready (in list order), registers
  // the intervals and records the flags.
  void register_assets(const std::vector<AssetEntry>& entries);
  // Every entry of the map, also those of other controllers' assets.
  void restore_readiness(const storage::ReadinessMap& readiness);

  // Queues every asset whose due instant has come and that can be queued.
  // One that cannot (its upstreams are not Ready) waits until an upstream
  // becomes Ready; one that is evaluating or queued waits for its
  // evaluation's completion. Neither is looked at again before that.
  void enqueue_due();
  // The earliest due instant that can lead to a queue (ties by name), or the
  // end of a queued sync's wait after a lock skip, whichever comes first; none
  // when no asset can fall due.
  std::optional<Instant> next_wakeup() const;

  // The next asset to evaluate. A queued asset whose evaluation runs is
  // dropped (that evaluation stands for it), except for the check after a
  // sync, which waits for a stale evaluation to end; an asset that is
  // syncing, or whose evaluation is held for a downstream's sync, stays
  // queued and is passed over.
  std::optional<std::string> next_spawnable(Limit limit);
  // The next asset to sync. One with an upstream that is not Ready is dropped
  // from the queue (it is requested again once its upstreams are Ready); one
  // with an upstream evaluating, syncing or waiting for its check after a
  // sync stays queued, and that upstream gets no new evaluation until this
  // sync is handed out or dropped. A sync skipped for a held lock less than
  // the retry interval ago stays queued until that interval has passed.
  std::optional<std::string> next_syncable(Limit limit);
  // Queues the asset for sync when that is allowed (its upstreams Ready
  // among the rest); true when newly queued.
  bool request_sync(const std::string& name);
  bool all_upstreams_ready(const std::string& name) const;
  // Writes a suspended flag; a failure only warns.
  void suspend_asset(const std::string& name, const std::string& reason, std::optional<std::string> execution_id);

  std::optional<SuspendedEvent> on_evaluate_complete(EvaluateCompletion completion);
  std::optional<SuspendedEvent> on_sync_complete(SyncCompletion completion);

  const SchedulerState& scheduler() const { return scheduler_; }
  const WorkQueue& eval_queue() const { return eval_queue_; }
  const std::map<std::string, bool>& readiness() const { return readiness_; }
  const std::set<std::string>& evaluating() const { return evaluating_; }
  const std::map<std::string, std::vector<std::string>>& downstream() const;
  const std::map<std::string, std::vector<std::string>>& upstream() const;
  // Copies, to look at: (auto_sync, has_on_drift) of each registered asset.
  std::map<std::string, std::pair<bool, bool>> entry_flags() const;
  const WorkQueue& sync_queue() const;
  const std::set<std::string>& syncing() const;
  const GuardrailState& guardrail() const;
  // A copy, to look at: the Ready conditions of each asset's latest evaluation.
  std::map<std::string, std::uint32_t> ready_counts() const;
  const std::set<std::string>& post_sync() const;
  const std::set<std::string>& waiting_for_upstreams() const;
  // Assets whose running evaluation started before their sync did, or ran
  // while it ran: its outcome says nothing about the asset after the sync.
  const std::set<std::string>& stale() const;
  // Per upstream, the queued downstream syncs that wait for it to settle.
  const std::map<std::string, std::set<std::string>>& held_for_downstream() const;
  const Clock& clock() const { return *clock_; }

 private:
  void emit(vesk::log::Level level, std::string_view message, const vesk::log::Fields& fields = {}) const {
    log_.emit(level, kStateTarget, message, fields);
  }
  // Back into the due index: every asset that waited for its upstreams.
  void recheck_waiting();
  void rescheduled(const std::string& name);
  void try_auto_unsuspend(const std::string& name);
  std::optional<SuspendedEvent> sync_failed(const std::string& name, std::optional<std::string> execution_id);
  // An upstream that is evaluating, syncing, or synced and not yet checked:
  // its readiness may be about to change.
  bool settling(const std::string& name) const;
  void release_holds(const std::string& downstream);

  // What only syncs, assets waiting for their upstreams and back-offs use:
  // made when first needed, so that a controller whose assets are only
  // evaluated (thousands of them, one each) holds none of it.
  struct SyncBook {
    explicit SyncBook(const Clock& clock) : guardrail(clock) {}
    WorkQueue sync_queue;
    std::set<std::string> syncing;
    GuardrailState guardrail;
    std::set<std::string> post_sync;
    // Due assets whose upstreams were not Ready, and the due instant whose
    // skip was logged last for each.
    std::set<std::string> parked;
    std::map<std::string, Instant> skip_logged;
    std::set<std::string> stale;
    std::map<std::string, std::set<std::string>> held;  // upstream -> downstreams
    // Assets whose latest sync reported success: a check after it that is
    // not Ready makes that sync ineffective.
    std::set<std::string> last_sync_succeeded;
    // Assets whose latest sync was skipped for a held lock, and the instant
    // before which their next sync does not start.
    std::map<std::string, Instant> lock_retry_at;
  };
  SyncBook& book();
  // Whether `name` is in the set `member` of the book; false without one.
  bool in_book(std::set<std::string> SyncBook::* member, const std::string& name) const {
    return book_ && (book_.get()->*member).contains(name);
  }
  // Takes `name` out of the set `member` of the book; true when it was there.
  bool erase_from_book(std::set<std::string> SyncBook::* member, const std::string& name) {
    return book_ && (book_.get()->*member).erase(name) > 0;
  }

  const Clock* clock_;
  EventLog log_;
  std::chrono::nanoseconds lock_retry_;
  SchedulerState scheduler_;
  WorkQueue eval_queue_;
  std::map<std::string, bool> readiness_;
  std::set<std::string> evaluating_;
  std::unique_ptr<const EdgeMaps> edges_;  // none: the group has no edges
  // What the state keeps of each asset it has registered or seen evaluated:
  // one record made when it is registered, before its first evaluation.
  struct AssetBook {
    bool registered = false;
    bool auto_sync = false;
    bool has_on_drift = false;
    std::optional<std::uint32_t> ready_count;  // of its latest evaluation
  };
  std::map<std::string, AssetBook, std::less<>> assets_;
  std::shared_ptr<const storage::SuspendedStore> suspended_store_;
  std::unique_ptr<SyncBook> book_;
};

}  // namespace vesk::runtime::serve
