#include "runtime/sync/command.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/ids.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace vesk::runtime::sync::command {

namespace asio = boost::asio;

namespace {

SyncError spawn_failure(const std::string& program, const process::ProcessError& error) {
  using Kind = process::ProcessError::Kind;
  switch (error.kind) {
    case Kind::InvalidInput:
    case Kind::NotFound:
    case Kind::Spawn: return SyncError::spawn(fmt::format("{}: {}", program, error.display()));
    case Kind::Wait:
    case Kind::TimedOut:
    case Kind::Cancelled: break;
  }
  return SyncError::io(error);
}

}  // namespace

SyncResult<subprocess::EnvMap> step_environment(const std::string& execution_id, const kind::SyncStep& step) {
  VESK_TRY(subprocess::EnvMap env, subprocess::build_subprocess_env(std::nullopt, step.env), SyncError::subprocess_env);
  env.insert_or_assign("VESK_EXECUTION_ID", execution_id);
  env.insert_or_assign("TRACEPARENT", build_traceparent(execution_id));
  return env;
}

boost::asio::awaitable<SyncResult<std::optional<StageResult>>> execute_step_unless_stopped(
    std::string execution_id, Stage stage, kind::SyncStep step, Duration timeout, std::string asset_name,
    std::optional<rt::Stop> stop) {
  const SystemTime started = now_utc();
  VESK_CO_TRY(subprocess::EnvMap env, step_environment(execution_id, step));
  // A validated Sync never has an empty command line, but a compiled asset
  // written by hand can: there is nothing to run.
  if (step.args.empty())
    co_return std::unexpected(SyncError::spawn(fmt::format("sync step '{}' has no program to run", stage)));

  process::Command cmd{
      .program = step.args.front(),
      .args = std::vector<std::string>(step.args.begin() + 1, step.args.end()),
      .env = process::env_entries(env),
      .cwd = std::nullopt,
      .stdin_mode = process::Stdio::Null,
      .stdout_mode = process::Stdio::Pipe,
      .stderr_mode = process::Stdio::Pipe,
      .new_process_group = true,
      .on_abandon = process::OnAbandon::Kill,
  };
  const auto failed = [&](const process::ProcessError& e) {
    if (e.kind == process::ProcessError::Kind::TimedOut)
      return SyncError::step_timeout(std::string(stage_text(stage)), timeout.secs());
    return spawn_failure(step.args.front(), e);
  };
  // Watched on the module-wide runtime: once the step has exited, what it
  // left running may hold its output pipes, and they are read on (and
  // thrown away) after this call and its runtime are gone.
  asio::any_io_executor watcher = co_await asio::this_coro::executor;
  if (auto shared = rt::shared_runtime()) watcher = (*shared)->executor();
  // Nothing starts once the stop has come, also when the room came with it:
  // the start looks at the stop right before it spawns, with no wait between.
  auto starting = process::start(std::move(cmd), watcher,
                                 process::RoomWaiter{std::move(asset_name), timeout.to_nanoseconds()},
                                 stop ? &stop->flag() : nullptr);
  std::optional<process::ProcessResult<process::Child>> spawned;
  if (stop) {
    spawned = co_await rt::until_stopped(std::move(starting), *stop);
    if (!spawned) co_return std::nullopt;
  } else {
    spawned.emplace(co_await std::move(starting));
  }
  if (!*spawned && stop && stop->requested()) co_return std::nullopt;
  VESK_CO_TRY(auto child, std::move(*spawned), failed);
  VESK_CO_TRY(auto done, co_await child.wait(timeout.to_nanoseconds()), failed);
  const SystemTime finished = now_utc();
  co_return StageResult::from_output(stage, std::move(step.args), done.status, std::move(done.out),
                                     std::move(done.err), started, finished);
}

boost::asio::awaitable<SyncResult<StageResult>> execute_step(std::string execution_id, Stage stage,
                                                             kind::SyncStep step, Duration timeout,
                                                             std::string asset_name) {
  VESK_CO_TRY(std::optional<StageResult> result,
              co_await execute_step_unless_stopped(std::move(execution_id), stage, std::move(step), timeout,
                                                   std::move(asset_name), std::nullopt));
  // Without a stop a step is never called off.
  co_return std::move(*result);
}

}  // namespace vesk::runtime::sync::command
