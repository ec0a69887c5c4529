/*
 * Runs sync steps as real child processes: execute_step runs under Runtime::block_on. The tests
 * check the exit code (-1 when a signal ends the step), both outputs with invalid UTF-8 replaced,
 * RFC 3339 timestamps, and the child's exact environment. They also check that spawn and
 * environment errors come back before anything runs, and how time-outs and a dropped step kill the
 * step's processes. sh_step wraps a script in /bin/sh -c so extra parameters arrive as $1, $2.
 * Scripts write pids into files in a TestDir, and the tests read them back with pid_from and watch
 * those processes with dead and running.
 */
#include "runtime/sync/command.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runtime/sync/child_watch.hpp"
#include "runtime/ids.hpp"
#include "support/async.hpp"

namespace vesk::runtime::sync::command {
namespace {

using namespace sync::testing;
using ::testing::MatchesRegex;

// "/bin/sh -c script sh params..."
kind::SyncStep sh_step(std::string script, std::vector<std::string> params = {}, subprocess::EnvMap env = {}) {
  // The "sh" after the script becomes $0, so the first entry of params is $1.
  kind::SyncStep step = make_step({"/bin/sh", "-c", std::move(script), "sh"}, std::move(env));
  for (auto& p : params) step.args.push_back(std::move(p));
  return step;
}

// By default it runs the Run stage with a one-minute time-out and execution id "exec-1", and
// blocks until the step's awaitable finishes.
SyncResult<StageResult> run_step(rt::Runtime& rt, kind::SyncStep step, Duration timeout = duration("1m"),
                                 Stage stage = Stage::Run, std::string execution_id = "exec-1") {
  return rt.block_on(execute_step(std::move(execution_id), stage, std::move(step), timeout));
}

// UTC with an explicit +00:00 offset; fractional seconds are optional.
const char* const kRfc3339 = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?\\+00:00";

class SyncStepRun : public ::testing::Test {
 protected:
  // Each test creates a fresh runtime through make_runtime, with the arguments {2, 2}.
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
};

// ---------------------------------------------------------------- how a step ends

struct EndCase {
  std::string name;
  std::string script;
  int exit_code;
  std::string out;
  std::string err;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SyncStepEnd : public SyncStepRun, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SyncStepEnd, ExitCodeOrMinusOneForASignalWithTheOutputs) {
  const EndCase& c = GetParam();
  const kind::SyncStep step = sh_step(c.script);
  // The Pre stage is passed to show that the result echoes the given stage; args must also come
  // back unchanged.
  const auto result = run_step(*rt_, step, duration("1m"), Stage::Pre);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stage, Stage::Pre);
  EXPECT_EQ(result->exit_code, c.exit_code);
  EXPECT_EQ(result->stdout_text, c.out);
  EXPECT_EQ(result->stderr_text, c.err);
  EXPECT_EQ(result->args, step.args);
  EXPECT_THAT(result->started_at, MatchesRegex(kRfc3339));
  EXPECT_THAT(result->finished_at, MatchesRegex(kRfc3339));
}

// In Terminated and Killed, kill $$ signals the shell itself, so no exit status exists and
// exit_code is -1. Output written before the signal, such as "before", is still returned.
INSTANTIATE_TEST_SUITE_P(
    SyncStepEnd, SyncStepEnd,
    ::testing::Values(EndCase{"Success", "echo hi", 0, "hi\n", ""},
                      EndCase{"ExitThreeWithBothOutputs", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
                      EndCase{"Exit255", "exit 255", 255, "", ""},
                      EndCase{"Terminated", "echo before; kill -TERM $$", -1, "before\n", ""},
                      EndCase{"Killed", "kill -KILL $$", -1, "", ""},
                      // Invalid UTF-8 becomes U+FFFD, valid text passes unchanged.
                      EndCase{"LossyOutput", "printf 'a\\377b'; printf '\\303\\251' >&2", 0, "a\xEF\xBF\xBD" "b",
                              "\xC3\xA9"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncStepRun, TimesBracketTheProcess) {
  const auto result = run_step(*rt_, sh_step("sleep 1"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Both times carry whole seconds; a one-second step ends at least a second later.
  const auto secs = [](const std::string& t) {
    // Offsets 11, 14 and 17 pick HH, MM and SS out of "YYYY-MM-DDTHH:MM:SS".
    const int h = std::stoi(t.substr(11, 2)), m = std::stoi(t.substr(14, 2)), s = std::stoi(t.substr(17, 2));
    return (h * 60 + m) * 60 + s;
  };
  // Adding a day before the modulo keeps the difference non-negative across midnight. For example,
  // 23:59:59 to 00:00:01 gives (1 - 86399 + 86400) % 86400 = 2.
  const int spent = (secs(result->finished_at) - secs(result->started_at) + 86400) % 86400;
  EXPECT_GE(spent, 1) << result->started_at << " .. " << result->finished_at;
  // An upper bound of 30 seconds flags a step that hung rather than slept one second.
  EXPECT_LT(spent, 30);
}

TEST_F(SyncStepRun, LargeOutputsOnBothPipesArriveWhole) {
  // Standard error fills first: reading one pipe to its end before the other
  // would deadlock.
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  // 8 MiB per stream is far more than a pipe buffer holds, so the child blocks on stderr unless
  // both pipes are drained at the same time.
  const std::string n = std::to_string(kSize);
  const auto result = run_step(*rt_, sh_step("head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n +
                                             " /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->exit_code, 0);
  ASSERT_EQ(result->stdout_text.size(), kSize);
  ASSERT_EQ(result->stderr_text.size(), kSize);
  // Counting the characters checks the content, not just the length, so no chunk is lost or mixed
  // between the two streams.
  EXPECT_EQ(std::count(result->stdout_text.begin(), result->stdout_text.end(), 'o'), static_cast<long>(kSize));
  EXPECT_EQ(std::count(result->stderr_text.begin(), result->stderr_text.end(), 'e'), static_cast<long>(kSize));
}

TEST_F(SyncStepRun, StandardInputIsTheNullDevice) {
  // With the host's own input a reading step would wait for a terminal.
  const auto result = run_step(*rt_, sh_step("readlink /proc/$$/fd/0; cat; echo end"), duration("30s"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stdout_text, "/dev/null\nend\n");
}

TEST_F(SyncStepRun, RunsInTheCallersWorkingDirectory) {
  const auto result = run_step(*rt_, sh_step("pwd -P"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // fs::canonical resolves symlinks as pwd -P does, so both sides are physical paths.
  EXPECT_EQ(result->stdout_text, fs::canonical(fs::current_path()).string() + "\n");
}

TEST_F(SyncStepRun, NoShellBetweenTheStepAndItsProgram) {
  // Arguments reach the program as they are: no splitting, no expansion.
  const auto result = run_step(*rt_, make_step({"/bin/echo", "a  b", "$HOME", "*", "'q'"}));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stdout_text, "a  b $HOME * 'q'\n");
}

// ---------------------------------------------------------------- the environment

std::map<std::string, std::string> parse_env0(const std::string& text) {
  // Parses env -0 output: entries end at NUL and split at the first '=', so a value containing '='
  // stays whole. A trailing NUL just ends the loop, and emplace keeps the first of any duplicate
  // names.
  std::map<std::string, std::string> env;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const std::size_t eq = entry.find('=');
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  return env;
}

TEST_F(SyncStepRun, ChildSeesExactlyTheInheritedNamesTheStepEnvAndTheTraceVariables) {
  const char* host_tz = ::getenv("TZ");
  // The host TZ is saved so it can be put back after the test overrides it.
  const std::optional<std::string> saved_tz = host_tz ? std::optional<std::string>(host_tz) : std::nullopt;
  ::setenv("VESK_SYNC_TEST_HOST_ONLY", "host-secret", 1);
  ::setenv("TZ", "UTC", 1);  // inherited, then replaced by the step's own
  // A fresh UUID, so the TRACEPARENT check can tie the trace id to this execution.
  const std::string id = generate_uuid();
  // The step tries to set VESK_EXECUTION_ID and TRACEPARENT itself; expected shows that the
  // runtime's own values replace them.
  kind::SyncStep step = make_step({"/usr/bin/env", "-0"}, {{"FOO", "bar baz"},
                                                            {"FROM_HOST", "${VESK_SYNC_TEST_HOST_ONLY}"},
                                                            {"TZ", "Europe/Paris"},
                                                            {"VESK_EXECUTION_ID", "chosen-by-user"},
                                                            {"TRACEPARENT", "chosen-by-user"}});
  // The identity must not show up in the child's environment.
  step.identity = "ignored-identity";
  const auto result = run_step(*rt_, step, duration("1m"), Stage::Run, id);
  ::unsetenv("VESK_SYNC_TEST_HOST_ONLY");
  // The host is restored before the first ASSERT, since a failing ASSERT returns early and would
  // leave TZ changed.
  if (saved_tz)
    ::setenv("TZ", saved_tz->c_str(), 1);
  else
    ::unsetenv("TZ");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto seen = parse_env0(result->stdout_text);

  // FROM_HOST resolves from a host-only variable that the child does not inherit, and the step's
  // TZ replaces the inherited UTC.
  std::map<std::string, std::string> expected{{"FOO", "bar baz"},
                                              {"FROM_HOST", "host-secret"},
                                              {"TZ", "Europe/Paris"},
                                              {"VESK_EXECUTION_ID", id}};
  for (std::string_view name : subprocess::kInheritedNames) {
    // TZ is skipped here because the step's own value, already in expected, wins.
    if (name == "TZ") continue;
    if (const char* value = ::getenv(std::string(name).c_str())) expected.emplace(name, value);
  }
  ASSERT_TRUE(seen.contains("TRACEPARENT"));
  // TRACEPARENT must be "00-", then the execution id without dashes, then 16 hex digits, then
  // "-01". Its random middle part is why it is matched and then erased before the exact
  // comparison.
  std::string trace = id;
  std::erase(trace, '-');
  EXPECT_THAT(seen["TRACEPARENT"], MatchesRegex("00-" + trace + "-[0-9a-f]{16}-01"));
  seen.erase("TRACEPARENT");
  EXPECT_EQ(seen, expected);
}

struct EnvErrorCase {
  std::string name;
  subprocess::EnvMap env;
  std::string text;
};
void PrintTo(const EnvErrorCase& c, std::ostream* os) { *os << c.name; }

class SyncStepEnvError : public SyncStepRun, public ::testing::WithParamInterface<EnvErrorCase> {};

TEST_P(SyncStepEnvError, RefusedBeforeAnythingRuns) {
  TestDir dir;
  const fs::path marker = dir / "ran";
  // The script would create the marker file; its absence proves environment errors stop the step
  // before any spawn.
  const auto result = run_step(*rt_, sh_step("touch \"$1\"", {marker.string()}, GetParam().env));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SyncError::Kind::SubprocessEnv);
  EXPECT_EQ(result.error().display(), GetParam().text);
  EXPECT_FALSE(fs::exists(marker));
}

// Each text is the step-level prefix "subprocess env resolution error: " followed by the
// SubprocessEnvError display text.
INSTANTIATE_TEST_SUITE_P(
    SyncStepEnvError, SyncStepEnvError,
    ::testing::Values(
        EnvErrorCase{"UndefinedReference",
                     {{"TOKEN", "${VESK_SYNC_TEST_SURELY_UNSET}"}},
                     "subprocess env resolution error: undefined environment variable 'VESK_SYNC_TEST_SURELY_UNSET' "
                     "referenced in ${...} template"},
        EnvErrorCase{"BadName",
                     {{"1BAD", "x"}},
                     "subprocess env resolution error: invalid environment variable name '1BAD': must match "
                     "[A-Za-z_][A-Za-z0-9_]*"},
        EnvErrorCase{"NulInValue",
                     {{"HAS_NUL", std::string("a\0b", 3)}},
                     "subprocess env resolution error: environment variable 'HAS_NUL' has a value containing a NUL "
                     "byte"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncStepRun, StepEnvPathFindsTheProgram) {
  TestDir dir;
  const fs::path tool = dir / "vesk-sync-test-tool";
  // The temporary ofstream closes at the end of this statement, so the script is fully written
  // before its mode changes and it runs.
  std::ofstream(tool) << "#!/bin/sh\necho tool ran\n";
  fs::permissions(tool, fs::perms::owner_all);
  // (dir / "") ends in a separator. ${PATH} expands from the host, so the step's PATH puts dir
  // first, and the program is found through the step's PATH.
  const kind::SyncStep step = make_step({"vesk-sync-test-tool"}, {{"PATH", (dir / "").string() + ":${PATH}"}});
  const auto result = run_step(*rt_, step);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stdout_text, "tool ran\n");
}

// ---------------------------------------------------------------- failures to start

TEST_F(SyncStepRun, MissingProgramIsASpawnErrorNamingIt) {
  // A bare name is searched on PATH. The error names the program and adds the OS message with its
  // errno.
  const auto result = run_step(*rt_, make_step({"vesk-sync-no-such-program", "x"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "failed to spawn process: vesk-sync-no-such-program: No such file or directory (os error 2)");
}

TEST_F(SyncStepRun, ProgramThatMayNotRunIsASpawnError) {
  TestDir dir;
  const fs::path file = dir / "not-executable";
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The file exists but has no execute bit, so spawning fails with EACCES (13) instead of running
  // it.
  const auto result = run_step(*rt_, make_step({file.string()}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "failed to spawn process: " + file.string() + ": Permission denied (os error 13)");
}

TEST_F(SyncStepRun, ArgumentWithANulByteIsRefusedNotCut) {
  // A C argument string would end at the NUL, silently cutting it to "a". The step is refused
  // instead, counting the program as argument 0.
  const auto result = run_step(*rt_, make_step({"/bin/echo", std::string("a\0b", 3)}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "failed to spawn process: /bin/echo: argument 1 contains a NUL byte");
}

TEST_F(SyncStepRun, StepWithoutArgumentsNeverRuns) {
  // The stage appears in lower case ('post') in the message.
  const auto result = run_step(*rt_, make_step({}), duration("1m"), Stage::Post);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SyncError::Kind::Spawn);
  EXPECT_EQ(result.error().display(), "failed to spawn process: sync step 'post' has no program to run");
}

// ---------------------------------------------------------------- time-outs and the process group

TEST_F(SyncStepRun, TimeOutKillsTheWholeGroupAndReturnsPromptly) {
  TestDir dir;
  const fs::path leader_file = dir / "leader", grandchild_file = dir / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  // The shell writes its background sleep's pid to $2 and its own pid to $1, then sleeps. A 1500ms
  // time-out is reported as 1 whole second.
  const auto result = run_step(*rt_,
                               sh_step("sleep 100 & echo $! > \"$2\"; echo $$ > \"$1\"; sleep 100",
                                       {leader_file.string(), grandchild_file.string()}),
                               duration("1500ms"));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SyncError::step_timeout("run", 1));
  EXPECT_EQ(result.error().display(), "sync step 'run' timed out after 1s");
  // The generous bound only catches a run that waits for the 100-second sleeps.
  EXPECT_LT(waited, 20s) << "the step outlived its time-out by far";
  const pid_t leader = pid_from(leader_file), grandchild = pid_from(grandchild_file);
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  // dead also counts a zombie as ended, since an orphaned grandchild may never be reaped.
  EXPECT_TRUE(eventually([&] { return dead(leader); })) << "the step's own process lives on";
  EXPECT_TRUE(eventually([&] { return dead(grandchild); })) << "its background child lives on";
}

TEST_F(SyncStepRun, ABackgroundChildHoldingThePipesDoesNotHoldTheStep) {
  // The step's process exits at once, leaving a child in the background that
  // holds its output pipes: the step is over at the exit, well within its
  // time-out, with the output printed up to then, and the child lives on.
  TestDir dir;
  const fs::path grandchild_file = dir / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  // The shell exits at once while sleep still holds the inherited stdout and stderr. The step ends
  // at the shell's exit, not when the pipes close, and the output written before the exit is kept.
  const auto result = run_step(
      *rt_, sh_step("sleep 100 & echo $! > \"$1\"; echo started; echo warn >&2; exit 0", {grandchild_file.string()}),
      duration("1s"), Stage::Pre);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->stdout_text, "started\n");
  EXPECT_EQ(result->stderr_text, "warn\n");
  // Finishing under 900ms, within the 1s time-out, shows the step did not wait for the grandchild
  // or for its own time-out.
  EXPECT_LT(waited, 900ms);
  const pid_t grandchild = pid_from(grandchild_file);
  ASSERT_GT(grandchild, 0);
  // A normal exit must not kill the group, unlike a time-out.
  EXPECT_TRUE(running(grandchild)) << "what the step left running was killed";
  ::kill(grandchild, SIGKILL);
}

TEST_F(SyncStepRun, BackgroundChildWithoutThePipesDoesNotHoldTheStep) {
  // A step may leave work behind on purpose: once its output is closed and
  // its process has ended, the step is over, and nothing is killed.
  TestDir dir;
  const fs::path grandchild_file = dir / "grandchild";
  // The grandchild's output goes to /dev/null, so the pipes close when the shell exits.
  const auto result = run_step(
      *rt_, sh_step("sleep 3 >/dev/null 2>&1 & echo $! > \"$1\"; echo done", {grandchild_file.string()}),
      duration("1m"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stdout_text, "done\n");
  const pid_t grandchild = pid_from(grandchild_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(running(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST_F(SyncStepRun, DroppingTheStepKillsItsGroup) {
  TestDir dir;
  const fs::path leader_file = dir / "leader", grandchild_file = dir / "grandchild";
  // The caller gives up long before the step's own time-out.
  const auto outcome = rt_->block_on(rt::with_timeout(
      execute_step("exec-1", Stage::Run,
                   sh_step("sleep 100 & echo $! > \"$2\"; echo $$ > \"$1\"; wait",
                           {leader_file.string(), grandchild_file.string()}),
                   duration("1h")),
      700ms));
  // The caller's 700ms limit expired first, so no result is produced.
  EXPECT_FALSE(outcome.has_value());
  const pid_t leader = pid_from(leader_file), grandchild = pid_from(grandchild_file);
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return dead(leader); })) << "the dropped step's process lives on";
  EXPECT_TRUE(eventually([&] { return dead(grandchild); })) << "its background child lives on";
}

TEST_F(SyncStepRun, TimeOutTooLongToRepresentMeansNone) {
  // 500 million years does not fit in the time-out's representation, so the step runs with no
  // limit and ends normally.
  const auto result = run_step(*rt_, sh_step("echo ok"), *Duration::parse("500000000years"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stdout_text, "ok\n");
}

}  // namespace
}  // namespace vesk::runtime::sync::command
