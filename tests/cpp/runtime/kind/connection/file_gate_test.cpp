#include "runtime/kind/connection/file_gate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cli_env.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/test_sinks.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using test::TestDir;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- Sequences of steps on one thread -------------------------------------------------

// A script of steps on one gate, run on a single thread: "r1" asks for a read
// turn as holder 1, "w2" for a write turn as holder 2 ("w2@b": on key "b"
// instead of "db"), "-1" gives holder 1's turn back, "x2" cancels holder 2's
// wait. After each step every handler that is ready has run; then `holders`
// lists who holds a turn ("r1 r3", by holder number) and `waiting` counts the
// waiters on "db".
struct Step {
  std::string op;
  std::string holders;
  std::size_t waiting;
};

struct SequenceCase {
  std::string name;
  std::size_t max_readers;
  std::vector<Step> steps;
  friend void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }
};

class GateScript {
 public:
  explicit GateScript(std::size_t max_readers) : gate_(max_readers) {}
  ~GateScript() {
    for (auto& [id, holder] : holders_) holder.permit.reset();
    for (auto& [id, holder] : holders_) holder.cancel.emit(asio::cancellation_type::terminal);
    io_.restart();
    io_.poll();
  }

  void step(const std::string& op) {
    const int id = std::stoi(op.substr(1));
    if (op[0] == 'r' || op[0] == 'w') {
      const auto at = op.find('@');
      const std::string key = at == std::string::npos ? "db" : op.substr(at + 1);
      Holder& holder = holders_[id];
      holder.label = op;
      asio::co_spawn(
          io_,
          [this, &holder, key, access = op[0] == 'r' ? Access::Read : Access::Write]() -> asio::awaitable<void> {
            holder.permit = co_await gate_.acquire(key, access);
          },
          asio::bind_cancellation_slot(holder.cancel.slot(),
                                       [&holder](std::exception_ptr e) { holder.failed = e != nullptr; }));
    } else if (op[0] == '-') {
      holders_.at(id).permit.reset();
    } else if (op[0] == 'x') {
      holders_.at(id).cancel.emit(asio::cancellation_type::terminal);
    }
    io_.restart();
    io_.poll();
  }

  std::string holders() const {
    std::string out;
    for (const auto& [id, holder] : holders_) {
      if (!holder.permit || !holder.permit->held()) continue;
      if (!out.empty()) out += ' ';
      out += holder.label;
    }
    return out;
  }
  bool failed(int id) const { return holders_.at(id).failed; }
  const KeyedGate& gate() const { return gate_; }

 private:
  struct Holder {
    std::string label;
    std::optional<KeyedGate::Permit> permit;
    asio::cancellation_signal cancel;
    bool failed = false;
  };
  asio::io_context io_;
  KeyedGate gate_;
  std::map<int, Holder> holders_;
};

class KeyedGateSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(KeyedGateSequence, TurnsGoAsScripted) {
  const auto& c = GetParam();
  GateScript script(c.max_readers);
  for (const auto& step : c.steps) {
    script.step(step.op);
    EXPECT_EQ(script.holders(), step.holders) << "after " << step.op;
    EXPECT_EQ(script.gate().waiting("db"), step.waiting) << "after " << step.op;
    if (step.op[0] == 'x') EXPECT_TRUE(script.failed(std::stoi(step.op.substr(1)))) << "after " << step.op;
  }
  if (c.steps.back().holders.empty() && c.steps.back().waiting == 0)
    EXPECT_EQ(script.gate().state("db"), KeyedGate::State{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyedGateSequence,
    ::testing::Values(
        SequenceCase{"readers_share", 64, {{"r1", "r1", 0}, {"r2", "r1 r2", 0}, {"-1", "r2", 0}, {"-2", "", 0}}},
        SequenceCase{"writer_waits_for_running_readers",
                     64,
                     {{"r1", "r1", 0}, {"r2", "r1 r2", 0}, {"w3", "r1 r2", 1}, {"-1", "r2", 1}, {"-2", "w3", 0},
                      {"-3", "", 0}}},
        SequenceCase{"waiting_writer_holds_back_new_readers",
                     64,
                     {{"r1", "r1", 0}, {"w2", "r1", 1}, {"r3", "r1", 2}, {"-1", "w2", 1}, {"-2", "r3", 0},
                      {"-3", "", 0}}},
        SequenceCase{"writer_holds_alone",
                     64,
                     {{"w1", "w1", 0}, {"r2", "w1", 1}, {"w3", "w1", 2}, {"-1", "r2", 1}, {"-2", "w3", 0},
                      {"-3", "", 0}}},
        SequenceCase{"writers_in_turn", 64, {{"w1", "w1", 0}, {"w2", "w1", 1}, {"w3", "w1", 2}, {"-1", "w2", 1},
                                             {"-2", "w3", 0}, {"-3", "", 0}}},
        SequenceCase{"readers_behind_a_writer_enter_together",
                     64,
                     {{"w1", "w1", 0}, {"r2", "w1", 1}, {"r3", "w1", 2}, {"w4", "w1", 3}, {"r5", "w1", 4},
                      {"-1", "r2 r3", 2}, {"-2", "r3", 2}, {"-3", "w4", 1}, {"-4", "r5", 0}, {"-5", "", 0}}},
        SequenceCase{"readers_up_to_the_bound",
                     2,
                     {{"r1", "r1", 0}, {"r2", "r1 r2", 0}, {"r3", "r1 r2", 1}, {"-1", "r2 r3", 0}, {"-2", "r3", 0},
                      {"-3", "", 0}}},
        SequenceCase{"bound_keeps_the_order",
                     2,
                     {{"r1", "r1", 0}, {"r2", "r1 r2", 0}, {"r3", "r1 r2", 1}, {"w4", "r1 r2", 2}, {"r5", "r1 r2", 3},
                      {"-1", "r2 r3", 2}, {"-2", "r3", 2}, {"-3", "w4", 1}, {"-4", "r5", 0}, {"-5", "", 0}}},
        SequenceCase{"cancelled_writer_lets_readers_in",
                     64,
                     {{"r1", "r1", 0}, {"w2", "r1", 1}, {"r3", "r1", 2}, {"r4", "r1", 3}, {"x2", "r1 r3 r4", 0},
                      {"-1", "r3 r4", 0}, {"-3", "r4", 0}, {"-4", "", 0}}},
        SequenceCase{"cancelled_reader_leaves_the_queue",
                     64,
                     {{"w1", "w1", 0}, {"r2", "w1", 1}, {"w3", "w1", 2}, {"x2", "w1", 1}, {"-1", "w3", 0},
                      {"-3", "", 0}}},
        SequenceCase{"cancelled_first_writer_hands_on_to_the_next",
                     64,
                     {{"r1", "r1", 0}, {"w2", "r1", 1}, {"w3", "r1", 2}, {"x2", "r1", 1}, {"-1", "w3", 0},
                      {"-3", "", 0}}},
        SequenceCase{"keys_are_separate",
                     64,
                     {{"w1", "w1", 0}, {"w2@b", "w1 w2@b", 0}, {"r3@b", "w1 w2@b", 0}, {"r4", "w1 w2@b", 1},
                      {"-2", "w1 r3@b", 1}, {"-1", "r3@b r4", 0}, {"-3", "r4", 0}, {"-4", "", 0}}}),
    [](const auto& info) { return info.param.name; });

// ---- Many threads ---------------------------------------------------------------------

// Writers on several threads: never two holders at once, and the waiters are
// served in the order they came.
TEST(KeyedGate, WritersOneAtATimeFirstComeFirstServed) {
  KeyedGate gate;
  auto runtime = test::make_runtime(4);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

  auto holder = [&](int id) -> asio::awaitable<void> {
    auto permit = co_await gate.acquire("db", Access::Write);
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    {
      std::lock_guard lock(mu);
      order.push_back(id);
    }
    co_await pause(2ms);
    --inside;
  };

  auto first = runtime->block_on(gate.acquire("db", Access::Write));
  std::vector<std::future<void>> done;
  for (int id = 1; id <= 5; ++id) {
    done.push_back(asio::co_spawn(vesk::rt::spawn_executor(runtime->executor()), holder(id), asio::use_future));
    // Each one queues up before the next starts.
    while (gate.waiting("db") < static_cast<std::size_t>(id)) std::this_thread::sleep_for(1ms);
  }
  first.release();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(gate.is_held("db"));
}

// Readers and writers mixed on several threads: a writer is always alone,
// readers never pass the bound, and with readers arriving all the time the
// writers still get their turns.
TEST(KeyedGate, MixedHoldersKeepTheRules) {
  constexpr std::size_t kBound = 3;
  KeyedGate gate(kBound);
  auto runtime = test::make_runtime(4);
  std::atomic<int> readers{0}, writers{0}, most_readers{0}, broken{0}, writes_done{0};

  auto holder = [&](int id) -> asio::awaitable<void> {
    const Access access = id % 5 == 0 ? Access::Write : Access::Read;
    auto permit = co_await gate.acquire("db", access);
    if (access == Access::Write) {
      if (++writers != 1 || readers.load() != 0) ++broken;
    } else {
      const int now = ++readers;
      if (writers.load() != 0) ++broken;
      int seen = most_readers.load();
      while (now > seen && !most_readers.compare_exchange_weak(seen, now)) {}
    }
    co_await pause(1ms);
    if (access == Access::Write) {
      --writers;
      ++writes_done;
    } else {
      --readers;
    }
  };

  std::vector<std::future<void>> done;
  for (int id = 1; id <= 200; ++id)
    done.push_back(asio::co_spawn(vesk::rt::spawn_executor(runtime->executor()), holder(id), asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_LE(most_readers.load(), static_cast<int>(kBound));
  EXPECT_GT(most_readers.load(), 1);
  EXPECT_EQ(writes_done.load(), 40);
  EXPECT_EQ(gate.state("db"), KeyedGate::State{});
}

TEST(KeyedGate, OtherKeysDoNotWait) {
  KeyedGate gate;
  auto runtime = test::make_runtime();
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto a = co_await gate.acquire("a", Access::Write);
    auto b = co_await gate.acquire("b", Access::Write);
    EXPECT_TRUE(gate.is_held("a"));
    EXPECT_TRUE(gate.is_held("b"));
    EXPECT_EQ(gate.waiting("a"), 0u);
  }());
  EXPECT_FALSE(gate.is_held("a"));
  EXPECT_FALSE(gate.is_held("b"));
}

// A waiter that gives up leaves the queue; the key is free once the holder
// lets go, and the next caller gets it at once.
TEST(KeyedGate, WaiterThatGivesUpLeavesTheQueue) {
  KeyedGate gate;
  auto runtime = test::make_runtime();
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto held = co_await gate.acquire("db", Access::Read);
    auto gave_up = co_await rt::with_timeout(gate.acquire("db", Access::Write), 10ms);
    EXPECT_FALSE(gave_up.has_value());
    EXPECT_EQ(gate.waiting("db"), 0u);
    held.release();
    EXPECT_FALSE(gate.is_held("db"));
    auto again = co_await rt::with_timeout(gate.acquire("db", Access::Write), 1s);
    EXPECT_TRUE(again.has_value());
  }());
  EXPECT_FALSE(gate.is_held("db"));
}

