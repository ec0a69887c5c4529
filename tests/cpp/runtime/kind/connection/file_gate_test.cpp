#include "runtime/kind/connection/file_gate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cli_env.hpp"
#include "support/async.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using test::TestDir;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Several tasks on several threads take one key: never two holders at once,
// and the waiters are served in the order they came.
TEST(KeyedGate, OneHolderAtATimeFirstComeFirstServed) {
  KeyedGate gate;
  auto runtime = test::make_runtime(4);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

  auto holder = [&](int id) -> asio::awaitable<void> {
    auto permit = co_await gate.acquire("db");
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

  auto first = runtime->block_on(gate.acquire("db"));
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

TEST(KeyedGate, OtherKeysDoNotWait) {
  KeyedGate gate;
  auto runtime = test::make_runtime();
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto a = co_await gate.acquire("a");
    auto b = co_await gate.acquire("b");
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
    auto held = co_await gate.acquire("db");
    auto gave_up = co_await rt::with_timeout(gate.acquire("db"), 10ms);
    EXPECT_FALSE(gave_up.has_value());
    EXPECT_EQ(gate.waiting("db"), 0u);
    held.release();
    EXPECT_FALSE(gate.is_held("db"));
    auto again = co_await rt::with_timeout(gate.acquire("db"), 1s);
    EXPECT_TRUE(again.has_value());
  }());
  EXPECT_FALSE(gate.is_held("db"));
}

// A permit that moves keeps the hold; the moved-from one gives nothing back.
TEST(KeyedGate, MovedPermitKeepsTheHold) {
  KeyedGate gate;
  auto runtime = test::make_runtime();
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto first = co_await gate.acquire("db");
    KeyedGate::Permit moved = std::move(first);
    EXPECT_FALSE(first.held());
    first.release();
    EXPECT_TRUE(gate.is_held("db"));
    moved.release();
    EXPECT_FALSE(gate.is_held("db"));
  }());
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
