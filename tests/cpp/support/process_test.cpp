#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/subprocess.hpp"
#include "support/async.hpp"
#include "support/log.hpp"
#include "support/test_dir.hpp"
#include "support/test_sinks.hpp"

extern char** environ;

namespace vesk::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = ProcessError::Kind;
using ::testing::HasSubstr;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

// --- helpers ---

// A runtime; its children are `children` when given, else the process's own.
std::unique_ptr<rt::Runtime> make_runtime(unsigned workers = 2, Children* children = nullptr) {
  auto made = rt::Runtime::create({.workers = workers, .blocking_threads = 2, .children = children});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

Command sh(std::string script, std::vector<std::string> params = {}) {
  Command cmd{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  for (auto& p : params) cmd.args.push_back(std::move(p));
  return cmd;
}

ProcessResult<Output> run_on(rt::Runtime& rt, Command cmd, std::optional<std::chrono::nanoseconds> timeout = 60s) {
  return rt.block_on(run(std::move(cmd), timeout));
}

// `text` as the whole of `path`, with exactly the permissions `perms`.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  write_bytes(path, text);
  fs::permissions(path, perms);
}

// The state letter of /proc/<pid>/stat ('S', 'R', 'Z', ...), nullopt when the
// process is gone (reaped).
std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  return vesk::testing::eventually(pred, limit);
}

bool gone(pid_t pid) { return !proc_state(pid).has_value(); }
// A grandchild is reaped by whoever adopts it, which may not reap at all in a
// container; dead is enough there.
bool dead(pid_t pid) {
  const auto state = proc_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// --- exit status decoding ---

struct StatusCase {
  std::string name;
  int raw;
  ExitStatus expected;
  int exit_code;
  std::string display;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class WaitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(WaitStatus, DecodesCodeOrSignal) {
  const auto& c = GetParam();
  const ExitStatus status = ExitStatus::from_wait_status(c.raw);
  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(status.exit_code(), c.exit_code);
  EXPECT_EQ(status.success(), c.raw == 0);
  EXPECT_EQ(status.display(), c.display);
  EXPECT_EQ(status.code().has_value(), c.expected.kind == ExitStatus::Kind::Exited);
  EXPECT_EQ(status.signal().has_value(), c.expected.kind == ExitStatus::Kind::Signaled);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitStatus,
    ::testing::Values(
        StatusCase{"zero", W_EXITCODE(0, 0), {ExitStatus::Kind::Exited, 0, false}, 0, "exit status: 0"},
        StatusCase{"three", W_EXITCODE(3, 0), {ExitStatus::Kind::Exited, 3, false}, 3, "exit status: 3"},
        StatusCase{"max", W_EXITCODE(255, 0), {ExitStatus::Kind::Exited, 255, false}, 255, "exit status: 255"},
        StatusCase{"kill", SIGKILL, {ExitStatus::Kind::Signaled, SIGKILL, false}, -1, "signal: 9 (SIGKILL)"},
        StatusCase{"term", SIGTERM, {ExitStatus::Kind::Signaled, SIGTERM, false}, -1, "signal: 15 (SIGTERM)"},
        StatusCase{"abort_core", SIGABRT | WCOREFLAG, {ExitStatus::Kind::Signaled, SIGABRT, true}, -1,
                   "signal: 6 (SIGABRT) (core dumped)"}),
    [](const auto& info) { return info.param.name; });

// --- running children, with the exit watched through a pidfd and by polling ---

class Watched : public ::testing::TestWithParam<bool> {
 protected:
  Children children_{{.pidfd = GetParam()}};
  std::unique_ptr<rt::Runtime> rt_ = make_runtime(2, &children_);
};

INSTANTIATE_TEST_SUITE_P(Exit, Watched, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "pidfd" : "polling"; });

TEST_P(Watched, ReportsExitCodes) {
  for (int code : {0, 1, 3, 255}) {
    const auto out = run_on(*rt_, sh("exit " + std::to_string(code)));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->status, (ExitStatus{ExitStatus::Kind::Exited, code, false}));
  }
}

TEST_P(Watched, DecodesDeathBySignal) {
  for (int sig : {SIGKILL, SIGTERM}) {
    const auto out = run_on(*rt_, sh("kill -" + std::to_string(sig) + " $$"));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->status.signal(), sig);
    EXPECT_EQ(out->status.exit_code(), -1);
  }
}

TEST_P(Watched, CapturesStdoutAndStderrApartByteForByte) {
  const auto out = run_on(*rt_, sh(R"(printf 'out\000\377'; printf 'err\n' >&2; printf more)"));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->out, "out\0\xffmore"s);
  EXPECT_EQ(out->err, "err\n");
  EXPECT_TRUE(out->status.success());
}

TEST_P(Watched, ReadsMegabytesOnBothPipesWithoutDeadlock) {
  // Standard error fills first: a reader that finished standard output before
  // looking at standard error would wait forever.
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  const auto out = run_on(*rt_, sh("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' e >&2; head -c " +
                                   std::to_string(kSize) + " /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->err.size(), kSize);
  ASSERT_EQ(out->out.size(), kSize);
  EXPECT_EQ(std::count(out->err.begin(), out->err.end(), 'e'), static_cast<long>(kSize));
  EXPECT_EQ(std::count(out->out.begin(), out->out.end(), 'o'), static_cast<long>(kSize));
}

TEST_P(Watched, TimedOutChildKeepsRunningIsDrainedAndReaped) {
  TestDir dir;
  const fs::path marker = dir / "finished";
  // After the caller gave up the child writes far more than a pipe holds: if
  // nobody read the pipes it would block forever, and if they were closed the
  // writes would fail; either way it would never reach the marker.
  Command cmd = sh("sleep 1; head -c 4194304 /dev/zero && head -c 4194304 /dev/zero >&2 && echo > \"$1\"",
                   {marker.string()});
  const auto started = std::chrono::steady_clock::now();
  const auto [pid, out] = rt_->block_on([&]() -> asio::awaitable<std::pair<pid_t, ProcessResult<Output>>> {
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return std::pair{-1, ProcessResult<Output>(std::unexpected(child.error()))};
    auto result = co_await child->wait(100ms);
    co_return std::pair{child->pid(), std::move(result)};
  }());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::TimedOut);
  EXPECT_LT(waited, 900ms) << "the wait outlasted its time-out by far";
  EXPECT_THAT(proc_state(pid), ::testing::Optional(::testing::Ne('Z')));  // still running
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << "the abandoned child never finished";
  EXPECT_TRUE(eventually([&] { return gone(pid); })) << "the abandoned child was not reaped";
}

TEST_P(Watched, KillOnTimeOutStopsAndReapsTheChild) {
  Command cmd = sh("exec sleep 30");
  cmd.on_abandon = OnAbandon::Kill;
  const auto [pid, out] = rt_->block_on([&]() -> asio::awaitable<std::pair<pid_t, ProcessResult<Output>>> {
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return std::pair{-1, ProcessResult<Output>(std::unexpected(child.error()))};
    auto result = co_await child->wait(50ms);
    co_return std::pair{child->pid(), std::move(result)};
  }());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::TimedOut);
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s));
}

