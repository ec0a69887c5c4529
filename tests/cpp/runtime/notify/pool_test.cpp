// The queue in front of the notification threads: its bound, what it drops
// first, how drops are reported, and the bounded wait at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/notify/pool.hpp"
#include "support/async.hpp"

namespace vesk::runtime::notify {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::unique_ptr<rt::Runtime> make_runtime() {
  auto made = rt::Runtime::create({2, 1});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Submits `f` (kept or droppable) and hands back its outcome: the value, or
// nullopt when it was dropped.
template <class F>
std::future<std::optional<int>> submit(rt::Runtime& runtime, NotificationPool& pool, F f, bool keep) {
  return asio::co_spawn(rt::spawn_executor(runtime.executor()), pool.run(std::move(f), keep), asio::use_future);
}

// Takes the pool's only thread until released.
struct Blocker {
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::future<std::optional<int>> done;

  Blocker(rt::Runtime& runtime, NotificationPool& pool) {
    auto started = std::make_shared<std::promise<void>>();
    auto started_future = started->get_future();
    done = submit(
        runtime, pool,
        [started, held = held] {
          started->set_value();
          held.wait();
          return -1;
        },
        true);
    started_future.wait();
  }
};

// Waits until every one of `outcomes` is in the queue or was dropped (its
// caller answered), while the pool's only thread is busy: submissions are
// coroutines, so each is waited for before the next keeps the order known.
void wait_queued(const NotificationPool& pool, std::vector<std::future<std::optional<int>>>& outcomes) {
  const auto answered = [&] {
    return static_cast<std::size_t>(std::count_if(outcomes.begin(), outcomes.end(), [](const auto& f) {
      return f.wait_for(0s) == std::future_status::ready;
    }));
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (pool.waiting() + answered() < outcomes.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.waiting() + answered(), outcomes.size());
}

struct BoundCase {
  std::string_view name;
  std::size_t count;             // submitted while the only thread is busy
  std::set<std::size_t> kept;    // indices submitted as kept (suspensions)
  std::set<std::size_t> dropped;  // the indices expected to be dropped
};

class NotificationBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(NotificationBound, DropsTheOldestThatMayBeDropped) {
  const BoundCase& c = GetParam();
  auto runtime = make_runtime();
  std::vector<std::size_t> reports;
  NotificationPool pool(1, {}, [&](std::size_t n) { reports.push_back(n); });
  Blocker blocker(*runtime, pool);

  std::mutex order_mutex;
  std::vector<std::size_t> order;  // the order the jobs ran in
  std::vector<std::future<std::optional<int>>> outcomes;
  for (std::size_t i = 0; i < c.count; ++i) {
    outcomes.push_back(submit(
        *runtime, pool,
        [i, &order, &order_mutex] {
          const std::lock_guard hold(order_mutex);
          order.push_back(i);
          return static_cast<int>(i);
        },
        c.kept.contains(i)));
    wait_queued(pool, outcomes);
  }
  EXPECT_EQ(pool.waiting(), c.count - c.dropped.size());
  // A dropped one's caller hears at once, while the thread is still busy.
  for (std::size_t i : c.dropped) {
    ASSERT_EQ(outcomes[i].wait_for(5s), std::future_status::ready) << i;
    EXPECT_EQ(outcomes[i].get(), std::nullopt) << i;
  }
  blocker.release.set_value();
  std::vector<std::size_t> expected_order;
  for (std::size_t i = 0; i < c.count; ++i) {
    if (c.dropped.contains(i)) continue;
    expected_order.push_back(i);
    ASSERT_EQ(outcomes[i].wait_for(5s), std::future_status::ready) << i;
    EXPECT_EQ(outcomes[i].get(), static_cast<int>(i));
  }
  EXPECT_EQ(order, expected_order);
  // The first drop is reported at once, the rest of the minute's later.
  if (c.dropped.empty()) EXPECT_TRUE(reports.empty());
  else EXPECT_EQ(reports, std::vector<std::size_t>{1});
  EXPECT_EQ(pool.settle(0ms), 0u);
  if (c.dropped.size() > 1) EXPECT_EQ(reports, (std::vector<std::size_t>{1, c.dropped.size() - 1}));
}

std::set<std::size_t> range(std::size_t from, std::size_t to) {
  std::set<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) out.insert(i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotificationBound,
    ::testing::Values(
        BoundCase{"at_the_bound_nothing_is_dropped", 100, {}, {}},
        BoundCase{"the_oldest_go_first", 103, {}, {0, 1, 2}},
        BoundCase{"suspensions_are_passed_over", 103, {0, 1, 3}, {2, 4, 5}},
        BoundCase{"only_suspensions_waiting_are_all_kept", 102, range(0, 102), {}},
        BoundCase{"the_newest_goes_when_it_is_the_only_one_that_may", 101, range(0, 100), {100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotificationDrops, AreReportedOnceAMinuteWithTheirCount) {
  auto runtime = make_runtime();
  std::atomic<std::int64_t> seconds{0};
  std::vector<std::size_t> reports;
  NotificationPool pool(
      1, [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); },
      [&](std::size_t n) { reports.push_back(n); });
  Blocker blocker(*runtime, pool);
  std::vector<std::future<std::optional<int>>> outcomes;
  const auto add = [&] { outcomes.push_back(submit(*runtime, pool, [] { return 0; }, false)); };
  for (std::size_t i = 0; i < NotificationPool::kMaxWaiting; ++i) {
    add();
    wait_queued(pool, outcomes);
  }

  // Each later one drops one: at 0 s, three times within the minute, then at 61 s and at 70 s.
  const std::vector<std::pair<std::int64_t, std::vector<std::size_t>>> steps = {
      {0, {1}}, {10, {1}}, {20, {1}}, {59, {1}}, {61, {1, 4}}, {70, {1, 4}}};
  for (const auto& [at, expected] : steps) {
    seconds = at;
    add();
    wait_queued(pool, outcomes);
    EXPECT_EQ(pool.waiting(), NotificationPool::kMaxWaiting);
    EXPECT_EQ(reports, expected) << "at " << at << " s";
  }
  // What is still unreported when the pool settles is reported then.
  blocker.release.set_value();
  EXPECT_EQ(pool.settle(5s), 0u);
  EXPECT_EQ(reports, (std::vector<std::size_t>{1, 4, 1}));
}

// A job that stands for a request: runs until it is given up, or for `for_`.
auto request_like(std::chrono::milliseconds for_, std::shared_ptr<std::atomic<bool>> saw_abort) {
  return [for_, saw_abort] {
    const auto until = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < until) {
      if (rt::work_aborted()) {
        saw_abort->store(true);
        return 1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  };
}

struct SettleCase {
  std::string_view name;
  std::chrono::milliseconds job;    // how long each of the 3 jobs runs (2 threads)
  std::chrono::milliseconds limit;  // the settle's limit
  std::optional<std::chrono::milliseconds> cut_after;  // cut_short from another thread
  std::size_t not_done;
  std::chrono::milliseconds at_least, at_most;  // how long the settle took
  std::chrono::milliseconds settle_after = 0ms;  // the settle starts this long after the cutter
};

class NotificationSettle : public ::testing::TestWithParam<SettleCase> {};

TEST_P(NotificationSettle, WaitsAtMostItsLimitThenGivesUp) {
  const SettleCase& c = GetParam();
  auto runtime = make_runtime();
  NotificationPool pool(2);
  auto saw_abort = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<std::optional<int>>> outcomes;
  for (int i = 0; i < 3; ++i) outcomes.push_back(submit(*runtime, pool, request_like(c.job, saw_abort), false));
  std::this_thread::sleep_for(50ms);  // two run, one waits
  std::thread cutter;
  if (c.cut_after)
    cutter = std::thread([&] {
      std::this_thread::sleep_for(*c.cut_after);
      pool.cut_short();
    });
  std::this_thread::sleep_for(c.settle_after);
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t not_done = pool.settle(c.limit);
  const auto took = std::chrono::steady_clock::now() - t0;
  if (cutter.joinable()) cutter.join();
  EXPECT_EQ(not_done, c.not_done);
  EXPECT_GE(took, c.at_least);
  EXPECT_LE(took, c.at_most);
  EXPECT_EQ(saw_abort->load(), c.not_done > 0) << "what still ran was told to give up";
  // Every caller has its answer once settle returned: a value, or dropped.
  std::size_t dropped = 0;
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready);
    dropped += outcome.get() ? 0 : 1;
  }
  EXPECT_EQ(dropped, c.not_done > 0 ? 1u : 0u);
  // Nothing is taken afterwards.
  auto late = submit(*runtime, pool, [] { return 7; }, true);
  ASSERT_EQ(late.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(late.get(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotificationSettle,
    ::testing::Values(SettleCase{"all_done_in_time", 100ms, 5000ms, std::nullopt, 0, 100ms, 2000ms},
                      SettleCase{"the_limit_passes", 5000ms, 300ms, std::nullopt, 3, 250ms, 1500ms},
                      SettleCase{"cut_short", 5000ms, 10000ms, 200ms, 3, 150ms, 1500ms},
                      // Given up before the settle: what ran ended at once, what waited never starts.
                      SettleCase{"cut_before_the_settle", 5000ms, 10000ms, 0ms, 3, 0ms, 1000ms, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::runtime::notify
