/*
 * Checks parallel_for over a BlockingPool. Each index must be called exactly once for counts from
 * zero to a thousand. With no pool, or with a batch below its grain, the calls run in order on the
 * caller. A larger batch spreads over several threads. A pool whose only thread is blocked still
 * lets the call finish. An exception from one call reaches the caller only after every call has
 * ended.
 */
#include "support/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::rt {
namespace {

TEST(ParallelFor, CallsEveryIndexExactlyOnce) {
  auto pool_owner = *rt::BlockingPool::create({.max_threads = 4, .eager = 4});
  auto& pool = *pool_owner;
  // Zero checks that an empty batch calls nothing. A thousand is far more than four threads, so
  // the indices have to be shared out without repeats.
  for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
    // The counters are atomic because calls for different indices may run on pool threads at once.
    // A vector of atomics can be sized but not copied, so it is built in place.
    std::vector<std::atomic<int>> calls(count);
    parallel_for(&pool, count, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
  }
}

TEST(ParallelFor, WithoutAPoolRunsInOrderOnTheCallingThread) {
  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  // With a null pool, the push_back without a lock and the order 0..4 checked below both rely on
  // every call running one after another on this thread.
  parallel_for(nullptr, 5, [&](std::size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(ParallelFor, SpreadsOverThePool) {
  // On a single processor the overlap this test asks for need not happen.
  if (parallel_width() < 2) GTEST_SKIP() << "one processor";
  auto pool_owner = *rt::BlockingPool::create({.max_threads = 4, .eager = 4});
  auto& pool = *pool_owner;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  parallel_for(&pool, 64, [&](std::size_t) {
    // fetch_add returns the count from before this call, so a non-zero value means another call
    // was inside at the same moment. The 2 ms sleep widens that window.
    if (inside.fetch_add(1) > 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_TRUE(overlapped.load());
  EXPECT_GT(threads.size(), 1u);
}

// A batch that would give a helper fewer calls than `per_thread` wakes none:
// it runs on the calling thread, in order. One large enough is spread.
TEST(ParallelFor, ABatchBelowItsGrainRunsOnTheCallingThreadAlone) {
  auto pool_owner = *rt::BlockingPool::create({.max_threads = 4, .eager = 4});
  auto& pool = *pool_owner;
  struct Case {
    std::size_t count;
    std::size_t per_thread;
  };
  // {7, 8} is fewer calls than one grain, so no helper is woken. {8, 8} also stays on the caller,
  // because sharing eight calls with even one helper would leave each side fewer than eight.
  for (const Case c : {Case{1, 1}, Case{7, 8}, Case{8, 8}, Case{3, 4}}) {
    std::vector<std::size_t> order;
    const auto caller = std::this_thread::get_id();
    // A plain bool and an unlocked push_back are used because every call in these cases is
    // expected on the calling thread.
    bool elsewhere = false;
    parallel_for(
        &pool, c.count,
        [&](std::size_t i) {
          elsewhere = elsewhere || std::this_thread::get_id() != caller;
          order.push_back(i);
        },
        c.per_thread);
    std::vector<std::size_t> expected(c.count);
    for (std::size_t i = 0; i < c.count; ++i) expected[i] = i;
    EXPECT_FALSE(elsewhere) << c.count << " per " << c.per_thread;
    EXPECT_EQ(order, expected) << c.count << " per " << c.per_thread;
  }
  // A grain of 0 counts as 1.
  std::atomic<int> calls{0};
  parallel_for(&pool, 5, [&](std::size_t) { ++calls; }, 0);
  EXPECT_EQ(calls.load(), 5);

  // The spreading check below needs two processors. The cases above hold on one.
  if (parallel_width() < 2) return;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  // Sixty-four calls at a grain of eight leave room for several helpers. The sleep keeps the
  // caller from finishing everything before a helper starts.
  parallel_for(
      &pool, 64,
      [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      },
      8);
  EXPECT_GT(threads.size(), 1u);
}

// Every pool thread busy (here: blocked until the call ends): the caller
// does all the work itself instead of waiting for helpers that cannot start.
TEST(ParallelFor, FinishesWhenThePoolCannotHelp) {
  // The pool has one thread, and the blocker posted next takes it. Any helper that parallel_for
  // posts can only queue behind the blocker.
  auto pool_owner = *rt::BlockingPool::create({.max_threads = 1, .eager = 1});
  auto& pool = *pool_owner;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The future is shared because the posted lambda copies it. Release comes only after
  // parallel_for returns, so a full sum proves the caller made every call itself.
  pool.post([released] { released.wait(); });
  std::atomic<int> sum{0};
  parallel_for(&pool, 100, [&](std::size_t i) { sum += static_cast<int>(i); });
  // 4950 is 0 + 1 + ... + 99, that is 99 * 100 / 2.
  EXPECT_EQ(sum.load(), 4950);
  release.set_value();  // the helpers queued behind the blocker find nothing left
  pool.stop();
}

TEST(ParallelFor, AThrownExceptionReachesTheCallerAfterEveryCallEnded) {
  auto pool_owner = *rt::BlockingPool::create({.max_threads = 4, .eager = 4});
  auto& pool = *pool_owner;
  std::atomic<int> ended{0};
  // Index 7 throws, yet all 50 calls are counted. The failure does not stop the remaining indices,
  // and the exception surfaces only after they have all ended.
  EXPECT_THROW(parallel_for(&pool, 50,
                            [&](std::size_t i) {
                              ended.fetch_add(1);
                              if (i == 7) throw std::runtime_error("seven");
                            }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 50);
}

}  // namespace
}  // namespace vesk::rt