TEST_P(Watched, TheExitEndsTheWaitNotWhatTheChildLeftBehind) {
  // The child prints a lot, starts a background process that holds both of
  // its pipes, and exits. The wait ends with the exit (its time-out bounds
  // only that), the output up to then is whole, and the leftover is neither
  // killed nor cut off: it writes far more than a pipe holds and still gets
  // to its marker.
  TestDir dir;
  const fs::path marker = dir / "leftover-finished";
  Command cmd = sh("head -c 3000000 /dev/zero | tr '\\0' o; "
                   "(sleep 2; head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; echo > \"$1\") & "
                   "echo started",
                   {marker.string()});
  cmd.new_process_group = true;
  cmd.on_abandon = OnAbandon::Kill;
  const auto started = std::chrono::steady_clock::now();
  const auto out = run_on(*rt_, cmd, 1s);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(out->status.success());
  ASSERT_EQ(out->out.size(), 3000000u + 8u);
  EXPECT_EQ(std::count(out->out.begin(), out->out.end(), 'o'), 3000000);
  EXPECT_TRUE(out->out.ends_with("started\n"));
  EXPECT_EQ(out->err, "");
  EXPECT_LT(waited, 900ms);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }, 20s)) << "what the child left behind was stopped";
}

TEST_P(Watched, OutputClosedBeforeTheExitStillWaitsForTheExit) {
  // Closing the pipes is not the end: the exit is, under the time-out.
  const auto started = std::chrono::steady_clock::now();
  const auto out = run_on(*rt_, sh("echo early; exec >&- 2>&-; sleep 0.5; exit 3"), 10s);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->out, "early\n");
  EXPECT_EQ(out->status.exit_code(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  const auto timed_out = run_on(*rt_, sh("exec >&- 2>&-; exec sleep 30"), 200ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, Kind::TimedOut);
}

// --- environment, directory, program lookup ---

class Spawner : public ::testing::Test {
 protected:
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
};

TEST_F(Spawner, ChildSeesExactlyTheGivenEnvironment) {
  const std::vector<std::string> given = {"A=1", "B=two words", "EMPTY=", "EQ=a=b", "NL=line1\nline2"};
  Command cmd{.program = "/usr/bin/env", .args = {"-0"}, .env = given};
  const auto out = run_on(*rt_, cmd);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  auto seen = split(out->out, '\0');
  std::sort(seen.begin(), seen.end());
  auto expected = given;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  cmd.env = std::vector<std::string>{};
  const auto none = run_on(*rt_, cmd);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none->out, "");
}

TEST_F(Spawner, BuiltEnvironmentReachesTheChildUnchanged) {
  using runtime::subprocess::EnvMap;
  const EnvMap parent = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/ada"}, {"SECRET", "s3"}};
  const auto env = runtime::subprocess::build_subprocess_env_from(parent, std::nullopt,
                                                                  EnvMap{{"TARGET", "${HOME}/out"}});
  ASSERT_TRUE(env.has_value());
  const auto out = run_on(*rt_, Command{.program = "env", .args = {"-0"}, .env = env_entries(*env)});
  ASSERT_TRUE(out.has_value()) << out.error().display();
  auto seen = split(out->out, '\0');
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"HOME=/home/ada", "PATH=/usr/bin:/bin", "TARGET=/home/ada/out"}));
}

TEST_F(Spawner, WithoutAnEnvironmentTheChildInheritsOurs) {
  const auto out = run_on(*rt_, Command{.program = "/usr/bin/env", .args = {"-0"}});
  ASSERT_TRUE(out.has_value()) << out.error().display();
  const auto seen = split(out->out, '\0');
  std::multiset<std::string> ours;
  for (char** e = environ; *e != nullptr; ++e) ours.insert(*e);
  EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()), ours);
}

TEST_F(Spawner, RunsInTheGivenWorkingDirectory) {
  TestDir dir;
  const auto out = run_on(*rt_, Command{.program = "pwd", .args = {"-P"}, .cwd = dir.path().string()});
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->out, fs::canonical(dir.path()).string() + "\n");

  // A relative program path means the file in that directory.
  write_file(dir / "tool", "#!/bin/sh\necho from-tool\n", fs::perms::owner_all);
  const auto tool = run_on(*rt_, Command{.program = "./tool", .cwd = dir.path().string()});
  ASSERT_TRUE(tool.has_value()) << tool.error().display();
  EXPECT_EQ(tool->out, "from-tool\n");
}

TEST_F(Spawner, ABadWorkingDirectoryIsASpawnFailureNotAMissingProgram) {
  TestDir dir;
  write_file(dir / "file", "", fs::perms::owner_read);
  for (const auto& [cwd, errnum] : {std::pair{(dir / "missing").string(), ENOENT}, {(dir / "file").string(), ENOTDIR}}) {
    const auto out = run_on(*rt_, Command{.program = "pwd", .cwd = cwd});
    ASSERT_FALSE(out.has_value()) << cwd;
    EXPECT_EQ(out.error().kind, Kind::Spawn) << cwd;
    EXPECT_EQ(out.error().io.code, errnum) << cwd;
  }
}

