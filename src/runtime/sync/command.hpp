// One sync step as a child process: its program and arguments without a
// shell, an environment of its own, no standard input, both outputs captured,
// under its time-out.
//
// The step leads a process group of its own, and a time-out, or dropping the
// operation (a cancelled sync), kills that whole group: whatever the step
// started in the background dies with it instead of holding its output pipes
// or running on unobserved.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/duration.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"

namespace vesk::runtime::sync::command {

// The environment a step's process gets: the inherited names and the step's
// `env` (see subprocess::build_subprocess_env), then VESK_EXECUTION_ID (the
// execution id) and TRACEPARENT (a fresh build_traceparent of it), each
// replacing an entry of that name. The step's `identity` plays no part.
SyncResult<subprocess::EnvMap> step_environment(const std::string& execution_id, const kind::SyncStep& step);

// Runs `step` as the stage `stage` of execution `execution_id`, for at most
// `timeout` from the start of the process (a time-out too long to be
// represented means none). A non-zero exit, or death by a signal (exit code
// -1), is a result; errors: SubprocessEnv (the environment), Spawn ("{program}:
// {system's text}", also for a step without any argument, which never runs),
// StepTimeout (after the group was killed; the whole seconds of `timeout`),
// Io (waiting for the process or reading its output failed).
boost::asio::awaitable<SyncResult<StageResult>> execute_step(std::string execution_id, Stage stage,
                                                             kind::SyncStep step, Duration timeout);

}  // namespace vesk::runtime::sync::command
