// Command conditions as real child processes, and the time-out of a
// condition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/evaluate/command.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/evaluate/evaluate_fixture.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "runtime/kind/connection/file_gate.hpp"
#include "support/process.hpp"
#include "support/test_sinks.hpp"

namespace vesk::runtime::evaluate {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// One command and the status it must produce; PrintTo shows the label as the parameter in failure
// output.
struct ExitCase {
  std::string label;
  std::vector<std::string> run;
  // Otherwise this is the exact drift message expected.
  std::optional<std::string> drifted;  // nullopt: ready
};
// gtest finds this overload by argument-dependent lookup.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class CommandExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CommandExit, MapsTheExitStatus) {
  auto rt = make_runtime();
  const auto& c = GetParam();
  // The arguments are the condition, the asset name "a", no connection, and a default time-out of
  // 60 s given as seconds and nanoseconds.
  const auto r = rt->block_on(evaluate_condition(command_condition("cmd", c.run), "a", nullptr, {60, 0}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->condition_type, "Command");
  // Exit code 0 maps to ready; any other exit maps to drifted, with a message naming argv[0] and
  // the code.
  if (c.drifted) EXPECT_EQ(r->status, ConditionStatus::drifted(*c.drifted));
  else EXPECT_EQ(r->status, ConditionStatus::ready());
}

// The signal case has the shell send TERM to itself, and the message shows "signal" in place of a
// number. The last case passes "a b" as single arguments to test with no shell, so it is ready
// only if argv reaches the program unsplit.
INSTANTIATE_TEST_SUITE_P(CommandExit, CommandExit,
                         ::testing::Values(ExitCase{"exit 0", {"sh", "-c", "exit 0"}, std::nullopt},
                                           ExitCase{"exit 3", {"sh", "-c", "exit 3"}, "'sh' exited with code 3"},
                                           ExitCase{"killed by a signal", {"sh", "-c", "kill -TERM $$"},
                                                    "'sh' exited with code signal"},
                                           ExitCase{"arguments unchanged, no shell",
                                                    {"test", "a b", "=", "a b"},
                                                    std::nullopt}));

// A program not found on PATH fails to spawn, which gives an error of kind Command rather than a
// drifted status.
TEST(CommandCondition, MissingProgramIsACommandError) {
  auto rt = make_runtime();
  const auto r = rt->block_on(
      evaluate_condition(command_condition("cmd", {"vesk-no-such-program-xyz", "--flag"}), "a", nullptr, {60, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EvaluateError::Kind::Command);
  EXPECT_THAT(r.error().display(), StartsWith("command error: failed to spawn 'vesk-no-such-program-xyz': "));
}

// The child must not see VESK_EVAL_SECRET, while the declared MINE is built from the host:
// "x-${VESK_EVAL_SOURCE}" expands to "x-from-host".
TEST(CommandCondition, GetsOnlyTheFilteredEnvironment) {
  auto rt = make_runtime();
  ::setenv("VESK_EVAL_SECRET", "leaked", 1);
  ::setenv("VESK_EVAL_SOURCE", "from-host", 1);
  // Ready only when the host's other variables are absent, the declared
  // entry is set (with its reference expanded) and PATH came through.
  const auto cond = command_condition(
      "env", {"sh", "-c", R"(test -z "$VESK_EVAL_SECRET" && test "$MINE" = "x-from-host" && test -n "$PATH")"},
      std::nullopt, {{"MINE", "x-${VESK_EVAL_SOURCE}"}});
  // The variables are unset right after this call, before any assertion can return early, so later
  // tests never see them.
  const auto r = rt->block_on(evaluate_condition(cond, "a", nullptr, {60, 0}));
  ::unsetenv("VESK_EVAL_SECRET");
  ::unsetenv("VESK_EVAL_SOURCE");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, ConditionStatus::ready());
}

TEST(CommandCondition, UndefinedReferenceIsAnEnvironmentError) {
  auto rt = make_runtime();
  ::unsetenv("VESK_EVAL_UNSET");
  // A reference to an unset variable fails the whole evaluation before the command starts, with
  // the resolution error's message.
  const auto cond = command_condition("env", {"true"}, std::nullopt, {{"X", "${VESK_EVAL_UNSET}"}});
  const auto r = rt->block_on(evaluate_condition(cond, "a", nullptr, {60, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "subprocess env resolution error: undefined environment variable 'VESK_EVAL_UNSET' referenced in ${...} "
            "template");
}

// ---- Time-outs ----------------------------------------------------------------------

TEST(ConditionTimeout, OwnTimeoutElseTheDefault) {
  // The condition's own "1.5s" parses to 1 s plus 500,000,000 ns and wins over the 3600 s default;
  // with none of its own, the default {7, 250} comes back unchanged.
  EXPECT_EQ(condition_timeout(command_condition("c", {"true"}, "1.5s"), {3600, 0}), (DurationValue{1, 500'000'000}));
  EXPECT_EQ(condition_timeout(command_condition("c", {"true"}), {7, 250}), (DurationValue{7, 250}));
}

// Polls up to 200 times, 10 ms apart (about 2 s), for the file the shell writes. The trailing
// newline shows that echo has finished writing, and 0 is returned if it never does, which the
// caller's ASSERT_GT catches.
pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::string text = read_bytes(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A two-second time-out on a ten-second command: Timeout showing 2, the
// command still running afterwards, and reaped (no zombie) once it ends.
TEST(ConditionTimeout, TimedOutCommandKeepsRunningAndIsReaped) {
  auto rt = make_runtime();
  TestDir dir;
  const auto pid_file = dir / "pid";
  // exec makes sleep take over the shell's pid, so the pid written from $$ is the sleeping command
  // itself.
  const auto cond = command_condition("slow", {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 10"}, "2s");
  const auto start = std::chrono::steady_clock::now();
  const auto r = rt->block_on(evaluate_condition(cond, "a", nullptr, {3600, 0}));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "condition 'slow' timed out after 2s");
  // The bounds show the call returns at the 2 s time-out, not after the 10 s sleep.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 8s);

  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  // After the time-out, the child is still alive and not yet a zombie.
  EXPECT_TRUE(running_not_zombie(pid)) << "the abandoned command was stopped";
  // End it early; the runtime must reap it, so it leaves the process table.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Polls up to 300 times, 10 ms apart, for the pid to leave the process table, which happens only
  // once the runtime has reaped it.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !listed(pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the ended command was left as a zombie";
}

TEST(ConditionTimeout, DefaultAppliesAndFractionIsDropped) {
  // The default {1, 500'000'000} fires after 1.5 s on a 5 s sleep; the message drops the fraction
  // and shows "1s".
  auto rt = make_runtime();
  // No own time-out: the default of 1.5 s fires, shown as 1.
  const auto r = rt->block_on(
      evaluate_condition(command_condition("d", {"sleep", "5"}), "a", nullptr, {1, 500'000'000}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "condition 'd' timed out after 1s");
}

TEST(ConditionTimeout, HugeTimeoutNeverFires) {
  auto rt = make_runtime();
  // Neither the largest duration nor UINT64_MAX / 2 seconds may wrap into an instant time-out, so
  // `true` must finish ready.
  for (const DurationValue limit : {DurationValue::max(), DurationValue{UINT64_MAX / 2, 0}}) {
    const auto r = rt->block_on(evaluate_condition(command_condition("h", {"true"}), "a", nullptr, limit));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, ConditionStatus::ready());
  }
}

}  // namespace
}  // namespace vesk::runtime::evaluate

namespace vesk::runtime::evaluate {
namespace {

TEST(CommandCondition, HoldsItsDuckDbFileAloneWhileItRuns) {
  // A command of an asset on a DuckDB file (a dbt test, say) opens the file
  // read-write: it holds the file's writer gate while it runs, and the gate
  // is free again once it has exited or timed out. Without such a file it
  // takes no gate.
  auto rt = make_runtime();
  // The process id in the file name gives separate test processes separate gate keys; database_key
  // maps the path to the key the gate uses.
  kind::connection::DuckDbConnection on_file("gated-" + std::to_string(::getpid()) + ".duckdb");
  const auto key = *kind::connection::database_key(on_file.path());
  auto& gate = kind::connection::file_gate();
  struct Case {
    std::string name;
    Connection* connection;
    std::vector<std::string> run;
    DurationValue timeout;
    bool gated;
  };
  // A DuckDB file gates a 0.6 s run, and the same file gates a 5 s sleep cut off at 0.6 s; without
  // a connection, no gate is taken.
  for (const Case& c : {Case{"duckdb", &on_file, {"sleep", "0.6"}, {60, 0}, true},
                        Case{"duckdb, timed out", &on_file, {"sleep", "5"}, {0, 600'000'000}, true},
                        Case{"no connection", nullptr, {"sleep", "0.6"}, {60, 0}, false}}) {
    std::atomic<bool> seen_writer{false};
    std::atomic<bool> done{false};
    // The watcher samples the gate every 10 ms, so a hold of about 0.6 s gets many samples.
    std::thread watcher([&] {
      while (!done) {
        if (gate.state(key).writer) seen_writer = true;
        std::this_thread::sleep_for(10ms);
      }
    });
    const auto r = rt->block_on(evaluate_condition(command_condition("cmd", c.run), "a", c.connection, c.timeout));
    done = true;
    watcher.join();
    EXPECT_EQ(seen_writer.load(), c.gated) << c.name;
    // The gate must be free after the call in every case, including the timed-out one.
    EXPECT_FALSE(gate.is_held(key)) << c.name << ": the gate outlived the condition";
    // Only the timed-out case has 0 whole seconds.
    if (c.timeout.secs == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, EvaluateError::Kind::Timeout) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    }
  }
}

// What holds a condition back before its own process starts is this
// process's own queueing: a database file's turn taken by another asset's
// write, or room to start a child taken by other starts. Its time-out counts
// from its own start, so it waits and then runs. A wait for the file's turn
// longer than that time-out is logged once, naming the asset and the file.
struct Queueing {
  std::string name;
  kind::DesiredCondition condition;
  // True means every room ticket is taken; false means the file's writer gate is held.
  bool full_room;  // else the file's writer gate is held
};
void PrintTo(const Queueing& c, std::ostream* os) { *os << c.name; }

class ConditionQueueing : public ::testing::TestWithParam<Queueing> {};

TEST_P(ConditionQueueing, DoesNotCountAgainstTheTimeOut) {
  // Static, so the recorder is registered once across all four parameters; add_test_sink returns
  // false when another sink is already installed.
  static vesk::testing::MessageRecorder turn_warnings("waiting for a DuckDB file's turn");
  static const bool recording = vesk::testing::add_test_sink(&turn_warnings);
  const Queueing& c = GetParam();
  // With full_room, the runtime uses this room, which starts empty, so hold can take all of it.
  process::Children children;  // an empty room of the test's own
  auto rt = make_runtime(c.full_room ? &children : nullptr);
  TestDir dir;
  kind::connection::DuckDbConnection on_file((dir / "busy.duckdb").string());
  // Creates the DuckDB file before its key is taken from the path.
  const auto made = rt->block_on(on_file.execute_sql("CREATE TABLE t AS SELECT 1 AS x"));
  ASSERT_TRUE(made) << made.error().display();
  const auto key = *kind::connection::database_key(on_file.path());
  const auto started = std::chrono::steady_clock::now();
  const auto r = rt->block_on([&]() -> asio::awaitable<EvaluateResult<ConditionResult>> {
    using namespace asio::experimental::awaitable_operators;
    // Held for 1.2 s by another piece of work of this process.
    auto hold = [](bool full_room, std::string key) -> asio::awaitable<void> {
      // hold either takes every ticket try_take_room hands out until it returns none, or takes the
      // file's write permit, then keeps them for 1.2 s; they are released when the coroutine ends.
      std::vector<process::RoomTicket> tickets;
      kind::connection::KeyedGate::Permit turn;
      if (full_room) {
        const auto ex = co_await asio::this_coro::executor;
        while (auto ticket = process::try_take_room(ex, 0)) tickets.push_back(std::move(*ticket));
      } else {
        turn = co_await kind::connection::file_gate().acquire(key, kind::connection::Access::Write);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(1200ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
    // late starts 50 ms after hold, so hold already has its tickets or permit. Its 0.5 s time-out
    // is shorter than the roughly 1.15 s it must wait, so success shows that queueing is not
    // counted.
    auto late = [&]() -> asio::awaitable<EvaluateResult<ConditionResult>> {
      asio::steady_timer settle(co_await asio::this_coro::executor);
      settle.expires_after(50ms);
      co_await settle.async_wait(asio::use_awaitable);
      co_return co_await evaluate_condition(c.condition, "a", &on_file, {0, 500'000'000});
    };
    // The && operator runs both coroutines at once and waits for both; since hold yields void, the
    // result is late's.
    co_return co_await (hold(c.full_room, key) && late());
  }());
  ASSERT_TRUE(r) << c.name << ": " << r.error().display();
  EXPECT_EQ(r->status, ConditionStatus::ready()) << c.name;
  // Any ready result reached in under 900 ms would mean the condition never waited for hold.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << c.name << ": it did not wait";
  if (!recording) GTEST_SKIP() << "another log sink is installed; the warning is not observable";
  // Warnings are matched by the file's key. With the room full, the file was free, so there must
  // be none; with the gate held, there must be exactly one, naming asset "a" and the path.
  const auto warned = turn_warnings.where("path", key);
  if (c.full_room) {
    EXPECT_TRUE(warned.empty()) << c.name << ": the file was free";
  } else {
    ASSERT_EQ(warned.size(), 1u) << c.name;
    EXPECT_EQ(warned[0], (vesk::testing::MessageRecorder::Event{{"asset", "a"}, {"path", key}})) << c.name;
  }
}

// The generator gives indexed names, because the case names contain spaces and commas that gtest
// does not accept.
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionQueueing,
    ::testing::Values(Queueing{"command, the file's writer busy", command_condition("cmd", {"true"}), false},
                      Queueing{"SQL, the file's writer busy", sql_condition("sql", "SELECT true"), false},
                      Queueing{"command, the room full", command_condition("cmd", {"true"}), true},
                      Queueing{"SQL, the room full", sql_condition("sql", "SELECT true"), true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The test coroutine holds the file's write permit for the whole call, so the command waits for
// its turn until with_timeout cancels it after 300 ms. The command never runs, so no marker
// appears, and afterwards nothing waits on the key and the gate is free.
TEST(ConditionQueueing, ACancelledCallEndsTheWaitAndRunsNothing) {
  auto rt = make_runtime();
  TestDir dir;
  kind::connection::DuckDbConnection on_file((dir / "held.duckdb").string());
  const auto key = *kind::connection::database_key(on_file.path());
  const auto marker = dir / "ran";
  const auto started = std::chrono::steady_clock::now();
  const bool gave_up = rt->block_on([&]() -> asio::awaitable<bool> {
    auto held = co_await kind::connection::file_gate().acquire(key, kind::connection::Access::Write);
    auto r = co_await rt::with_timeout(
        evaluate_condition(command_condition("cmd", {"touch", marker.string()}, "1s"), "a", &on_file, {60, 0}),
        300ms);
    // A result with no value means with_timeout gave up on the call.
    co_return !r.has_value();
  }());
  EXPECT_TRUE(gave_up);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(kind::connection::file_gate().is_held(key));
  EXPECT_EQ(kind::connection::file_gate().waiting(key), 0u);
}

}  // namespace
}  // namespace vesk::runtime::evaluate