// A search-path layout: two directories with a program of one name printing
// which one it is, one where that name is not executable, one where it is a
// directory.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "a" / "vesk-probe", "#!/bin/sh\necho a\n", fs::perms::owner_all);
    write_file(dir_ / "b" / "vesk-probe", "#!/bin/sh\necho b\n", fs::perms::owner_all);
    write_file(dir_ / "noexec" / "vesk-probe", "#!/bin/sh\necho c\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir_ / "isdir" / "vesk-probe");
  }
  std::string d(const std::string& name) const { return (dir_ / name).string(); }
  TestDir dir_;
};

struct LookupCase {
  std::string name;
  std::string program;
  std::optional<std::vector<std::string>> env;  // "{a}" style placeholders are replaced by directories
  std::optional<std::string> parent_path;
  std::variant<std::string, ProcessError::Kind> expected;  // a found path ("{a}/x") or an error kind
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupTable : public Lookup, public ::testing::WithParamInterface<LookupCase> {
 protected:
  std::string fill(std::string text) const {
    for (const char* name : {"a", "b", "noexec", "isdir"}) {
      const std::string key = std::string("{") + name + "}";
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), d(name));
    }
    return text;
  }
  std::optional<std::vector<std::string>> filled_env(const LookupCase& c) const {
    if (!c.env) return std::nullopt;
    std::vector<std::string> env;
    for (const auto& e : *c.env) env.push_back(fill(e));
    return env;
  }
};

TEST_P(LookupTable, FindsTheProgramByTheRule) {
  const LookupCase& c = GetParam();
  const std::optional<std::vector<std::string>> env = filled_env(c);
  std::optional<std::string> parent;
  if (c.parent_path) parent = fill(*c.parent_path);
  const auto got = resolve_program(c.program, env, std::nullopt,
                                   parent ? std::optional<std::string_view>(*parent) : std::nullopt);
  if (const auto* path = std::get_if<std::string>(&c.expected)) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, fill(*path));
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().kind, std::get<ProcessError::Kind>(c.expected));
  }
}

// The child searches for its program itself: what it runs is the file the
// rule finds, and what it reports is the rule's failure.
TEST_P(LookupTable, SpawnRunsTheFileTheRuleFinds) {
  const LookupCase& c = GetParam();
  const std::optional<std::vector<std::string>> env = filled_env(c);
  const char* saved = ::getenv("PATH");
  const std::optional<std::string> own_path = saved ? std::optional<std::string>(saved) : std::nullopt;
  if (c.parent_path) ::setenv("PATH", fill(*c.parent_path).c_str(), 1);
  else ::unsetenv("PATH");
  auto rt = make_runtime();
  const auto got = run_on(*rt, Command{.program = c.program, .env = env, .cwd = d("b")});
  if (own_path) ::setenv("PATH", own_path->c_str(), 1);
  else ::unsetenv("PATH");
  if (const auto* path = std::get_if<std::string>(&c.expected)) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const auto direct = run_on(*rt, Command{.program = fill(*path), .env = env, .cwd = d("b")});
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
    EXPECT_EQ(got->out, direct->out);
    EXPECT_EQ(got->status.exit_code(), direct->status.exit_code());
  } else {
    ASSERT_FALSE(got.has_value()) << got->out;
    EXPECT_EQ(got.error().kind, std::get<ProcessError::Kind>(c.expected)) << got.error().display();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupTable,
    ::testing::Values(
        LookupCase{"child_path_wins_when_set", "vesk-probe", std::vector<std::string>{"PATH={a}"}, "{b}",
                   "{a}/vesk-probe"},
        LookupCase{"parent_path_when_child_env_has_none", "vesk-probe", std::vector<std::string>{"HOME=/x"}, "{b}",
                   "{b}/vesk-probe"},
        LookupCase{"parent_path_when_env_is_inherited", "vesk-probe", std::nullopt, "{a}:{b}", "{a}/vesk-probe"},
        LookupCase{"order_of_the_path", "vesk-probe", std::vector<std::string>{"PATH={b}:{a}"}, std::nullopt,
                   "{b}/vesk-probe"},
        LookupCase{"not_executable_is_skipped", "vesk-probe", std::vector<std::string>{"PATH={noexec}:{b}"},
                   std::nullopt, "{b}/vesk-probe"},
        LookupCase{"directory_is_skipped", "vesk-probe", std::vector<std::string>{"PATH={isdir}:{a}"},
                   std::nullopt, "{a}/vesk-probe"},
        LookupCase{"empty_entries_are_skipped", "vesk-probe", std::vector<std::string>{"PATH=::{a}/:"},
                   std::nullopt, "{a}/vesk-probe"},
        LookupCase{"only_not_executable", "vesk-probe", std::vector<std::string>{"PATH={noexec}"}, "{a}",
                   ProcessError::Kind::Spawn},
        LookupCase{"empty_child_path_finds_nothing", "vesk-probe", std::vector<std::string>{"PATH="}, "{a}",
                   ProcessError::Kind::NotFound},
        LookupCase{"missing", "vesk-no-such-program", std::nullopt, "{a}:{b}", ProcessError::Kind::NotFound},
        LookupCase{"empty_program", "", std::nullopt, "{a}", ProcessError::Kind::NotFound},
        LookupCase{"slash_is_taken_as_given", "./vesk-probe", std::vector<std::string>{"PATH={a}"}, "{b}",
                   "./vesk-probe"},
        LookupCase{"no_path_anywhere_uses_the_system_default", "sh", std::vector<std::string>{}, std::nullopt,
                   "/bin/sh"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Lookup, SpawnFollowsTheChildPathAndReportsAMissingProgram) {
  auto rt = make_runtime();
  for (const char* which : {"a", "b"}) {
    const auto out = run_on(*rt, Command{.program = "vesk-probe", .env = std::vector<std::string>{"PATH=" + d(which)}});
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, std::string(which) + "\n");
  }
  // No PATH in the child's environment: our own PATH, which knows no probe.
  const auto missing = run_on(*rt, Command{.program = "vesk-probe", .env = std::vector<std::string>{}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  // ... but it knows sh.
  const auto found = run_on(*rt, Command{.program = "sh", .args = {"-c", "exit 7"}, .env = std::vector<std::string>{}});
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->status.exit_code(), 7);
  // A path that does not exist is as missing as a name that is not found.
  const auto at_path = run_on(*rt, Command{.program = d("a") + "/nothing-here"});
  ASSERT_FALSE(at_path.has_value());
  EXPECT_EQ(at_path.error().kind, Kind::NotFound);
}

// A place of the keeper's table: seven columns, right aligned, and a newline;
// blanks for no group and for ids too long to fit.
TEST(GroupPlace, HoldsAGroupAsALineOfText) {
  for (const auto& [group, text] : std::vector<std::pair<pid_t, std::string>>{
           {0, "       \n"}, {1, "      1\n"}, {4194304, "4194304\n"}, {9999999, "9999999\n"}, {10000000, "       \n"},
           {-5, "       \n"}}) {
    const detail::GroupPlace place = detail::group_place_text(group);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&place), sizeof place), text) << group;
  }
}

