/*
 * Runs real children through the process runner and checks the outcome of each step. It covers
 * wait-status decoding, the child's environment and working directory, the program search rule,
 * refusal of input that cannot be passed on whole, and standard stream modes. It also covers what
 * a child inherits, and how the kill, keep-running, time-out and cancellation policies treat a
 * child and its process group. Most tests use the Spawner fixture's runtime through run_on or
 * spawn; the run_blocking tests need no runtime. Children report back through their output or
 * through pid files in a TestDir, which the tests then watch in /proc with gone and dead until a
 * deadline.
 */
#include "support/process_fixture.hpp"

// The process's own environment, read directly so it can be compared with what an inheriting child
// prints.
extern char** environ;

namespace vesk::process {
namespace {

using namespace fixture;

// --- helpers ---

// `text` as the whole of `path`, with exactly the permissions `perms`.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  write_bytes(path, text);
  // Permissions are set after writing, so perms is exactly what the file ends up with.
  fs::permissions(path, perms);
}

// Splits at each sep. A trailing sep adds no empty last part, but two seps in a row or a leading
// sep give an empty part, and empty text gives no parts. For "a\0b\0" split on '\0' the result is
// {"a", "b"}, which matches env -0's NUL-terminated output.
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
// gtest prints parameters through PrintTo, so a failure shows the case name instead of raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class WaitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(WaitStatus, DecodesCodeOrSignal) {
  const auto& c = GetParam();
  const ExitStatus status = ExitStatus::from_wait_status(c.raw);
  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(status.exit_code(), c.exit_code);
  // Only a raw status of zero, an exit with code 0, counts as success.
  EXPECT_EQ(status.success(), c.raw == 0);
  EXPECT_EQ(status.display(), c.display);
  // code and signal are each present only for their own kind of status.
  EXPECT_EQ(status.code().has_value(), c.expected.kind == ExitStatus::Kind::Exited);
  EXPECT_EQ(status.signal().has_value(), c.expected.kind == ExitStatus::Kind::Signaled);
}

// W_EXITCODE(code, 0) builds the raw status waitpid reports for an exit, so W_EXITCODE(3, 0) is 3
// << 8 = 768. A bare signal number is the status of a child killed by that signal, and WCOREFLAG
// marks a core dump. Every signalled case expects an exit_code of -1.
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

// --- environment, directory, program lookup ---

TEST_F(Spawner, ChildSeesExactlyTheGivenEnvironment) {
  // The entries cover an empty value, an '=' inside a value, a space and a newline, and each must
  // arrive byte for byte. env -0 ends each entry with NUL instead of a newline, so the NL entry
  // stays whole.
  const std::vector<std::string> given = {"A=1", "B=two words", "EMPTY=", "EQ=a=b", "NL=line1\nline2"};
  Command cmd{.program = "/usr/bin/env", .args = {"-0"}, .env = given};
  const auto out = run_on(*rt_, cmd);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  auto seen = split(out->out, '\0');
  // Both sides are sorted because env prints entries in its own order, not the given one.
  std::sort(seen.begin(), seen.end());
  auto expected = given;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  // An empty vector means an empty environment, not an inherited one, so env prints nothing.
  cmd.env = std::vector<std::string>{};
  const auto none = run_on(*rt_, cmd);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none->out, "");
}

TEST_F(Spawner, BuiltEnvironmentReachesTheChildUnchanged) {
  using runtime::subprocess::EnvMap;
  const EnvMap parent = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/ada"}, {"SECRET", "s3"}};
  // The expected result has no SECRET entry and has TARGET with ${HOME} expanded from the parent
  // map. So the build both filters the parent's entries and expands references before the child
  // sees them.
  const auto env = runtime::subprocess::build_subprocess_env_from(parent, std::nullopt,
                                                                  EnvMap{{"TARGET", "${HOME}/out"}});
  ASSERT_TRUE(env.has_value());
  // The program is the bare name env, found by search. env_entries gives the built map as the
  // entry strings Command takes.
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
  // A multiset is used so that duplicate entries in our environment, if any, must each reach the
  // child.
  std::multiset<std::string> ours;
  for (char** e = environ; *e != nullptr; ++e) ours.insert(*e);
  EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()), ours);
}

