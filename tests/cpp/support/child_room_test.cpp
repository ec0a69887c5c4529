#include "support/process_fixture.hpp"

namespace vesk::process {
namespace {

using namespace fixture;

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

}  // namespace
}  // namespace vesk::process