// --- refused input ---

struct RefusedCase {
  std::string name;
  Command cmd;
  std::string message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, NothingIsCutShort) {
  const auto out = run_blocking(GetParam().cmd);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::InvalidInput);
  EXPECT_EQ(out.error().display(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"program", Command{.program = "/bin/sh\0-x"s}, "the program contains a NUL byte"},
        RefusedCase{"argument", Command{.program = "/bin/echo", .args = {"ok", "a\0b"s}},
                    "argument 2 contains a NUL byte"},
        RefusedCase{"env_value", Command{.program = "/bin/true", .env = std::vector<std::string>{"A=1\0B=2"s}},
                    "the environment entry of 'A' contains a NUL byte"},
        RefusedCase{"env_without_equals", Command{.program = "/bin/true", .env = std::vector<std::string>{"JUSTNAME"}},
                    "environment entry 'JUSTNAME' is not of the form NAME=VALUE"},
        RefusedCase{"env_empty_name", Command{.program = "/bin/true", .env = std::vector<std::string>{"=x"}},
                    "environment entry '=x' is not of the form NAME=VALUE"},
        RefusedCase{"cwd", Command{.program = "/bin/true", .cwd = "/tmp\0/etc"s},
                    "the working directory contains a NUL byte"}),
    [](const auto& info) { return info.param.name; });

// --- standard streams ---

TEST_F(Spawner, StandardInputModes) {
  std::string big(1024 * 1024, 'x');  // the most a pipe may be made to hold
  big[1000] = '\0';
  for (const std::string& bytes : {""s, "hello\0world"s, big}) {
    Command cmd{.program = "cat", .stdin_mode = Stdio::Pipe, .stdin_bytes = bytes};
    const auto out = run_on(*rt_, cmd);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, bytes);
  }
  const auto null = run_on(*rt_, Command{.program = "cat"});  // the null device by default
  ASSERT_TRUE(null.has_value()) << null.error().display();
  EXPECT_EQ(null->out, "");
  EXPECT_TRUE(null->status.success());
}

TEST_F(Spawner, StandardInputLargerThanAPipeIsRefused) {
  const auto out = run_on(*rt_, Command{.program = "cat", .stdin_mode = Stdio::Pipe,
                                        .stdin_bytes = std::string(1024 * 1024 + 1, 'x')});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::InvalidInput);
}

TEST_F(Spawner, UncapturedOutputIsNotCollected) {
  Command cmd = sh("echo out; echo err >&2");
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  const auto out = run_on(*rt_, cmd);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->out, "");
  EXPECT_EQ(out->err, "");
  EXPECT_TRUE(out->status.success());
}

TEST_F(Spawner, ChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // A descriptor this process leaves open across exec, an ignored SIGPIPE (as
  // the Python host has it) and a blocked signal must not reach the child.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  const int leaked = ::fcntl(null_fd, F_DUPFD, 100);  // well above what ls opens itself
  ::close(null_fd);
  ASSERT_GE(leaked, 100);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const auto fds = run_blocking(Command{.program = "ls", .args = {"/proc/self/fd"}});
  const auto status = run_blocking(Command{.program = "grep", .args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"}});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ::close(leaked);

  ASSERT_TRUE(fds.has_value()) << fds.error().display();
  // ls itself holds the directory it lists open as the fourth descriptor.
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
  ASSERT_TRUE(status.has_value()) << status.error().display();
  const auto lines = split(status->out, '\n');
  ASSERT_EQ(lines.size(), 2u) << status->out;
  ASSERT_TRUE(lines[0].starts_with("SigBlk:\t") && lines[1].starts_with("SigIgn:\t")) << status->out;
  EXPECT_EQ(std::stoull(lines[0].substr(8), nullptr, 16), 0u) << lines[0];
  // The C library's own two real-time signals (32, 33) stay ignored across
  // posix_spawn; every standard signal is back to its default.
  constexpr unsigned long long kStandardSignals = (1ull << 31) - 1;
  EXPECT_EQ(std::stoull(lines[1].substr(8), nullptr, 16) & kStandardSignals, 0u) << lines[1];
}

// --- process groups, signals, abandonment ---

TEST_F(Spawner, OwnProcessGroupOnRequest) {
  for (bool own : {true, false}) {
    Command cmd = sh("cut -d' ' -f5 /proc/$$/stat");
    cmd.new_process_group = own;
    const auto [pid, out] = rt_->block_on([&]() -> asio::awaitable<std::pair<pid_t, ProcessResult<Output>>> {
      auto child = spawn(cmd, co_await asio::this_coro::executor);
      if (!child) co_return std::pair{-1, ProcessResult<Output>(std::unexpected(child.error()))};
      auto result = co_await child->wait();
      co_return std::pair{child->pid(), std::move(result)};
    }());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, std::to_string(own ? pid : ::getpgrp()) + "\n") << "own group: " << own;
  }
}

TEST_F(Spawner, KillingAnAbandonedGroupReachesGrandchildren) {
  TestDir dir;
  const fs::path pid_file = dir / "grandchild";
  Command cmd = sh("sleep 30 & echo $! > \"$1\"; wait", {pid_file.string()});
  cmd.new_process_group = true;
  cmd.on_abandon = OnAbandon::Kill;
  const auto out = run_on(*rt_, cmd, 300ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::TimedOut);
  ASSERT_TRUE(eventually([&] { return !read_bytes(pid_file).empty(); }));
  const pid_t grandchild = std::stoi(read_bytes(pid_file));
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }, 5s));
}

