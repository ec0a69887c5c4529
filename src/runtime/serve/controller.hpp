// One controller per connected group of assets: a task that feeds what
// happens (a due instant, a finished evaluation or sync) to its reconciler,
// carries out the commands that come back, and at shutdown drains its syncs
// and writes its readiness back.
//
// The loop is thin on purpose: one FIFO mailbox per controller (completions
// carry their asset's name), one timer at the reconciler's wake-up instant,
// and the stop request looked at before every step. A controller with
// nothing to handle holds no task: a message posted to it starts its work
// again. The decisions are the reconciler's; its step runs on the blocking
// pool, because the suspended store it reads and writes may be an HTTP round
// trip away.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/compile/graph.hpp"
#include "runtime/duration.hpp"
#include "runtime/log/store.hpp"
#include "runtime/notify/notify.hpp"
#include "runtime/serve/evaluation_places.hpp"
#include "runtime/serve/event_log.hpp"
#include "runtime/serve/reconcile.hpp"
#include "runtime/serve/reconciler.hpp"
#include "runtime/serve/shutdown_signal.hpp"
#include "runtime/serve/step_gather.hpp"
#include "runtime/storage/build.hpp"
#include "support/async.hpp"
#include "support/shared_path.hpp"
#include "support/time.hpp"

namespace vesk::runtime::serve {

inline constexpr std::string_view kControllerTarget = "vesk_core::runtime::serve::controller";

// What one controller runs.
struct ControllerInput {
  std::vector<AssetEntry> assets;          // byte order of their names
  std::vector<compile::GraphEdge> edges;   // every edge that touches one of the group's nodes
  std::optional<SharedPath> cache_dir;  // the evaluation cache; serve fills it in
};

// The lock, suspended and readiness stores every controller of a run shares.
using BackendStores = storage::StateStores;

struct ControllerSettings {
  Limits limits;                 // `maxEvaluateConcurrency`, `maxSyncConcurrency`
  LockSettings lock;             // `lockTtlSeconds`, `lockRetryIntervalSeconds`, `lockRetryMaxAttempts`
  Duration default_timeout = Duration::from_secs(3600);
  SharedPath state_dir;  // serve's state directory: the condition cache and the lock rows
};

class ControllerShared;

// The readiness the controllers of a run write back as they stop, gathered:
// for a store that flushes a batch at once (the local one), what other
// controllers hand in while a part is being prepared joins the same batch,
// which is flushed once nothing more has come, so a thousand controllers
// stopping together cost one or two disk round trips instead of one each.
// Other stores are written per controller, side by side. `writers`, when
// known, is how many writes the run will hand in (one per controller): until
// all have come, a batch waits up to `quiet` for more before it is flushed.
class ReadinessWriter {
 public:
  ReadinessWriter(std::shared_ptr<const storage::ReadinessStore> store, EventLog log = {}, std::size_t writers = 0,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(20));
  // Returns once `entries` are written; a failure is logged (WARN "failed
  // to persist readiness").
  boost::asio::awaitable<void> write(storage::ReadinessMap entries) const;
  // For a store that writes in batches: hands `entries` in to be written
  // with the others, without waiting (see `settled`), and returns true.
  // False, with nothing done, for a store written per write.
  bool hand_in(storage::ReadinessMap& entries, const boost::asio::any_io_executor& executor) const;
  // Returns once every part handed in so far is written.
  boost::asio::awaitable<void> settled() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Serve's view of one running controller.
class ControllerHandle {
 public:
  explicit ControllerHandle(std::shared_ptr<ControllerShared> shared) : shared_(std::move(shared)) {}
  // Waits for the controller's end for at most `limit` (none: as long as it
  // takes); true when it ended. Awaited on any executor.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::nanoseconds> limit) const;
  // Gives up on the drain: its syncs are cancelled (their steps killed, their
  // locks released) and its readiness is written. Thread-safe, idempotent.
  void abort() const;
  // The text of what ended the controller's task abnormally, if anything did.
  std::optional<std::string> failure() const;

