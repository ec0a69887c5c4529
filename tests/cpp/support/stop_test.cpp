#include "support/stop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "support/eventually.hpp"

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;
using vesk::testing::eventually;

std::unique_ptr<Runtime> make() {
  auto rt = Runtime::create({2, 2});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

asio::awaitable<int> after(std::chrono::milliseconds wait, int value, std::shared_ptr<std::atomic<bool>> began = {}) {
  if (began) *began = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
  if (value < 0) throw std::runtime_error("the operation failed");
  co_return value;
}

struct RaceCase {
  std::string name;
  std::chrono::milliseconds op;            // how long the operation takes
  std::optional<std::chrono::milliseconds> stop_after;  // when the stop comes; 0: before the start
  int value;                               // < 0: the operation fails
  std::string expected;                    // "7", "stopped" or the failure's text
  bool began;                              // whether the operation began at all
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class UntilStopped : public ::testing::TestWithParam<RaceCase> {};

TEST_P(UntilStopped, TheFirstToEndDecides) {
  const RaceCase& c = GetParam();
  auto rt = make();
  Stop stop;
  if (c.stop_after == 0ms) stop.request();
  asio::steady_timer later(rt->executor());
  if (c.stop_after && *c.stop_after > 0ms) {
    later.expires_after(*c.stop_after);
    later.async_wait([stop](const boost::system::error_code& ec) {
      if (!ec) stop.request();
    });
  }
  auto began = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    const auto r = rt->block_on(until_stopped(after(c.op, c.value, began), stop));
    outcome = r ? std::to_string(*r) : "stopped";
  } catch (const std::runtime_error& e) {
    outcome = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  later.cancel();
  EXPECT_EQ(outcome, c.expected);
  EXPECT_EQ(began->load(), c.began);
  EXPECT_LT(took, 5s) << "the race waited for the slower side";
  EXPECT_EQ(stop.waits(), 0u) << "a wait stayed behind";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UntilStopped,
    ::testing::Values(RaceCase{"the operation first", 10ms, std::nullopt, 7, "7", true},
                      RaceCase{"the operation before a late stop", 10ms, 3000ms, 7, "7", true},
                      RaceCase{"the stop before the start", 10ms, 0ms, 7, "stopped", false},
                      RaceCase{"the stop while it waits", 60s, 50ms, 7, "stopped", true},
                      RaceCase{"the operation fails first", 10ms, 60s, -1, "the operation failed", true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Hundreds of waits end at one request; those that came and went before it
// left nothing behind, and a wait after it ends at once.
TEST(Stop, EndsEveryWaitAtOnceAndKeepsNoneThatEnded) {
  auto rt = make();
  Stop stop;
  for (int i = 0; i < 500; ++i) ASSERT_EQ(rt->block_on(until_stopped(after(0ms, i), stop)), i);
  EXPECT_EQ(stop.waits(), 0u);
  constexpr int kWaits = 300;
  std::vector<std::future<std::optional<int>>> waits;
  for (int i = 0; i < kWaits; ++i)
    waits.push_back(
        asio::co_spawn(spawn_executor(rt->executor()), until_stopped(after(1h, i), stop), asio::use_future));
  ASSERT_TRUE(eventually([&] { return stop.waits() == kWaits; }));
  const auto requested = std::chrono::steady_clock::now();
  stop.request();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w.get(), std::nullopt);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 5s);
  EXPECT_EQ(stop.waits(), 0u);
  EXPECT_TRUE(rt->block_on(stop.wait()));
  stop.request();  // a second request changes nothing
  EXPECT_TRUE(stop.requested());
}

// A cancellation from outside ends the race in that cancellation, not as a stop.
TEST(Stop, AnOuterCancellationIsNoStop) {
  auto rt = make();
  Stop stop;
  asio::cancellation_signal cancel;
  const auto ex = spawn_executor(rt->executor());
  auto ended = asio::co_spawn(ex, until_stopped(after(1h, 1), stop),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return stop.waits() == 1u; }));
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(ended.get(), std::exception);
  EXPECT_FALSE(stop.requested());
  EXPECT_EQ(stop.waits(), 0u);
}

// A permit handed to a wait just as the stop comes is dropped with the wait,
// and so given back: the semaphore never loses it, however the two meet.
TEST(Stop, WhatAnOperationHandsOverAtTheStopIsGivenBack) {
  auto rt = make();
  for (int round = 0; round < 300; ++round) {
    AsyncSemaphore permits(rt->executor(), 1);
    Stop stop;
    auto held = permits.try_acquire();
    ASSERT_TRUE(held);
    const auto ex = spawn_executor(rt->executor());
    auto waited = asio::co_spawn(ex, until_stopped(permits.acquire(), stop), asio::use_future);
    ASSERT_TRUE(eventually([&] { return stop.waits() == 1u; }));
    // The permit and the stop, in either order, from two threads at once.
    std::thread giver([&] { held->release(); });
    stop.request();
    giver.join();
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    auto permit = waited.get();
    if (permit) {
      EXPECT_FALSE(permits.try_acquire()) << "round " << round << ": the wait holds it";
      permit->release();
    }
    EXPECT_TRUE(permits.try_acquire()) << "round " << round << ": the permit was lost";
  }
}

}  // namespace
}  // namespace vesk::rt