// The groups the keeper would kill if this process died now: the places of
// its table, read through this process's descriptor of the table's file.
std::set<pid_t> listed_groups() {
  std::set<pid_t> groups;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target.string().find("memfd:vesk-process-groups") == std::string::npos) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.find_first_not_of(' ') != std::string::npos) groups.insert(std::stoi(line));
  }
  return groups;
}

TEST_F(Spawner, AGroupStaysListedWhileAnythingRunsInItAndNeverOnceItsLeaderIsReaped) {
  // The leader has ended and its output is handed over, but what it started
  // still runs in its group: the group stays listed, so it dies with this
  // process, and the leader stays unreaped, so no other process can take the
  // group's id meanwhile. Once the group is empty it is taken off the list,
  // and only then is the leader reaped.
  Command cmd = sh("sleep 30 & echo $!");
  cmd.new_process_group = true;
  const auto [leader, out] = rt_->block_on([&]() -> asio::awaitable<std::pair<pid_t, ProcessResult<Output>>> {
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return std::pair{-1, ProcessResult<Output>(std::unexpected(child.error()))};
    auto result = co_await child->wait(10s);
    co_return std::pair{child->pid(), std::move(result)};
  }());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  const pid_t left = std::stoi(out->out);
  std::this_thread::sleep_for(1500ms);  // the group is looked at meanwhile
  EXPECT_EQ(proc_state(leader), std::optional<char>('Z')) << "the leader was reaped while its group still ran";
  EXPECT_TRUE(listed_groups().contains(leader)) << "a group still running was taken off the list";
  ASSERT_EQ(::kill(left, SIGKILL), 0);
  bool listed_once_reaped = false;
  EXPECT_TRUE(eventually([&] {
    const bool reaped = gone(leader);  // looked at first: a listing seen after it is one after the reap
    const bool listed = listed_groups().contains(leader);
    listed_once_reaped = listed_once_reaped || (reaped && listed);
    return reaped && !listed;
  }, 10s)) << "an empty group stays listed, or its leader unreaped";
  EXPECT_FALSE(listed_once_reaped) << "the group was listed after its leader was reaped";
}

TEST_F(Spawner, ManyCommandsThatLeaveNothingHoldFewEndedLeaders) {
  // An ended leader is held until its group is looked at; a thousand short
  // commands within a second do not hold a thousand process-table entries.
  constexpr int kRounds = 16;
  constexpr int kAtOnce = 64;
  std::vector<pid_t> leaders;
  const auto took = rt_->block_on([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
    const auto ex = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Child> children;
      for (int i = 0; i < kAtOnce; ++i) {
        Command cmd{.program = "/bin/true", .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null,
                    .new_process_group = true};
        auto child = spawn(cmd, ex);
        if (!child) co_return started - started;
        leaders.push_back(child->pid());
        children.push_back(std::move(*child));
      }
      for (Child& child : children) (void)co_await child.wait(10s);
    }
    co_return std::chrono::steady_clock::now() - started;
  }());
  ASSERT_EQ(leaders.size(), std::size_t{kRounds * kAtOnce});
  const auto held = std::count_if(leaders.begin(), leaders.end(), [](pid_t pid) { return proc_state(pid) == 'Z'; });
  EXPECT_LE(held, 400) << "ended leaders held after " << leaders.size() << " commands in "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(eventually([&] {
    return std::none_of(leaders.begin(), leaders.end(), [](pid_t pid) { return proc_state(pid) == 'Z'; });
  }, 10s)) << "ended leaders of empty groups are never reaped";
}

TEST_F(Spawner, CancellingTheCallerKillsAChildThatAsksForIt) {
  // The caller's own time-out (not the spawner's) drops the wait: a Kill child
  // dies, a KeepRunning child lives on.
  TestDir dir;
  for (OnAbandon policy : {OnAbandon::Kill, OnAbandon::KeepRunning}) {
    const fs::path pid_file = dir / (policy == OnAbandon::Kill ? "kill" : "keep");
    Command cmd = sh("echo $$ > \"$1\"; exec sleep 2", {pid_file.string()});
    cmd.on_abandon = policy;
    const auto result = rt_->block_on(rt::with_timeout(run(cmd), 300ms));
    EXPECT_FALSE(result.has_value());
    ASSERT_TRUE(eventually([&] { return !read_bytes(pid_file).empty(); }));
    const pid_t pid = std::stoi(read_bytes(pid_file));
    if (policy == OnAbandon::Kill) {
      EXPECT_TRUE(eventually([&] { return gone(pid); }, 1500ms)) << "killed child still there";
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_THAT(proc_state(pid), ::testing::Optional(::testing::Ne('Z'))) << "kept child ended early";
      EXPECT_TRUE(eventually([&] { return gone(pid); })) << "kept child was not reaped";
    }
  }
}

TEST_F(Spawner, TimeOutAndCancellationHaveTheirOwnPolicies) {
  // Left running on its wait's own time-out, killed (with its group) when the
  // caller is cancelled or the handle dropped.
  TestDir dir;
  struct Case {
    std::string name;
    bool own_time_out;  // the wait's own time-out, else the caller's
    bool survives;
  };
  for (const Case& c : {Case{"time-out", true, true}, Case{"cancelled", false, false}}) {
    const fs::path pid_file = dir / c.name;
    Command cmd = sh("sleep 30 & echo $! > \"$1\"; wait", {pid_file.string()});
    cmd.new_process_group = true;
    cmd.on_abandon = OnAbandon::Kill;
    cmd.on_time_out = OnAbandon::KeepRunning;
    const pid_t leader = rt_->block_on([&]() -> asio::awaitable<pid_t> {
      auto child = spawn(cmd, co_await asio::this_coro::executor);
      if (!child) co_return -1;
      if (c.own_time_out) {
        const auto r = co_await child->wait(300ms);
        EXPECT_EQ(r.error().kind, Kind::TimedOut);
      } else {
        const auto r = co_await rt::with_timeout(child->wait(), 300ms);
        EXPECT_FALSE(r.has_value());
      }
      co_return child->pid();
    }());
    ASSERT_GT(leader, 0);
    ASSERT_TRUE(eventually([&] { return !read_bytes(pid_file).empty(); }));
    const pid_t grandchild = std::stoi(read_bytes(pid_file));
    if (c.survives) {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(dead(grandchild)) << c.name;
      EXPECT_FALSE(dead(leader)) << c.name;
      ::kill(-leader, SIGKILL);
      EXPECT_TRUE(eventually([&] { return gone(leader); })) << "kept child was not reaped";
    } else {
      EXPECT_TRUE(eventually([&] { return dead(grandchild) && gone(leader); }, 5s)) << c.name;
    }
  }
}

