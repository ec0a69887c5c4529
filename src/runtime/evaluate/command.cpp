#include "runtime/evaluate/command.hpp"

#include <fmt/format.h>

#include "runtime/subprocess.hpp"
#include "support/async.hpp"
#include "support/result.hpp"

namespace vesk::runtime::evaluate::command {

ConditionStatus status_from_exit(const std::string& program, const process::ExitStatus& status) {
  if (status.success()) return ConditionStatus::ready();
  const std::string code = status.kind == process::ExitStatus::Kind::Exited ? std::to_string(status.value) : "signal";
  return ConditionStatus::drifted(fmt::format("'{}' exited with code {}", program, code));
}

asio::awaitable<EvaluateResult<ConditionStatus>> evaluate_command(kind::CommandCondition condition) {
  if (condition.run.empty())
    co_return std::unexpected(EvaluateError::command("failed to spawn '': the command is empty"));
  const std::string program = condition.run.front();
  VESK_CO_TRY(auto env, subprocess::build_subprocess_env(std::nullopt, condition.env), EvaluateError::subprocess_env);
  process::Command cmd{
      .program = program,
      .args = std::vector<std::string>(condition.run.begin() + 1, condition.run.end()),
      .env = process::env_entries(env),
      .stdin_mode = process::Stdio::Inherit,
      .stdout_mode = process::Stdio::Inherit,
      .stderr_mode = process::Stdio::Inherit,
      .on_abandon = process::OnAbandon::KeepRunning,
  };
  // The child is watched on the module-wide runtime, which lives as long as
  // this process: a command abandoned on a time-out keeps running after the
  // caller's own runtime is gone (evaluate_all shuts its runtime down when it
  // returns), and is still reaped when it ends.
  asio::any_io_executor watcher = co_await asio::this_coro::executor;
  if (auto shared = rt::shared_runtime()) watcher = (*shared)->executor();
  const auto spawn_failed = [&program](const process::ProcessError& e) {
    return EvaluateError::command(fmt::format("failed to spawn '{}': {}", program, e.display()));
  };
  VESK_CO_TRY(auto child, process::spawn(cmd, watcher), spawn_failed);
  VESK_CO_TRY(const auto out, co_await child.wait(), spawn_failed);
  co_return status_from_exit(program, out.status);
}

}  // namespace vesk::runtime::evaluate::command