// A permit that moves keeps the hold and its access; the moved-from one gives
// nothing back.
TEST(KeyedGate, MovedPermitKeepsTheHold) {
  KeyedGate gate;
  auto runtime = test::make_runtime();
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto first = co_await gate.acquire("db", Access::Read);
    KeyedGate::Permit moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_EQ(moved.access(), Access::Read);
    first.release();
    EXPECT_EQ(gate.state("db"), (KeyedGate::State{.readers = 1, .writer = false, .waiting = 0}));
    moved.release();
    EXPECT_FALSE(gate.is_held("db"));
  }());
}

TEST(KeyedGate, ProcessGateLetsAsManyReadersAsAnEvaluationRuns) {
  EXPECT_EQ(kMaxReadersPerFile, 64u);
  auto runtime = test::make_runtime();
  runtime->block_on([]() -> asio::awaitable<void> {
    std::vector<KeyedGate::Permit> held;
    for (std::size_t i = 0; i < kMaxReadersPerFile; ++i)
      held.push_back(co_await file_gate().acquire("bound", Access::Read));
    EXPECT_EQ(file_gate().state("bound").readers, kMaxReadersPerFile);
    auto one_more = co_await rt::with_timeout(file_gate().acquire("bound", Access::Read), 10ms);
    EXPECT_FALSE(one_more.has_value());
  }());
  EXPECT_FALSE(file_gate().is_held("bound"));
}

// Waits for a read or write turn on `key` as `asset` with `patience`; true
// once it holds the turn (given back at once).
asio::awaitable<bool> turn_of(KeyedGate* gate, std::string key, Access access, std::string asset,
                              std::chrono::nanoseconds patience) {
  auto permit = co_await gate->acquire(std::move(key), access, GateWaiter{std::move(asset), patience});
  co_return permit.held();
}