TEST_F(Spawner, RunsInTheGivenWorkingDirectory) {
  TestDir dir;
  // -P prints the physical path, so it is compared with the canonical form of the directory, which
  // may sit under a symlink.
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
  // A missing directory gives ENOENT and a regular file gives ENOTDIR. Both must be reported as
  // Kind::Spawn, since NotFound would claim that pwd itself is missing.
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
  // noexec's copy lacks the execute bit and isdir's vesk-probe is a directory. A search must pass
  // over both of these names.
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
  // Replaces every "{name}" placeholder with that directory's path, searching again from the start
  // after each replacement. For example, "PATH={b}:{a}" becomes the two directory paths joined by
  // ':'.
  std::string fill(std::string text) const {
    for (const char* name : {"a", "b", "noexec", "isdir"}) {
      const std::string key = std::string("{") + name + "}";
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), d(name));
    }
    return text;
  }
  // nullopt stays nullopt, so a case can stand for an inherited environment.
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
  // The parent PATH is passed as an argument here. The spawn test below sets it in the real
  // environment instead, so that the child's own search is what gets exercised.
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
  // PATH is process-wide state. It is saved, replaced by the case's parent PATH (or removed) for
  // this one run, and restored right after, before any assertion can return.
  const char* saved = ::getenv("PATH");
  const std::optional<std::string> own_path = saved ? std::optional<std::string>(saved) : std::nullopt;
  if (c.parent_path) ::setenv("PATH", fill(*c.parent_path).c_str(), 1);
  else ::unsetenv("PATH");
  auto rt = make_runtime();
  // The working directory is b, so in the slash case ./vesk-probe names b's probe, which prints
  // "b".
  const auto got = run_on(*rt, Command{.program = c.program, .env = env, .cwd = d("b")});
  if (own_path) ::setenv("PATH", own_path->c_str(), 1);
  else ::unsetenv("PATH");
  if (const auto* path = std::get_if<std::string>(&c.expected)) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Instead of comparing paths, this runs the expected file directly with the same environment
    // and directory and compares output and exit code. That is how the test shows the child ran
    // that same file.
    const auto direct = run_on(*rt, Command{.program = fill(*path), .env = env, .cwd = d("b")});
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
    EXPECT_EQ(got->out, direct->out);
    EXPECT_EQ(got->status.exit_code(), direct->status.exit_code());
  } else {
    ASSERT_FALSE(got.has_value()) << got->out;
    EXPECT_EQ(got.error().kind, std::get<ProcessError::Kind>(c.expected)) << got.error().display();
  }
}

// child_path_wins_when_set: the child's PATH={a} beats the parent's {b}.
// empty_entries_are_skipped: '::{a}/:' has empty entries and a trailing slash, yet still yields
// {a}/vesk-probe. only_not_executable is a Spawn failure rather than NotFound, because a file
// exists but cannot run. The last case has an empty child environment and no parent PATH, so the
// system default path finds sh as /bin/sh.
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
    // Each run puts a different directory in the child's PATH and gets that directory's probe
    // output.
    const auto out = run_on(*rt, Command{.program = "vesk-probe", .env = std::vector<std::string>{"PATH=" + d(which)}});
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, std::string(which) + "\n");
  }
  // No PATH in the child's environment: our own PATH, which knows no probe.
  const auto missing = run_on(*rt, Command{.program = "vesk-probe", .env = std::vector<std::string>{}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  // The display is the ENOENT message followed by the errno in parentheses.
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

// --- refused input ---

struct RefusedCase {
  std::string name;
  Command cmd;
  std::string message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, NothingIsCutShort) {
  // Each command carries a NUL byte, or an environment entry not of the form NAME=VALUE, that
  // cannot be handed to the child whole. It must be refused as InvalidInput with this exact
  // message rather than passed on truncated.
  const auto out = run_blocking(GetParam().cmd);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::InvalidInput);
  EXPECT_EQ(out.error().display(), GetParam().message);
}

// The s suffix makes std::string literals, so the embedded NUL survives construction. Arguments
// are counted from 1, so "a\0b" is argument 2. An entry without '=' or with an empty name fails
// the NAME=VALUE form.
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
  // A NUL inside the large input checks that it is copied as bytes, not as a C string.
  big[1000] = '\0';
  // The inputs are the empty case, an embedded NUL, and the largest size accepted.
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
  // One byte over the largest accepted input is refused as InvalidInput instead of being run.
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
  // The old disposition and mask are kept so they can be restored right after the two runs, before
  // any ASSERT can return early and leave them changed.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // ls lists the descriptors open in the child itself, and grep reads the child's own blocked and
  // ignored signal masks from its status file.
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
  // substr(8) skips the "SigBlk:" label and its tab. The hex mask must be zero, showing the
  // SIGUSR1 block was not inherited.
  EXPECT_EQ(std::stoull(lines[0].substr(8), nullptr, 16), 0u) << lines[0];
  // The C library's own two real-time signals (32, 33) stay ignored across
  // posix_spawn; every standard signal is back to its default.
  constexpr unsigned long long kStandardSignals = (1ull << 31) - 1;
  // /proc sets bit n-1 for signal n, so (1 << 31) - 1 keeps signals 1 through 31 and leaves out
  // the library's real-time ones.
  EXPECT_EQ(std::stoull(lines[1].substr(8), nullptr, 16) & kStandardSignals, 0u) << lines[1];
}

