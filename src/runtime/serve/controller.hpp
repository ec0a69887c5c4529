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

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/duration.hpp"
#include "runtime/notify/notify.hpp"
#include "runtime/serve/controller_handle.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/controller_io.hpp"
#include "runtime/serve/evaluation_places.hpp"
#include "runtime/serve/event_log.hpp"
#include "runtime/serve/reconciler.hpp"
#include "runtime/serve/shared_log_store.hpp"
#include "runtime/serve/shutdown_signal.hpp"
#include "runtime/serve/step_gather.hpp"
#include "runtime/storage/build.hpp"
#include "support/shared_path.hpp"

namespace vesk::runtime::serve {

inline constexpr std::string_view kControllerTarget = "vesk_core::runtime::serve::controller";

// The lock, suspended and readiness stores every controller of a run shares.
using BackendStores = storage::StateStores;

struct ControllerSettings {
  Limits limits;                 // `maxEvaluateConcurrency`, `maxSyncConcurrency`
  LockSettings lock;             // `lockTtlSeconds`, `lockRetryIntervalSeconds`, `lockRetryMaxAttempts`
  Duration default_timeout = Duration::from_secs(3600);
  SharedPath state_dir;  // serve's state directory: the condition cache and the lock rows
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

}  // namespace vesk::runtime::serve