// A wait longer than the waiter's own time-out is logged once per asset while
// anyone waits for the key, whatever the access; a wait that ends before its
// time-out (granted or given up), or that never queued, is not. Once the
// line has emptied, the next long wait is logged again.
TEST(KeyedGate, ALongWaitIsLoggedOncePerAssetWhileTheLineLasts) {
  static vesk::testing::MessageRecorder warnings("waiting for a DuckDB file's turn");
  if (!vesk::testing::add_test_sink(&warnings)) GTEST_SKIP() << "another log sink is installed";
  KeyedGate gate;
  const std::string key = "/warned/" + std::to_string(::getpid()) + ".duckdb";
  auto runtime = test::make_runtime();
  const auto spawn = [&](asio::awaitable<bool> op) {
    return asio::co_spawn(rt::spawn_executor(runtime->executor()), std::move(op), asio::use_future);
  };
  const auto count = [&](const std::string& asset) {
    std::size_t n = 0;
    for (const auto& e : warnings.where("path", key)) n += e.at("asset") == asset ? 1 : 0;
    return n;
  };

  EXPECT_TRUE(runtime->block_on(turn_of(&gate, key, Access::Write, "at-once", 0ns)));
  auto holder = runtime->block_on(gate.acquire(key, Access::Write));
  std::vector<std::future<bool>> waits;
  waits.push_back(spawn(turn_of(&gate, key, Access::Read, "hasty", 50ms)));
  waits.push_back(spawn(turn_of(&gate, key, Access::Read, "hasty", 50ms)));
  waits.push_back(spawn(turn_of(&gate, key, Access::Write, "writer", 50ms)));
  waits.push_back(spawn(turn_of(&gate, key, Access::Read, "patient", 10s)));
  auto gone = asio::co_spawn(rt::spawn_executor(runtime->executor()),
                             rt::with_timeout(turn_of(&gate, key, Access::Read, "gone", 300ms), 30ms), asio::use_future);
  EXPECT_FALSE(gone.get().has_value());
  EXPECT_TRUE(vesk::testing::eventually([&] { return count("hasty") == 1 && count("writer") == 1; }, 5s));
  std::this_thread::sleep_for(400ms);  // past the time-out the gone waiter had, and then some
  EXPECT_EQ(count("hasty"), 1u) << "two waits of one asset in one line";
  EXPECT_EQ(count("writer"), 1u);
  EXPECT_EQ(count("patient"), 0u);
  EXPECT_EQ(count("gone"), 0u);
  EXPECT_EQ(count("at-once"), 0u);
  // The waits queue from threads of their own: which of them is warned about
  // first is theirs to settle; each warning holds the asset and the path alone.
  const auto warned = warnings.where("path", key);
  const auto warned_with = [&](const std::string& asset) {
    return std::ranges::find(warned, vesk::testing::MessageRecorder::Event{{"asset", asset}, {"path", key}}) != warned.end();
  };
  EXPECT_TRUE(warned_with("hasty"));
  EXPECT_TRUE(warned_with("writer"));

  holder.release();
  for (auto& w : waits) EXPECT_TRUE(w.get());
  EXPECT_EQ(gate.state(key), KeyedGate::State{});

  holder = runtime->block_on(gate.acquire(key, Access::Write));
  auto again = spawn(turn_of(&gate, key, Access::Read, "hasty", 50ms));
  EXPECT_TRUE(vesk::testing::eventually([&] { return count("hasty") == 2; }, 5s)) << "a new line, a new warning";
  holder.release();
  EXPECT_TRUE(again.get());
}

TEST(DatabaseKey, SpellingsOfOneFileShareAKey) {
  TestDir dir;
  test::write_bytes(dir / "db.duckdb", "");
  std::filesystem::create_symlink(dir / "db.duckdb", dir / "link.duckdb");
  const auto key = database_key((dir / "db.duckdb").string());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(database_key((dir / "." / "db.duckdb").string()), key);
  EXPECT_EQ(database_key((dir / "link.duckdb").string()), key);
  const auto relative = std::filesystem::relative(dir / "db.duckdb", std::filesystem::current_path());
  EXPECT_EQ(database_key(relative.string()), key);
  // A file that does not exist yet still has one key for its spellings.
  EXPECT_EQ(database_key((dir / "new.duckdb").string()), database_key((dir / "sub" / ".." / "new.duckdb").string()));
  EXPECT_NE(database_key((dir / "new.duckdb").string()), key);
}

TEST(DatabaseKey, InMemoryDatabasesAreNotShared) {
  EXPECT_EQ(database_key(":memory:"), std::nullopt);
  EXPECT_EQ(database_key(":memory:named"), std::nullopt);
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
