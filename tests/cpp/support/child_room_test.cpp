#include "support/child_room.hpp"

#include <fstream>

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
  detail::ChildRoom& room() { return children_.room(); }

 private:
  rlimit saved_{};
  Children children_;
};

// A soft open-file limit of at least `least` whose reserve holds what is
// open already (the test peers that other tests of this program started
// and keep for its whole run, the test's runtime), as the reserve of a host
// holds the host's own files.
rlim_t room_test_limit(rlim_t least) {
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
  return std::max<rlim_t>(least, 2 * (open + 8));
}

// `command` with nothing captured, as a Command condition runs (its output
// is this process's): it holds only its pidfd here.
Command uncaptured(Command command) {
  command.stdout_mode = Stdio::Inherit;
  command.stderr_mode = Stdio::Inherit;
  return command;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(ChildRoom, TheStartsFollowTheOpenFileLimitAndTheCores) {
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

struct BudgetCase {
  std::size_t limit;
  DescriptorBudget expected;
};

TEST(ChildRoom, TheDescriptorsAreSharedOutByTheSoftLimit) {
  for (const BudgetCase& c : std::vector<BudgetCase>{
           {7, {7, 3, 0, 4}},
           {64, {64, 32, 4, 28}},
           {256, {256, 64, 24, 168}},
           {1024, {1024, 256, 96, 672}},
           {65536, {65536, 1024, 8064, 56448}},
           {std::size_t{1} << 40, {std::size_t{1} << 20, 1024, 130944, 916608}},
       }) {
    const DescriptorBudget got = descriptor_budget(c.limit);
    EXPECT_EQ(got.limit, c.expected.limit) << c.limit;
    EXPECT_EQ(got.reserve, c.expected.reserve) << c.limit;
    EXPECT_EQ(got.leftovers, c.expected.leftovers) << c.limit;
    EXPECT_EQ(got.children, c.expected.children) << c.limit;
    EXPECT_EQ(got.reserve + got.leftovers + got.children, got.limit) << c.limit;
  }
  // Read anew: the limit as it is now.
  FileLimit limit(256);
  EXPECT_EQ(descriptor_budget().children, 168u);
}

TEST(ChildRoom, AChildIsCountedByTheDescriptorsItHolds) {
  FileLimit limit(room_test_limit(64));
  auto rt = make_runtime(2, limit.children());
  detail::ChildRoom& room = limit.room();
  EXPECT_EQ(descriptors_to_start(sh("true")), 7u);
  EXPECT_EQ(descriptors_to_start(uncaptured(sh("true"))), 1u);
  const auto counts = rt->block_on([&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    const auto ex = co_await asio::this_coro::executor;
    // Both pipes and the pidfd while it runs; its pipes as a leftover's once
    // it exited and left something running on them; nothing once that ends.
    auto started = co_await start(sh("sleep 0.5 & echo started"), ex);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return seen;
    seen.push_back(room.held());
    auto out = co_await started->wait(10s);
    EXPECT_TRUE(out.has_value());
    seen.push_back(room.held());
    seen.push_back(room.left());
    co_await sleep_for(1500ms);
    seen.push_back(room.left());
    // A child whose wait gave up at its time-out holds none of them.
    auto abandoned = co_await start(uncaptured(sh("sleep 1")), ex);
    EXPECT_TRUE(abandoned.has_value());
    if (!abandoned) co_return seen;
    seen.push_back(room.held());
    EXPECT_FALSE((co_await abandoned->wait(20ms)).has_value());
    seen.push_back(room.held());
    seen.push_back(room.left());
    co_return seen;
  }());
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 0, 2, 0, 1, 0, 0}));
}

TEST(ChildRoom, MoreChildrenThanTheDescriptorsHoldWaitTheirTurnAndAllRun) {
  // Five times the children whose pipes and pidfds fit in the budget: each
  // runs, at most a budget's worth at a time, so sleeping 0.2 s each they
  // take five rounds or more.
  FileLimit limit(room_test_limit(64));
  auto rt = make_runtime(2, limit.children());
  const std::size_t at_once = descriptor_budget().children / 3;
  const int kChildren = 5 * static_cast<int>(at_once);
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
  EXPECT_EQ(limit.room().held(), 0u);
}

