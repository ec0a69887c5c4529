// Command conditions: a child process whose exit status is the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

// How one run of a condition's command is bounded.
struct CommandRun {
  // The DuckDB file the asset's connection opens: the command (a dbt test, a
  // script on the file) holds that file alone, as a sync does, for as long as
  // it is waited for. The time-out counts from the command's start, not from
  // the wait for that turn or for room to start it.
  std::optional<std::string> file_key{};
  // The condition's time-out; nullopt: none. When it passes first the result
  // is Timeout with `condition_name` and `timeout_secs`, and the process is
  // left running, neither signalled nor killed.
  std::optional<std::chrono::nanoseconds> timeout{};
  std::string condition_name{};
  std::uint64_t timeout_secs = 0;
  std::string asset{};  // named when the wait for room or the file's turn outlasts the time-out
};

// Runs `run[0]` with the rest of `run` as its arguments (no shell), an
// environment built from only the inherited host variables and the
// condition's `env`, in the current directory, in a process group of its own
// with standard input from the null device (a group that is not the
// terminal's foreground one would be stopped reading the terminal) and
// standard output and error inherited. The command is done when it exits:
// what it left running in the background does not hold the evaluation.
// Cancelling the wait (Ctrl-C, serve's stop, a dropped call) kills the
// command's whole group. The process is watched on the module-wide runtime,
// so one left running after a time-out is still reaped when it ends, also
// after the caller's runtime has shut down. Failures: SubprocessEnv, Timeout,
// or Command "failed to spawn '{program}': {os text}".
asio::awaitable<EvaluateResult<ConditionStatus>> evaluate_command(const kind::CommandCondition& condition,
                                                                  CommandRun run = {});

}  // namespace vesk::runtime::evaluate::command