TEST_F(Spawner, CancellingTheCallerKillsAChildThatAsksForIt) {
  // The caller's own time-out (not the spawner's) drops the wait: a Kill child
  // dies, a KeepRunning child lives on.
  TestDir dir;
  for (OnAbandon policy : {OnAbandon::Kill, OnAbandon::KeepRunning}) {
    const fs::path pid_file = dir / (policy == OnAbandon::Kill ? "kill" : "keep");
    // The shell writes its own pid and then execs sleep, so that pid is the sleeping process.
    Command cmd = sh("echo $$ > \"$1\"; exec sleep 2", {pid_file.string()});
    cmd.on_abandon = policy;
    // with_timeout ends the caller's wait after 300 ms, long before sleep 2 ends, so the child's
    // fate is decided by the policy.
    const auto result = rt_->block_on(rt::with_timeout(run(cmd), 300ms));
    EXPECT_FALSE(result.has_value());
    ASSERT_TRUE(eventually([&] { return !read_bytes(pid_file).empty(); }));
    const pid_t pid = std::stoi(read_bytes(pid_file));
    if (policy == OnAbandon::Kill) {
      // A 1500 ms limit is under the 2 s sleep, so gone here means the child was killed, not that
      // it finished.
      EXPECT_TRUE(eventually([&] { return gone(pid); }, 1500ms)) << "killed child still there";
    } else {
      // After 300 ms more the kept child must still be running and not a zombie. Once its sleep
      // ends it must then be reaped.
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
    // The shell starts a background sleep as a grandchild, records its pid and waits. The new
    // process group lets a kill reach the grandchild as well as the leader.
    Command cmd = sh("sleep 30 & echo $! > \"$1\"; wait", {pid_file.string()});
    cmd.new_process_group = true;
    cmd.on_abandon = OnAbandon::Kill;
    // Two separate policies apply: on_time_out for the wait's own limit, and on_abandon for
    // cancellation or a dropped handle.
    cmd.on_time_out = OnAbandon::KeepRunning;
    const pid_t leader = rt_->block_on([&]() -> asio::awaitable<pid_t> {
      auto child = spawn(cmd, co_await asio::this_coro::executor);
      if (!child) co_return -1;
      if (c.own_time_out) {
        // The wait's own limit ends with a TimedOut error rather than a cancellation.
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
      // The grandchild only needs to be dead, because whoever adopts it may never reap it. The
      // leader must also be gone.
      EXPECT_TRUE(eventually([&] { return dead(grandchild) && gone(leader); }, 5s)) << c.name;
    }
  }
}

TEST_F(Spawner, DroppingTheHandleAppliesThePolicy) {
  Command cmd = sh("exec sleep 30");
  cmd.on_abandon = OnAbandon::Kill;
  // The handle is dropped when the coroutine returns while the child is still sleeping, so the
  // Kill policy must end it.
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
        // The first wait reaps the child ended by SIGTERM. The second has nothing left to wait for
        // and must fail as InvalidInput.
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

// A waiter on another io_context than the watch's looks at its child on a
// timer of its own. A cancellation that comes while that timer's completion
// is queued, not yet run, reaches a coroutine that awaits nothing: it ends
// the wait as cancelled, not as an exception thrown out of it (which
// run_blocking reported as a failure to wait). The cancellation is queued
// behind the timer's completion by a handler that outlasts the timer; a few
// children, as the order of the two is the scheduler's.
TEST_F(Spawner, ACancellationBetweenTwoLooksEndsTheWaitAsCancelled) {
  Command cmd = sh("exec sleep 30");
  cmd.on_abandon = OnAbandon::Kill;
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    auto child = spawn(cmd, rt_->executor());
    ASSERT_TRUE(child.has_value()) << child.error().display();
    // A separate io_context, not the runtime's, so the wait watches its child on a timer of its
    // own.
    asio::io_context io(1);
    asio::cancellation_signal cancel;
    std::optional<ProcessResult<Output>> result;
    std::string thrown;
    asio::co_spawn(io, child->wait(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, ProcessResult<Output> r) {
                     // A clean completion stores the result. The comma with void() lets the return
                     // fit a lambda returning void. An exception is kept as text, so the assertion
                     // below can show what was thrown.
                     if (!error) return result.emplace(std::move(r)), void();
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       thrown = e.what();
                     }
                   }));
    io.poll();  // waiting on its timer now
    asio::post(io, [&] {
      // The outer handler's sleep lets the timer come due. The inner post then queues the
      // cancellation behind the timer's completion.
      std::this_thread::sleep_for(5ms);  // the timer expires meanwhile
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    io.run_for(10s);
    ASSERT_EQ(thrown, "") << "the wait threw instead of ending cancelled";
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, Kind::Cancelled) << result->error().display();
    // The cancelled wait abandons the child, and with the Kill policy that must end it.
    EXPECT_TRUE(eventually([&] { return gone(child->pid()); }, 5s)) << "the abandoned child was not killed";
  }
}

TEST(RunBlocking, RunsWithoutARuntime) {
  // Without a runtime, output and error are still captured separately, and a non-zero exit is a
  // result, not a failure.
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
  // The check is called repeatedly. It asks for the interrupt only after 300 ms and once the
  // grandchild's pid has been written, so there is a grandchild to look for afterwards.
  const auto out = run_blocking(cmd, [&] {
    other_thread |= std::this_thread::get_id() != asked_from;
    return std::chrono::steady_clock::now() - started > 300ms && !read_bytes(pid_file).empty();
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::Cancelled) << out.error().display();
  // Finishing in under 3 s shows the interrupt cut the 30 s sleep short.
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
