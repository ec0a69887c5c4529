#include "support/process_fixture.hpp"

namespace vesk::process {
namespace {

using namespace fixture;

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
  // its pipes, and exits. The leftover holds them until the test writes a
  // file once the wait has returned (or a minute has passed), so the wait
  // ends well within that only if it ended with the exit (its time-out
  // bounds only that), not with the pipes; the output up to then is whole,
  // and the leftover is neither killed nor cut off: let go, it writes far
  // more than a pipe holds and still gets to its marker.
  TestDir dir;
  const fs::path go = dir / "go";
  const fs::path marker = dir / "leftover-finished";
  Command cmd = sh("head -c 3000000 /dev/zero | tr '\\0' o; "
                   "(i=0; while [ ! -e \"$1\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
                   "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; echo > \"$2\") & "
                   "echo started",
                   {go.string(), marker.string()});
  cmd.new_process_group = true;
  cmd.on_abandon = OnAbandon::Kill;
  const auto started = std::chrono::steady_clock::now();
  const auto out = run_on(*rt_, cmd, 20s);
  const auto waited = std::chrono::steady_clock::now() - started;
  const bool marked_before_go = fs::exists(marker);
  write_bytes(go, "");
  EXPECT_LT(waited, 20s) << "the wait ended with the pipes, not with the exit";
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(out->status.success());
  ASSERT_EQ(out->out.size(), 3000000u + 8u);
  EXPECT_EQ(std::count(out->out.begin(), out->out.end(), 'o'), 3000000);
  EXPECT_TRUE(out->out.ends_with("started\n"));
  EXPECT_EQ(out->err, "");
  EXPECT_FALSE(marked_before_go);
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }, 60s)) << "what the child left behind was stopped";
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

}  // namespace
}  // namespace vesk::process