TEST_F(Spawner, DroppingTheHandleAppliesThePolicy) {
  Command cmd = sh("exec sleep 30");
  cmd.on_abandon = OnAbandon::Kill;
  const pid_t pid = rt_->block_on([&]() -> asio::awaitable<pid_t> {
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    co_return child ? child->pid() : -1;
  }());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s));
}

TEST_F(Spawner, SignalAndWaitOnce) {
  const auto [first, second] = rt_->block_on(
      [&]() -> asio::awaitable<std::pair<ProcessResult<Output>, ProcessResult<Output>>> {
        auto child = spawn(sh("exec sleep 30"), co_await asio::this_coro::executor);
        if (!child) co_return std::pair{ProcessResult<Output>(std::unexpected(child.error())), ProcessResult<Output>()};
        EXPECT_TRUE(child->signal(SIGTERM).has_value());
        auto a = co_await child->wait(10s);
        auto b = co_await child->wait(10s);
        EXPECT_TRUE(child->signal(SIGTERM).has_value()) << "signalling a reaped child is a no-op";
        co_return std::pair{std::move(a), std::move(b)};
      }());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->status.signal(), SIGTERM);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Kind::InvalidInput);
}

// --- many at once ---

TEST(ProcessConcurrency, ManyChildrenOnTwoWorkers) {
  // Waiting holds no worker: with two workers, 32 children that each sleep a
  // second end together, far sooner than two at a time would.
  auto rt = make_runtime(2);
  constexpr int kChildren = 32;
  std::vector<std::future<ProcessResult<Output>>> pending;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kChildren; ++i)
    pending.push_back(asio::co_spawn(vesk::rt::spawn_executor(rt->executor()), run(sh("sleep 1; echo \"$1\"; echo \"e$1\" >&2", {std::to_string(i)}), 60s),
                                     asio::use_future));
  for (int i = 0; i < kChildren; ++i) {
    const auto out = pending[i].get();
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, std::to_string(i) + "\n");
    EXPECT_EQ(out->err, "e" + std::to_string(i) + "\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(ProcessConcurrency, AWaiterOnTheWatchsRuntimeIsWokenNotPolling) {
  // Serve watches its children on the runtime's own executor and waits for
  // them on a strand of the same runtime: such a waiter is woken by the
  // watch, for its child's end and for its time-out alike. Only a waiter on
  // another runtime looks for the end on a timer of its own.
  Children children;
  auto rt = make_runtime(2, &children);
  auto other = make_runtime(1, &children);
  struct Case {
    std::string name;
    std::function<asio::any_io_executor()> watcher;
    bool polls;
  };
  const std::vector<Case> cases = {
      {"the runtime's own executor", [&] { return rt->executor(); }, false},
      {"a strand of the runtime", [&] { return vesk::rt::spawn_executor(rt->executor()); }, false},
      {"another runtime", [&] { return other->executor(); }, true},
  };
  const auto waited = [&](const asio::any_io_executor& watcher, Command cmd,
                          std::optional<std::chrono::nanoseconds> timeout) {
    return rt->block_on([&]() -> asio::awaitable<ProcessResult<Output>> {
      VESK_CO_TRY(Child child, spawn(cmd, watcher));
      co_return co_await child.wait(timeout);
    }());
  };
  for (const auto& c : cases) {
    for (const auto timeout : {std::optional<std::chrono::nanoseconds>(), std::optional<std::chrono::nanoseconds>(10s)}) {
      const std::string name = c.name + (timeout ? ", with a time-out" : "");
      const auto before = children.polled_waits();
      const auto out = waited(c.watcher(), sh("echo out; exit 3"), timeout);
      ASSERT_TRUE(out.has_value()) << name << ": " << out.error().display();
      EXPECT_EQ(out->status.exit_code(), 3) << name;
      EXPECT_EQ(out->out, "out\n") << name;
      EXPECT_EQ(children.polled_waits() > before, c.polls) << name;
    }
    // A time-out that passes first ends the wait, on time.
    Command sleeper = sh("exec sleep 30");
    sleeper.on_time_out = OnAbandon::Kill;
    const auto before = children.polled_waits();
    const auto started = std::chrono::steady_clock::now();
    const auto timed_out = waited(c.watcher(), sleeper, 200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(timed_out.has_value()) << c.name;
    EXPECT_EQ(timed_out.error().kind, Kind::TimedOut) << c.name;
    EXPECT_GE(took, 190ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_EQ(children.polled_waits() > before, c.polls) << c.name;
  }
}

// --- room for children ---

// The soft open-file limit lowered to `soft` while the object lives, and
// children of the test's own (an empty room of their own) for its runtime.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;
  Children* children() { return &children_; }

 private:
  rlimit saved_{};
  Children children_;
};

// A soft open-file limit of at least `least` under which a full room of
// children still finds its descriptors: besides them (each holds up to four
// while it starts, and the room is an eighth of the limit), what is open
// already stays open, such as the test peers that other tests of this
// program started and keep for its whole run, and the test's runtime.
rlim_t room_test_limit(rlim_t least) {
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
  return std::max<rlim_t>(least, 2 * (open + 8));
}

TEST(ChildRoom, FollowsTheOpenFileLimitAndTheCores) {
  const std::size_t by_cores = 64 * vesk::rt::usable_cores();
  for (const auto& [soft, room] : std::vector<std::pair<rlim_t, std::size_t>>{{1024, 128}, {256, 32}, {64, 8}, {7, 1}}) {
    FileLimit limit(soft);
    EXPECT_EQ(child_room(), std::min(room, by_cores)) << "open-file limit " << soft;
  }
  // A limit far above what the cores keep busy: the cores bound the room.
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max == RLIM_INFINITY || now.rlim_max >= 8 * by_cores + 8) {
    FileLimit limit(8 * by_cores + 8);
    EXPECT_EQ(child_room(), by_cores);
  }
}