 private:
  std::shared_ptr<ControllerShared> shared_;
};

// Everything one controller runs with.
struct ControllerRun {
  ControllerInput input;
  BackendStores stores;
  std::shared_ptr<SharedLogStore> log_store;  // none: nothing is written to the log database
  std::shared_ptr<notify::Notifier> notifier;  // none: no notifications
  ShutdownSignal shutdown;
  ControllerSettings settings;
  EventLog log;
  // The readiness read once at start for every controller (`restore_readiness`),
  // shared read-only; none: nothing was stored.
  std::shared_ptr<const storage::ReadinessMap> restored;
  // Shared by the controllers of a run, which hand their readiness in to it
  // without waiting when its store writes in batches: whoever runs them
  // waits for it to be `settled` once they have ended. None: the
  // controller writes alone, and waits.
  std::shared_ptr<const ReadinessWriter> readiness_writer;
  // Shared by the controllers of a run, with the same log store; none: the
  // controller's steps are gathered alone.
  std::shared_ptr<StepGather> steps;
  // The places of the run's evaluations past their start, shared by its
  // controllers; none: no bound.
  std::shared_ptr<EvaluationPlaces> places;
};

// One controller input per connected group with at least one asset that has
// a compiled text, in the order of the groups.
std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, std::string>& compiled_texts,
                                                     const EventLog& log = {});
// The same from a compilation's output held in memory, for the assets in
// `assets` (by name): each entry what its written file would read back as.
std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, const compile::ResolvedAsset*>& assets,
                                                     const EventLog& log = {});
// None for a name without a text, and (with WARN "skipping asset") for a
// text that is no compiled asset.
std::optional<AssetEntry> parse_asset_entry(const std::string& name,
                                            const std::map<std::string, std::string>& compiled_texts,
                                            const EventLog& log = {});

// Per asset, the permits of its connection: 1 for DuckDB, the connection's
// own limit for dbt (found by connecting it), none for the warehouses (nor
// for an entry without its parsed asset). The first limit found for a
// connection name counts. Blocking (dbt connects).
std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> build_connection_semaphores(
    const std::vector<AssetEntry>& assets, const Duration& default_timeout,
    const boost::asio::any_io_executor& executor);

// Whether every entry is parsed and none has a dbt connection: then
// `build_connection_semaphores` connects nothing and nothing is left to
// parse, so a controller starts without a hop to the blocking pool.
bool ready_to_start(const std::vector<AssetEntry>& assets);

// Starts the controller on its own strand of `executor`; the handle sees its end.
ControllerHandle spawn_controller(const boost::asio::any_io_executor& executor, ControllerRun run);
// Starts one controller per input, all holding the one `run` (whose own
// `input` is not read, and whose `steps` they share). All are made before
// the first starts: what each holds for the whole run then lies together,
// apart from what their starts make and let go.
std::vector<ControllerHandle> start_controllers(const boost::asio::any_io_executor& executor,
                                                std::shared_ptr<const ControllerRun> run,
                                                std::vector<ControllerInput> inputs);

// Waits for the controllers one after another; with a grace period each gets
// at most that long, after which it is aborted (WARN "controller did not shut
// down within timeout, aborting") and waited for until its drain is undone.
boost::asio::awaitable<void> await_controller_shutdown(const std::vector<ControllerHandle>& handles,
                                                       std::optional<std::chrono::seconds> grace,
                                                       const EventLog& log = {});

// The notifier of `vesk.yaml` in `project_dir`: Slack when `notify.slack` is
// there; none without a project directory, a readable configuration, or the
// section.
std::shared_ptr<notify::Notifier> build_notifier(const std::optional<std::filesystem::path>& project_dir);

// Sends one notification without anyone waiting for it; a failure warns.
void fire_notify(const boost::asio::any_io_executor& executor, std::shared_ptr<notify::Notifier> notifier,
                 notify::NotifyEvent event, EventLog log = {});

// The readiness entries of the stored map (empty when reading fails: WARN).
storage::ReadinessMap restore_readiness(const storage::ReadinessStore& store, const EventLog& log = {});
// The entries of `own` assets; the others are other controllers'.
storage::ReadinessMap own_readiness(const storage::ReadinessMap& readiness, const std::vector<AssetEntry>& own);

}  // namespace vesk::runtime::serve
