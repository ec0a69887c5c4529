// The blocking pool: threads on demand, growth only for work that waits,
// idle threads going, and a stop that drops queued work.
#include "support/eventually.hpp"
#include "support/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <future>
#include <thread>

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<BlockingPool> make_pool(BlockingPool::Options options) {
  auto pool = BlockingPool::create(std::move(options));
  EXPECT_TRUE(pool.has_value());
  return pool ? std::move(*pool) : nullptr;
}

using vesk::testing::eventually;

TEST(BlockingPool, StartsOneThreadAndAShortBurstStaysNearTheEagerCount) {
  auto pool = make_pool({.max_threads = 64, .eager = 2});
  EXPECT_EQ(pool->thread_count(), 1u);
  std::atomic<int> done{0};
  unsigned most = 0;
  for (int i = 0; i < 2000; ++i) {
    pool->post([&] { done.fetch_add(1); });
    most = std::max(most, pool->thread_count());
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 2000; }));
  // Two eager threads and the one that watches the queue; never 64.
  EXPECT_LE(most, 3u);
}

TEST(BlockingPool, WorkThatKeepsWaitingGrowsThePoolToItsBound) {
  auto pool = make_pool({.max_threads = 8, .eager = 1, .grow_after = 10ms});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 12; ++i) {
    pool->post([&running, gate] {
      running.fetch_add(1);
      gate.wait();
      running.fetch_sub(1);
    });
  }
  // Blocked calls: one thread at first, then one more per wait, up to 8.
  EXPECT_TRUE(eventually([&] { return running.load() == 8; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.load(), 8);
  EXPECT_LE(pool->thread_count(), 9u);  // 8 and the watcher
  release.set_value();
  EXPECT_TRUE(eventually([&] { return running.load() == 0; }));
}

TEST(BlockingPool, IdleThreadsGo) {
  auto pool = make_pool({.max_threads = 8, .eager = 4, .idle_exit = 100ms});
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    pool->post([&] {
      std::this_thread::sleep_for(20ms);
      done.fetch_add(1);
    });
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  EXPECT_TRUE(eventually([&] { return pool->thread_count() == 0; }));
  // Work after that starts a thread again.
  pool->post([&] { done.fetch_add(1); });
  EXPECT_TRUE(eventually([&] { return done.load() == 5; }));
}

TEST(BlockingPool, StopDropsQueuedWorkAndWaitsForRunningWorkWithinItsLimit) {
  auto pool = make_pool({.max_threads = 1, .eager = 1});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> started{false}, second_ran{false};
  pool->post([&started, gate] {
    started = true;
    gate.wait();
  });
  pool->post([&] { second_ran = true; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_FALSE(pool->stop_within(100ms));  // the first still runs
  release.set_value();
  EXPECT_TRUE(pool->stop_within(5000ms));
  EXPECT_FALSE(second_ran.load());
  pool->post([&] { second_ran = true; });  // stopped: dropped
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_ran.load());
}

// The quiet hook marks the end of a burst: a thread going idle while another
// still works is no end.
TEST(BlockingPool, TheQuietHookRunsOnceEveryThreadIsIdleNotWhileWorkRuns) {
  std::atomic<int> quiet{0};
  std::atomic<unsigned> busy_at_quiet{0};
  std::atomic<unsigned> busy{0};
  auto pool = make_pool({.max_threads = 4, .eager = 4, .idle_exit = 50ms, .on_quiet = [&] {
                           quiet.fetch_add(1);
                           busy_at_quiet.fetch_add(busy.load());
                         }});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool->post([&busy, gate] {
    busy.fetch_add(1);
    gate.wait();
    busy.fetch_sub(1);
  });
  ASSERT_TRUE(eventually([&] { return busy.load() == 1; }));
  for (int i = 0; i < 3; ++i) pool->post([] { std::this_thread::sleep_for(10ms); });
  // The short work's threads end idle while the long call still runs.
  EXPECT_TRUE(eventually([&] { return pool->thread_count() == 1u; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.load(), 0);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return quiet.load() == 1 && pool->thread_count() == 0; }));
  EXPECT_EQ(busy_at_quiet.load(), 0u);
  // Four threads end idle together after the next burst: one more call.
  std::promise<void> release_burst;
  std::shared_future<void> burst = release_burst.get_future().share();
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 4; ++i)
    pool->post([&started, &done, burst] {
      started.fetch_add(1);
      burst.wait();
      done.fetch_add(1);
    });
  ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  release_burst.set_value();
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  EXPECT_TRUE(eventually([&] { return pool->thread_count() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.load(), 2) << "once per burst";
}

// Cores are those the process may run on (taskset, a cpuset), not all the
// machine has: a pool's eager threads and a runtime's io threads follow them.
TEST(BlockingPool, UsableCoresFollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    pinned = usable_cores();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

TEST(BlockingPool, ThreadsRunTheStartHook) {
  thread_local bool marked = false;
  std::atomic<bool> seen{false};
  auto pool = make_pool({.max_threads = 2, .eager = 2, .on_thread_start = [] {
                           marked = true;
                           return true;
                         }});
  pool->post([&] { seen = marked; });
  EXPECT_TRUE(eventually([&] { return seen.load(); }));
}

TEST(BlockingPool, AThreadWhoseStartHookFailsIsAThreadNotHad) {
  // The first thread: the pool is not made.
  auto refused = BlockingPool::create({.on_thread_start = [] { return false; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Resource temporarily unavailable (os error 11)");
  // A later one: the work waits for the thread there is.
  std::atomic<int> starts{0};
  auto pool = make_pool({.max_threads = 4, .eager = 4, .on_thread_start = [&] { return starts++ == 0; }});
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) pool->post([&] { ++done; });
  EXPECT_TRUE(eventually([&] { return done.load() == 8; }));
  EXPECT_TRUE(eventually([&] { return pool->thread_count() == 1u; }));
}

}  // namespace
}  // namespace vesk::rt