TEST(ChildRoom, MoreChildrenThanRoomWaitTheirTurnAndAllRun) {
  // Under a limit of 64 files (or somewhat more, see room_test_limit), five
  // rooms' worth of children at once would run the process out of
  // descriptors; with room for an eighth of the limit each one runs, a
  // room's worth at a time at most, so sleeping 0.2 s each they take five
  // rounds or more.
  FileLimit limit(room_test_limit(64));
  auto rt = make_runtime(2, limit.children());
  const int kChildren = 5 * static_cast<int>(child_room());
  std::vector<std::future<ProcessResult<Output>>> pending;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kChildren; ++i)
    pending.push_back(asio::co_spawn(vesk::rt::spawn_executor(rt->executor()),
                                     run(sh("sleep 0.2; echo \"$1\"", {std::to_string(i)}), 60s), asio::use_future));
  for (int i = 0; i < kChildren; ++i) {
    const auto out = pending[i].get();
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, std::to_string(i) + "\n");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5 * 200ms);
}

TEST(ChildRoom, AWaitGivenUpTakesNoRoom) {
  FileLimit limit(room_test_limit(40));  // room for 5, or somewhat more
  const std::size_t room = child_room();
  auto rt = make_runtime(2, limit.children());
  const auto freed = rt->block_on([room]() -> asio::awaitable<std::size_t> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<Child> holders;
    for (std::size_t i = 0; i < room; ++i) {
      auto room = co_await wait_for_room();
      EXPECT_TRUE(room.has_value());
      if (!room) co_return 0;
      auto child = spawn(sh("sleep 0.3"), ex, std::move(*room));
      EXPECT_TRUE(child.has_value()) << child.error().display();
      if (!child) co_return 0;
      holders.push_back(std::move(*child));
    }
    // The room is full: one more start waits, and is given up.
    EXPECT_FALSE((co_await vesk::rt::with_timeout(wait_for_room(), 50ms)).has_value());
    for (auto& child : holders) EXPECT_TRUE((co_await child.wait(10s)).has_value());
    holders.clear();
    // Every place comes back once the children are reaped; none went to the
    // start that was given up.
    std::vector<RoomTicket> tickets;
    for (std::size_t i = 0; i < room; ++i) {
      auto room = co_await vesk::rt::with_timeout(wait_for_room(), 5s);
      if (room && *room) tickets.push_back(std::move(**room));
    }
    co_return tickets.size();
  }());
  EXPECT_EQ(freed, room);
}

// A room filled by children that no longer hold a start back: the next
// start follows at once, or, for children still awaited, once they are
// past their first second.
struct RoomFill {
  std::string name;
  Command command;
  std::optional<std::chrono::nanoseconds> timeout;  // of each child's wait
  bool awaited;                                      // the waits go on while the next start comes
  std::chrono::milliseconds next_within;
};
void PrintTo(const RoomFill& c, std::ostream* os) { *os << c.name; }

class ChildRoomFilled : public ::testing::TestWithParam<RoomFill> {};

TEST_P(ChildRoomFilled, TheNextStartIsNotHeldBack) {
  const RoomFill& c = GetParam();
  FileLimit limit(room_test_limit(64));
  const std::size_t room = child_room();
  auto rt = make_runtime(2, limit.children());
  std::vector<pid_t> groups;
  const auto next = rt->block_on([&]() -> asio::awaitable<std::optional<std::chrono::nanoseconds>> {
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < room; ++i) {
      auto ticket = co_await wait_for_room();
      EXPECT_TRUE(ticket.has_value());
      if (!ticket) co_return std::nullopt;
      Command cmd = c.command;
      cmd.new_process_group = true;
      auto child = spawn(cmd, ex, std::move(*ticket));
      EXPECT_TRUE(child.has_value()) << child.error().display();
      if (!child) co_return std::nullopt;
      groups.push_back(child->pid());
      if (c.awaited) {
        asio::co_spawn(ex, [](Child held) -> asio::awaitable<void> { (void)co_await held.wait(); }(std::move(*child)),
                       asio::detached);
      } else {
        (void)co_await child->wait(c.timeout);
      }
    }
    const auto started = std::chrono::steady_clock::now();
    auto out = co_await vesk::rt::with_timeout(run(sh("true"), 10s), 4s);
    if (!out || !*out) co_return std::nullopt;
    co_return std::chrono::steady_clock::now() - started;
  }());
  for (const pid_t group : groups) ::killpg(group, SIGKILL);
  ASSERT_TRUE(next.has_value()) << c.name << ": no start within 4 s with room for " << room;
  EXPECT_LT(*next, c.next_within) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildRoomFilled,
    ::testing::Values(RoomFill{"abandoned at their time-out", sh("sleep 20"), 50ms, false, 700ms},
                      RoomFill{"exited, a leftover holding their output", sh("sleep 20 & echo started"), 10s, false,
                               700ms},
                      RoomFill{"running past their first second, still awaited", sh("sleep 20"), std::nullopt, true,
                               2500ms}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Records the room's warnings while it lives.
class RoomWarnings final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::Warn && target == "vesk_core::support::process";
  }
  void write(log::Level, std::string_view, std::string_view message, const log::Fields& fields) override {
    if (message != "waiting for room to start a child") return;
    std::lock_guard lock(mu);
    std::map<std::string, std::string> named;
    for (const auto& f : fields) named[f.name] = f.value;
    seen.push_back(std::move(named));
  }
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> seen;
};