TEST(ChildRoom, AStartWaitsForTheDescriptorsOfRunningChildren) {
  // Children that run until they are killed, as many as would take one and
  // a half times the limit's descriptors: the starts past the budget wait, and each
  // runs once others were killed and gave theirs back. None fails for lack
  // of descriptors.
  FileLimit limit(room_test_limit(64));
  const std::size_t n = descriptor_budget().limit / 2;
  auto rt = make_runtime(2, limit.children());
  TestDir dir;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most_at_once{0};
  // Kills the running children once no more have started for 1.2 s (longer
  // than a start counts among the starts).
  std::thread killer([&] {
    std::size_t seen = 0;
    auto changed = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(50ms);
      std::vector<pid_t> pids;
      for (const auto& e : fs::directory_iterator(dir.path())) pids.push_back(std::stoi(e.path().filename().string()));
      most_at_once = std::max(most_at_once.load(), pids.size());
      if (pids.size() != seen) {
        seen = pids.size();
        changed = std::chrono::steady_clock::now();
        continue;
      }
      if (pids.empty() || std::chrono::steady_clock::now() - changed < 1200ms) continue;
      for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        fs::remove(dir.path() / std::to_string(pid));
      }
      seen = 0;
    }
  });
  std::vector<std::future<ProcessResult<Output>>> pending;
  for (std::size_t i = 0; i < n; ++i)
    pending.push_back(asio::co_spawn(vesk::rt::spawn_executor(rt->executor()),
                                     run(sh("echo $$ > \"$1/$$\"; exec sleep 30", {dir.path().string()}), 60s),
                                     asio::use_future));
  std::size_t killed = 0;
  for (auto& p : pending) {
    const auto out = p.get();
    EXPECT_TRUE(out.has_value()) << out.error().display();
    if (out && out->status.signal() == SIGKILL) ++killed;
  }
  done = true;
  killer.join();
  EXPECT_EQ(killed, n);
  EXPECT_LE(most_at_once.load(), descriptor_budget().children / 3);
}

TEST(ChildRoom, ChildrenAbandonedAtTheirTimeOutHoldNoDescriptorAndAreReaped) {
  // Twice as many as the limit: each would hold its pidfd. They are reaped
  // once they end all the same, also those leading a group of their own.
  FileLimit limit(room_test_limit(64));
  const std::size_t n = 2 * descriptor_budget().limit;
  auto rt = make_runtime(2, limit.children());
  std::vector<pid_t> pids;
  const auto failed = rt->block_on([&]() -> asio::awaitable<std::optional<ProcessError>> {
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < n; ++i) {
      Command cmd = uncaptured(Command{.program = "sleep", .args = {"1"}});
      cmd.new_process_group = i % 2 == 0;
      auto child = co_await start(cmd, ex);
      if (!child) co_return child.error();
      pids.push_back(child->pid());
      const auto out = co_await child->wait(10ms);
      EXPECT_FALSE(out.has_value());
    }
    // An awaited child starts at once after them.
    const auto before = std::chrono::steady_clock::now();
    auto out = co_await run(sh("echo ok"), 10s);
    EXPECT_TRUE(out && out->out == "ok\n");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    co_return std::nullopt;
  }());
  ASSERT_FALSE(failed.has_value()) << pids.size() << " started: " << failed->display();
  EXPECT_EQ(limit.room().held(), 0u);
  for (const pid_t pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); }, 10s)) << pid;
}

