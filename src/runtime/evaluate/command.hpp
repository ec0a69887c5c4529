// Command conditions: a child process whose exit status is the answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/kind/condition.hpp"
#include "support/process.hpp"

namespace vesk::runtime::evaluate::command {

namespace asio = boost::asio;

// The status of an ended process: Ready on exit code 0, else Drifted
// "'{program}' exited with code {code}" ("signal" when a signal ended it).
ConditionStatus status_from_exit(const std::string& program, const process::ExitStatus& status);

// Runs `run[0]` with the rest of `run` as its arguments (no shell), an
// environment built from only the inherited host variables and the
// condition's `env`, standard streams inherited, in the current directory.
// A wait that is abandoned (the caller's time-out) leaves the process
// running; it is watched on the module-wide runtime, so it is still reaped
// when it ends, also after the caller's runtime has shut down. Failures: SubprocessEnv, or
// Command "failed to spawn '{program}': {os text}".
asio::awaitable<EvaluateResult<ConditionStatus>> evaluate_command(kind::CommandCondition condition);

}  // namespace vesk::runtime::evaluate::command
