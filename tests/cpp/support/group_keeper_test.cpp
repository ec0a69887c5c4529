#include "support/process_fixture.hpp"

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

}  // namespace
}  // namespace vesk::process