// Fills this process's table up to `free` descriptors while it lives.
class FullTable {
 public:
  explicit FullTable(std::size_t free) {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (std::size_t i = 0; i < free && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~FullTable() {
    for (const int fd : held_) ::close(fd);
  }
  FullTable(const FullTable&) = delete;
  FullTable& operator=(const FullTable&) = delete;

 private:
  std::vector<int> held_;
};

TEST(ChildRoom, AStartThatMeetsAFullTableWaitsForAChildToGiveBack) {
  // The host holds more than its reserve: 12 descriptors are left, so two
  // children start (a start takes 7 for a moment, a child holds 3), and the
  // next ones meet a full table. They wait for the first to give theirs
  // back, and all run.
  FileLimit limit(room_test_limit(64));
  auto rt = make_runtime(2, limit.children());
  ASSERT_TRUE(rt->block_on(run(sh("true"), 10s)).has_value());  // what is made on first use is there
  std::vector<std::future<ProcessResult<Output>>> pending;
  {
    FullTable table(12);
    for (int i = 0; i < 6; ++i)
      pending.push_back(asio::co_spawn(vesk::rt::spawn_executor(rt->executor()),
                                       run(sh("sleep 0.3; echo \"$1\"", {std::to_string(i)}), 60s), asio::use_future));
    for (int i = 0; i < 6; ++i) {
      const auto out = pending[i].get();
      EXPECT_TRUE(out.has_value()) << out.error().display();
      if (out) EXPECT_EQ(out->out, std::to_string(i) + "\n");
    }
  }
  // With no child holding any, a full table is the start's own error.
  const auto out = [&] {
    FullTable table(0);
    return rt->block_on(run(sh("true"), 10s));
  }();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Kind::Spawn);
  EXPECT_THAT(out.error().display(), HasSubstr("Too many open files"));
}

// Records the room's warnings while it lives.
class RoomWarnings final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    if (throwing.load() && level == log::Level::Warn && target == "vesk_core::support::process")
      throw std::bad_alloc();
    return level == log::Level::Warn && target == "vesk_core::support::process";
  }
  void write(log::Level, std::string_view, std::string_view message, const log::Fields& fields) override {
    std::lock_guard lock(mu);
    std::map<std::string, std::string> named{{"message", std::string(message)}};
    for (const auto& f : fields) named[f.name] = f.value;
    seen.push_back(std::move(named));
  }
  std::vector<std::map<std::string, std::string>> with(std::string_view message) {
    std::lock_guard lock(mu);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& event : seen)
      if (event.at("message") == message) out.push_back(event);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
  std::atomic<bool> throwing{false};  // enabled() throws, as a log call that cannot allocate
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> seen;
};

RoomWarnings* room_warnings() {
  static RoomWarnings sink;
  static const bool installed = vesk::testing::add_test_sink(&sink);
  if (!installed) return nullptr;
  sink.clear();
  return &sink;
}

TEST(ChildRoom, LeftoversPastTheirReserveAreWarnedAboutOnce) {
  RoomWarnings* sink = room_warnings();
  if (sink == nullptr) GTEST_SKIP() << "another log sink is installed";
  FileLimit limit(room_test_limit(64));
  const DescriptorBudget budget = descriptor_budget();
  auto rt = make_runtime(2, limit.children());
  // Steps that exit and leave something running on both their pipes for 2 s:
  // more than their reserve holds. The starts go on, the leftovers' excess
  // counted against the children's.
  const std::size_t leftovers = budget.leftovers / 2 + 4;
  for (std::size_t i = 0; i < leftovers; ++i) {
    auto out = run_on(*rt, sh("sleep 2 & echo started"), 10s);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, "started\n");
  }
  EXPECT_EQ(limit.room().left(), 2 * leftovers);
  const auto warned = sink->with("leftovers hold more descriptors than their reserve");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("reserve"), std::to_string(budget.leftovers));
  EXPECT_TRUE(eventually([&] { return limit.room().left() == 0; }, 10s));
}

// A room filled by children: the next start waits, or not. The children run
// until the test opens their gate, so how long the filling takes on a busy
// machine changes nothing.
struct RoomFill {
  std::string name;
  std::string script;  // "$1" is the gate: a file that appears when the test lets go
  std::size_t (*fill)(const DescriptorBudget&);  // how many children fill it
  bool awaited;  // the waits go on while the next start comes; else each ended first
  bool next_waits;  // the next start waits until the gate opens
};
void PrintTo(const RoomFill& c, std::ostream* os) { *os << c.name; }

class ChildRoomFilled : public ::testing::TestWithParam<RoomFill> {};

