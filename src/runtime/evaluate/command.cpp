#include "runtime/evaluate/command.hpp"

#include <fmt/format.h>

#include "runtime/kind/connection/file_gate.hpp"
#include "runtime/subprocess.hpp"
#include "support/async.hpp"
#include "support/result.hpp"

namespace vesk::runtime::evaluate::command {

ConditionStatus status_from_exit(const std::string& program, const process::ExitStatus& status) {
  if (status.success()) return ConditionStatus::ready();
  const std::string code = status.kind == process::ExitStatus::Kind::Exited ? std::to_string(status.value) : "signal";
  return ConditionStatus::drifted(fmt::format("'{}' exited with code {}", program, code));
}

asio::awaitable<EvaluateResult<ConditionStatus>> evaluate_command(const kind::CommandCondition& condition,
                                                                  CommandRun run) {
  const auto timed_out = [&] { return EvaluateError::timeout(run.condition_name, run.timeout_secs); };

  if (condition.run.empty())
    co_return std::unexpected(EvaluateError::command("failed to spawn '': the command is empty"));
  const std::string program = condition.run.front();
  VESK_CO_TRY(auto env, subprocess::build_subprocess_env(std::nullopt, condition.env), EvaluateError::subprocess_env);

  // The waits for the file's turn and for room to start the child are this
  // process's own queueing, not the command's run: the time-out counts from
  // the start. A cancelled call ends them; one longer than the time-out is
  // logged.
  kind::connection::KeyedGate::Permit turn;
  if (run.file_key) {
    std::optional<kind::connection::GateWaiter> in_line;
    if (run.timeout) in_line = kind::connection::GateWaiter{run.asset, *run.timeout};
    turn = co_await kind::connection::file_gate().acquire(*run.file_key, kind::connection::Access::Write,
                                                          std::move(in_line));
  }

  process::Command cmd{
      .program = program,
      .args = std::vector<std::string>(condition.run.begin() + 1, condition.run.end()),
      .env = process::env_entries(env),
      .stdin_mode = process::Stdio::Null,
      .stdout_mode = process::Stdio::Inherit,
      .stderr_mode = process::Stdio::Inherit,
      .new_process_group = true,
      .on_abandon = process::OnAbandon::Kill,
      .on_time_out = process::OnAbandon::KeepRunning,
  };
  // The child is watched on the module-wide runtime, which lives as long as
  // this process: a command left running after its time-out outlives the
  // caller's own runtime (evaluate_all shuts its runtime down when it
  // returns), and is still reaped when it ends.
  asio::any_io_executor watcher = co_await asio::this_coro::executor;
  if (auto shared = rt::shared_runtime()) watcher = (*shared)->executor();
  const auto spawn_failed = [&program](const process::ProcessError& e) {
    return EvaluateError::command(fmt::format("failed to spawn '{}': {}", program, e.display()));
  };
  const auto patience = run.timeout.value_or(rt::kNeverFires);
  VESK_CO_TRY(auto child, co_await process::start(std::move(cmd), watcher, process::RoomWaiter{run.asset, patience}),
              spawn_failed);
  auto out = co_await child.wait(run.timeout);
  if (!out && out.error().kind == process::ProcessError::Kind::TimedOut) co_return std::unexpected(timed_out());
  if (!out) co_return std::unexpected(spawn_failed(out.error()));
  co_return status_from_exit(program, out->status);
}

}  // namespace vesk::runtime::evaluate::command