TEST(ChildRoom, AWaitLongerThanTheWaitersOwnTimeOutIsLoggedOncePerAsset) {
  static RoomWarnings sink;
  static const bool installed = vesk::testing::add_test_sink(&sink);
  if (!installed) GTEST_SKIP() << "another log sink is installed";
  FileLimit limit(room_test_limit(64));
  const std::size_t room = child_room();
  auto rt = make_runtime(2, limit.children());
  {
    std::lock_guard lock(sink.mu);
    sink.seen.clear();
  }
  const auto started = rt->block_on([&]() -> asio::awaitable<std::size_t> {
    const auto ex = co_await asio::this_coro::executor;
    // Room taken by starts of the last moment: the next wait lasts until
    // they are past their first second.
    std::vector<RoomTicket> held;
    for (std::size_t i = 0; i < room; ++i)
      if (auto ticket = try_take_room(ex)) held.push_back(std::move(*ticket));
    EXPECT_EQ(held.size(), room);
    auto one = [](std::string asset, std::chrono::nanoseconds patience) -> asio::awaitable<bool> {
      auto ticket = co_await wait_for_room(RoomWaiter{std::move(asset), patience});
      co_return ticket.has_value();
    };
    auto a = asio::co_spawn(ex, one("patient", 5s), asio::use_future);
    auto b = asio::co_spawn(ex, one("hasty", 100ms), asio::use_future);
    auto c = asio::co_spawn(ex, one("hasty", 100ms), asio::use_future);
    asio::steady_timer timer(ex);
    timer.expires_after(3s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::size_t{a.get()} + b.get() + c.get();
  }());
  EXPECT_EQ(started, 3u);
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.seen.size(), 1u) << "one warning, for the asset whose own time-out passed";
  EXPECT_EQ(sink.seen[0]["asset"], "hasty");
  EXPECT_EQ(sink.seen[0]["room"], std::to_string(room));
  EXPECT_EQ(sink.seen[0]["running"], std::to_string(room));
}

TEST(ChildRoom, TheNextInLineTakesOverWatchingTheAgesWhenTheFirstGivesUp) {
  // Room taken by starts that are never given back: only their age frees
  // it. The first in line gives up; the second still gets room once they
  // are a second old, with nothing else happening in the room.
  FileLimit limit(room_test_limit(64));
  const std::size_t room = child_room();
  auto rt = make_runtime(2, limit.children());
  const auto got = rt->block_on([&]() -> asio::awaitable<std::optional<std::chrono::nanoseconds>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<RoomTicket> held;
    for (std::size_t i = 0; i < room; ++i)
      if (auto ticket = try_take_room(co_await asio::this_coro::executor)) held.push_back(std::move(*ticket));
    EXPECT_EQ(held.size(), room);
    const auto started = std::chrono::steady_clock::now();
    auto first = [&]() -> asio::awaitable<bool> {
      co_return (co_await vesk::rt::with_timeout(wait_for_room(), 100ms)).has_value();
    };
    auto second = [&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
      auto ticket = co_await vesk::rt::with_timeout(wait_for_room(), 4s);
      co_return ticket && *ticket;
    };
    const auto [first_got, second_got] = co_await (first() && second());
    EXPECT_FALSE(first_got);
    if (!second_got) co_return std::nullopt;
    co_return std::chrono::steady_clock::now() - started;
  }());
  ASSERT_TRUE(got.has_value()) << "the second in line never got room";
  EXPECT_LT(*got, 2s);
}

TEST(ChildRoom, OnlyTheDescriptorBudgetRefusesAStart) {
  // Children past their first second no longer count: more of them run than
  // the room holds, until the descriptors run out, and that start fails
  // with the system's own error.
  FileLimit limit(room_test_limit(64));
  const std::size_t room = child_room();
  auto rt = make_runtime(2, limit.children());
  std::vector<pid_t> groups;
  const auto refused = rt->block_on([&]() -> asio::awaitable<std::optional<ProcessError>> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<Child> running;
    for (std::size_t i = 0; i < 50 * room; ++i) {
      auto ticket = co_await vesk::rt::with_timeout(wait_for_room(), 5s);
      EXPECT_TRUE(ticket && *ticket) << "no room after " << i << " starts";
      if (!ticket || !*ticket) co_return std::nullopt;
      Command cmd = sh("sleep 20");
      cmd.new_process_group = true;
      auto child = spawn(cmd, ex, std::move(**ticket));
      if (!child) co_return child.error();
      groups.push_back(child->pid());
      running.push_back(std::move(*child));
      if (running.size() % room == 0) {
        asio::steady_timer timer(ex);
        timer.expires_after(1100ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return std::nullopt;
  }());
  for (const pid_t group : groups) ::killpg(group, SIGKILL);
  ASSERT_TRUE(refused.has_value()) << groups.size() << " children started, none refused";
  EXPECT_GT(groups.size(), room);
  EXPECT_EQ(refused->kind, Kind::Spawn) << refused->display();
  EXPECT_THAT(refused->display(), HasSubstr("Too many open files"));
}

TEST(RunBlocking, RunsWithoutARuntime) {
  const auto out = run_blocking(sh("echo hi; echo oops >&2; exit 4"));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->out, "hi\n");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status.exit_code(), 4);
  const auto missing = run_blocking(Command{.program = "vesk-surely-not-installed"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
}

TEST(RunBlocking, AnInterruptKillsTheChildAndItsGroup) {
  TestDir dir;
  const fs::path pid_file = dir / "grandchild";
  Command cmd = sh("sleep 30 & echo $! > \"$1\"; wait", {pid_file.string()});
  cmd.new_process_group = true;
  cmd.on_abandon = OnAbandon::Kill;
  const auto asked_from = std::this_thread::get_id();
  bool other_thread = false;
  const auto started = std::chrono::steady_clock::now();
  const auto out = run_blocking(cmd, [&] {
    other_thread |= std::this_thread::get_id() != asked_from;
    return std::chrono::steady_clock::now() - started > 300ms && !read_bytes(pid_file).empty();
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::Cancelled) << out.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(other_thread) << "the check must run on the calling thread";
  const pid_t grandchild = std::stoi(read_bytes(pid_file));
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }, 5s));
  // Never interrupted: an ordinary run.
  const auto ran = run_blocking(sh("echo hi"), [] { return false; });
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(ran->out, "hi\n");
}

}  // namespace
}  // namespace vesk::process