TEST_P(ChildRoomFilled, TheNextStartWaitsOnlyForDescriptorsAChildWillGiveBack) {
  const RoomFill& c = GetParam();
  FileLimit limit(room_test_limit(64));
  const std::size_t fill = c.fill(descriptor_budget());
  auto rt = make_runtime(2, limit.children());
  TestDir dir;
  const std::string gate = (dir.path() / "gate").string();
  std::vector<pid_t> groups;
  struct Seen {
    bool filled = false;
    bool before_gate = false;  // the next start ran before the gate opened
    bool after_gate = false;   // ... or once it had
  };
  const Seen seen = rt->block_on([&]() -> asio::awaitable<Seen> {
    Seen out;
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < fill; ++i) {
      Command cmd = sh(c.script, {gate});
      cmd.new_process_group = true;
      auto child = co_await start(cmd, ex);
      EXPECT_TRUE(child.has_value()) << child.error().display();
      if (!child) co_return out;
      groups.push_back(child->pid());
      if (c.awaited) {
        asio::co_spawn(ex, [](Child held) -> asio::awaitable<void> { (void)co_await held.wait(); }(std::move(*child)),
                       asio::detached);
      } else {
        EXPECT_TRUE((co_await child->wait(30s)).has_value());
      }
    }
    out.filled = true;
    // A wait for room that is given up takes none: the second start below
    // stands where the first stood.
    const auto early = co_await vesk::rt::with_timeout(run(sh("true"), 10s), c.next_waits ? 700ms : 10s);
    out.before_gate = early && *early;
    std::ofstream{gate}.flush();
    if (!out.before_gate) {
      const auto late = co_await vesk::rt::with_timeout(run(sh("true"), 10s), 20s);
      out.after_gate = late && *late;
    }
    co_return out;
  }());
  std::ofstream{gate}.flush();
  for (const pid_t group : groups) ::killpg(group, SIGKILL);
  ASSERT_TRUE(seen.filled) << c.name;
  if (c.next_waits) {
    EXPECT_FALSE(seen.before_gate) << c.name << ": started while every descriptor was held";
    EXPECT_TRUE(seen.after_gate) << c.name << ": no start once the children gave theirs back";
  } else {
    EXPECT_TRUE(seen.before_gate) << c.name << ": the start waited for children nobody awaits";
  }
}

// Runs until the gate "$1" appears.
constexpr const char* kUntilGate = "while [ ! -e \"$1\" ]; do sleep 0.02; done";

