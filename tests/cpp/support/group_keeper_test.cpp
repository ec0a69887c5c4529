#include "support/process_fixture.hpp"

#include <spawn.h>

#include <sstream>

extern char** environ;

namespace vesk::process {
namespace {

using namespace fixture;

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

// --- a host whose keeper meets a hidden /proc or a full descriptor table ---

// A host (vesk_keeper_probe) started with `args`, its report and its log in
// `dir`: it starts commands in groups of their own and lives until killed.
class ProbeHost {
 public:
  ProbeHost(const fs::path& dir, std::vector<std::string> args) : report_(dir / "report"), log_(dir / "log") {
    args.insert(args.begin(), {VESK_KEEPER_PROBE, report_.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~ProbeHost() {
    kill();
    for (const pid_t pid : left()) ::kill(pid, SIGKILL);
  }

  pid_t pid() const { return pid_; }

  // The report once it is whole ("READY"), else empty.
  std::vector<std::string> report(std::chrono::milliseconds limit = 30s) const {
    std::vector<std::string> lines;
    (void)eventually([&] {
      lines.clear();
      std::istringstream in(read_bytes(report_));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return !lines.empty() && lines.back() == "READY";
    }, limit);
    if (lines.empty() || lines.back() != "READY") lines.clear();
    return lines;
  }

  // The pids of the report's line that begins with `head`.
  std::vector<pid_t> pids(const std::string& head) const {
    std::vector<pid_t> found;
    for (const std::string& line : report(0ms)) {
      if (!line.starts_with(head + " ")) continue;
      std::istringstream in(line.substr(head.size()));
      for (pid_t pid; in >> pid;) found.push_back(pid);
    }
    return found;
  }
  std::vector<pid_t> left() const { return pids("LEFT"); }

  std::string log() const { return read_bytes(log_); }

  // Ends the host as `kill -9` does: no handler of its own runs.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }

 private:
  fs::path report_;
  fs::path log_;
  pid_t pid_ = -1;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// How the host's keeper is kept from looking at its groups as it usually does.
struct HiddenCase {
  std::string name;
  std::vector<std::string> args;  // after the place of /proc, made in the test's directory
  std::string proc;               // "" (the real one), "empty" (a directory), "missing" (nothing there)
  bool starves = false;           // the host runs short of descriptors
};
void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class HiddenHost : public ::testing::TestWithParam<HiddenCase> {};

INSTANTIATE_TEST_SUITE_P(
    Keeper, HiddenHost,
    ::testing::Values(
        HiddenCase{"the real /proc", {"--commands", "40", "--leave", "3"}, ""},
        // A chroot without /proc: a directory that shows no process at all.
        HiddenCase{"an empty /proc", {"--commands", "40", "--leave", "3"}, "empty"},
        // A sandbox where /proc cannot be opened.
        HiddenCase{"no /proc", {"--commands", "40", "--leave", "3"}, "missing"},
        // The keeper's start meets a full descriptor table twice; it is
        // started at the next group that needs it.
        HiddenCase{"a full table at the keeper's start", {"--full-at-start", "2", "--leave", "3"}, "", true},
        // The descriptors run short while the groups are looked at: their
        // state cannot be read, so they stay listed.
        HiddenCase{"a table short of descriptors while groups are looked at", {"--leave", "3", "--starve", "2500"}, "",
                   true}),
    [](const auto& info) {
      std::string name;
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The commands are done and their groups run on while the host lives; the
// commands that led them are reaped soon after they end, whatever the keeper
// can see of /proc, and what they left running ends with the host, however it
// ends: a kill -9 here.
TEST_P(HiddenHost, LeftoversEndWithTheHostAndEndedCommandsAreReaped) {
  const HiddenCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  // The sanitizers' own checks take descriptors (a pipe to test whether
  // memory can be read), which a host short of them refuses: they report a
  // fault of their own.
  if (c.starves) GTEST_SKIP() << "a host short of descriptors fails the sanitizers' own checks";
#endif
  TestDir dir;
  std::vector<std::string> args = c.args;
  if (!c.proc.empty()) {
    const fs::path proc = dir / "proc";
    if (c.proc == "empty") fs::create_directory(proc);
    args.insert(args.end(), {"--proc", proc.string()});
  }
  ProbeHost host(dir.path(), args);
  ASSERT_GT(host.pid(), 0) << "cannot start " << VESK_KEEPER_PROBE;
  const auto report = host.report();
  ASSERT_FALSE(report.empty()) << "the host did not get ready: " << read_bytes(dir / "report") << host.log();
  const std::vector<pid_t> left = host.left();
  ASSERT_EQ(left.size(), 3u) << host.log();
  for (const std::string& line : report)
    if (line.starts_with("FULL ")) EXPECT_THAT(line, HasSubstr("Too many open files"));
  if (c.name.starts_with("a full table"))
    EXPECT_EQ(count_of(host.log(), "cannot watch the process groups of sync steps"), 1u) << host.log();
  std::this_thread::sleep_for(1500ms);  // the groups are looked at meanwhile
  for (const pid_t pid : left) EXPECT_FALSE(dead(pid)) << "a leftover was killed while its host lived";
  const std::vector<pid_t> commands = host.pids("COMMANDS");
  const auto unreaped = [&] {
    return std::count_if(commands.begin(), commands.end(), [](pid_t pid) { return proc_state(pid) == 'Z'; });
  };
  EXPECT_TRUE(eventually([&] { return unreaped() == 0; }, 10s))
      << unreaped() << " of " << commands.size() << " ended commands whose groups are empty are not reaped";
  host.kill();
  EXPECT_TRUE(eventually([&] { return std::all_of(left.begin(), left.end(), dead); }, 10s))
      << "leftovers outlived their host: " << host.log();
}

}  // namespace
}  // namespace vesk::process
