// One sync step as a child process: its program and arguments without a
// shell, an environment of its own, no standard input, both outputs captured,
// under its time-out.
//
// The step is done when its process exits: its output is what the pipes
// deliver until then and within a moment after, and whatever it left running
// in the background is neither waited for nor killed (its output is read on
// and thrown away). The step leads a process group of its own; a time-out
// (which bounds the step's own exit), or dropping the operation (a cancelled
// sync), kills that whole group.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/duration.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "support/stop.hpp"

namespace vesk::runtime::sync::command {

// The environment a step's process gets: the inherited names and the step's
// `env` (see subprocess::build_subprocess_env), then VESK_EXECUTION_ID (the
// execution id) and TRACEPARENT (a fresh build_traceparent of it), each
// replacing an entry of that name. The step's `identity` plays no part.
SyncResult<subprocess::EnvMap> step_environment(const std::string& execution_id, const kind::SyncStep& step);

// Runs `step` as the stage `stage` of execution `execution_id`; its process
// must exit within `timeout` from its start (a time-out too long to be
// represented means none). A non-zero exit, or death by a signal (exit code
// -1), is a result; errors: SubprocessEnv (the environment), Spawn ("{program}:
// {system's text}", also for a step without any argument, which never runs),
// StepTimeout (after the group was killed; the whole seconds of `timeout`),
// Io (waiting for the process or reading its output failed). The wait for
// room to start the step is not part of its `timeout`; one longer than it
// is logged for `asset_name` (see process::RoomWaiter).
boost::asio::awaitable<SyncResult<StageResult>> execute_step(std::string execution_id, Stage stage,
                                                             kind::SyncStep step, Duration timeout,
                                                             std::string asset_name = {});

// The same for a step that may still be called off before it starts (the
// first step of a sync that a stop may end): once `stop` is requested, the
// wait for room to start it ends and it does not start; the result is then
// none, and nothing ran. Without a stop it is execute_step.
boost::asio::awaitable<SyncResult<std::optional<StageResult>>> execute_step_unless_stopped(
    std::string execution_id, Stage stage, kind::SyncStep step, Duration timeout, std::string asset_name,
    std::optional<rt::Stop> stop);

}  // namespace vesk::runtime::sync::command