INSTANTIATE_TEST_SUITE_P(
    Table, ChildRoomFilled,
    ::testing::Values(
        // Each holds both pipes and its pidfd until it ends, as many as
        // start without a wait: the next start waits for the first end.
        RoomFill{"running, awaited", kUntilGate,
                 [](const DescriptorBudget& b) { return (b.children - descriptors_to_start(sh("true"))) / 3 + 1; },
                 true, true},
        // Each left something on its pipes, within the leftovers' reserve:
        // it holds none of the children's.
        RoomFill{"exited, a leftover holding its output", std::string(kUntilGate) + " & echo started",
                 [](const DescriptorBudget& b) { return b.leftovers / 2; }, false, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ChildRoom, AStartCalledOffBeforeItsSpawnStartsNothingAndTakesNoRoom) {
  FileLimit limit(room_test_limit(64));
  auto rt = make_runtime(2, limit.children());
  TestDir dir;
  const std::string marker = (dir.path() / "ran").string();
  const std::atomic<bool> called_off{true};
  const auto refused = rt->block_on([&]() -> asio::awaitable<std::optional<ProcessError::Kind>> {
    auto started = co_await start(sh("touch \"$1\"", {marker}), co_await asio::this_coro::executor, std::nullopt,
                                  &called_off);
    if (started) co_return std::nullopt;
    co_return started.error().kind;
  }());
  EXPECT_EQ(refused, std::optional(ProcessError::Kind::Cancelled));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(limit.room().held(), 0u);
}

TEST(ChildRoom, AWaitGivenUpTakesNoRoom) {
  FileLimit limit(room_test_limit(64));
  const std::size_t budget = descriptor_budget().children;
  auto rt = make_runtime(2, limit.children());
  const bool whole = rt->block_on([budget]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    auto all = try_take_room(ex, budget);
    EXPECT_TRUE(all.has_value());
    // The descriptors are spent: one more start waits, and is given up.
    EXPECT_FALSE((co_await vesk::rt::with_timeout(wait_for_room(4), 50ms)).has_value());
    all.reset();
    // Every descriptor is back; none went to the start that was given up.
    co_return try_take_room(ex, budget).has_value();
  }());
  EXPECT_TRUE(whole);
  EXPECT_EQ(limit.room().held(), 0u);
}

TEST(ChildRoom, AWaitLongerThanTheWaitersOwnTimeOutIsLoggedOncePerAsset) {
  RoomWarnings* sink = room_warnings();
  if (sink == nullptr) GTEST_SKIP() << "another log sink is installed";
  FileLimit limit(room_test_limit(64));
  const std::size_t room = child_room();
  auto rt = make_runtime(2, limit.children());
  const auto started = rt->block_on([&]() -> asio::awaitable<std::size_t> {
    const auto ex = co_await asio::this_coro::executor;
    // Room taken by starts of the last moment: the next wait lasts until
    // they are past their first second.
    std::vector<RoomTicket> held;
    for (std::size_t i = 0; i < room; ++i)
      if (auto ticket = try_take_room(ex, 0)) held.push_back(std::move(*ticket));
    EXPECT_EQ(held.size(), room);
    auto one = [](std::string asset, std::chrono::nanoseconds patience) -> asio::awaitable<bool> {
      auto ticket = co_await wait_for_room(1, RoomWaiter{std::move(asset), patience});
      co_return ticket.has_value();
    };
    auto a = asio::co_spawn(ex, one("patient", 5s), asio::use_future);
    auto b = asio::co_spawn(ex, one("hasty", 100ms), asio::use_future);
    auto c = asio::co_spawn(ex, one("hasty", 100ms), asio::use_future);
    co_await sleep_for(3s);
    co_return std::size_t{a.get()} + b.get() + c.get();
  }());
  EXPECT_EQ(started, 3u);
  const auto warned = sink->with("waiting for room to start a child");
  ASSERT_EQ(warned.size(), 1u) << "one warning, for the asset whose own time-out passed";
  EXPECT_EQ(warned[0].at("asset"), "hasty");
  EXPECT_EQ(warned[0].at("room"), std::to_string(room));
  EXPECT_EQ(warned[0].at("running"), std::to_string(room));
  EXPECT_EQ(warned[0].at("budget"), std::to_string(descriptor_budget().children));
}

TEST(ChildRoom, TheNextInLineTakesOverWatchingTheAgesWhenTheFirstGivesUp) {
  // Room taken by starts that are never given back: only their age frees
  // it. The first in line gives up, by a cancelled wait or by a warning
  // that throws; the second still gets room once they are a second old, with
  // nothing else happening in the room.
  RoomWarnings* sink = room_warnings();
  if (sink == nullptr) GTEST_SKIP() << "another log sink is installed";
  for (const bool throwing : {false, true}) {
    FileLimit limit(room_test_limit(64));
    const std::size_t room = child_room();
    auto rt = make_runtime(2, limit.children());
    const auto got = rt->block_on([&]() -> asio::awaitable<std::optional<std::chrono::nanoseconds>> {
      using namespace asio::experimental::awaitable_operators;
      std::vector<RoomTicket> held;
      for (std::size_t i = 0; i < room; ++i)
        if (auto ticket = try_take_room(co_await asio::this_coro::executor, 0)) held.push_back(std::move(*ticket));
      EXPECT_EQ(held.size(), room);
      const auto started = std::chrono::steady_clock::now();
      auto first = [&]() -> asio::awaitable<bool> {
        if (!throwing) co_return (co_await vesk::rt::with_timeout(wait_for_room(1), 100ms)).has_value();
        sink->throwing = true;
        try {
          (void)co_await wait_for_room(1, RoomWaiter{"hasty", 10ms});
        } catch (const std::bad_alloc&) {
          sink->throwing = false;
          co_return false;
        }
        sink->throwing = false;
        co_return true;
      };
      auto second = [&]() -> asio::awaitable<bool> {
        co_await sleep_for(20ms);
        auto ticket = co_await vesk::rt::with_timeout(wait_for_room(1), 4s);
        co_return ticket && *ticket;
      };
      const auto [first_got, second_got] = co_await (first() && second());
      EXPECT_FALSE(first_got);
      if (!second_got) co_return std::nullopt;
      co_return std::chrono::steady_clock::now() - started;
    }());
    ASSERT_TRUE(got.has_value()) << "the second in line never got room" << (throwing ? " (a throwing warning)" : "");
    EXPECT_LT(*got, 2s);
  }
}

}  // namespace
}  // namespace vesk::process
