#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support/once.hpp"

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make(unsigned workers = 2, unsigned blocking = 2) {
  auto rt = Runtime::create({workers, blocking});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

TEST(Runtime, BlockOnReturnsTheTaskValue) {
  auto rt = make();
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_EQ(rt->worker_count(), 2u);
}

// Tasks spawned from a coroutine start only once it lets go of its thread
// when wrapped: a spawner handing out many tasks is not held up by their
// first steps. Unwrapped, the first task runs inline before the loop goes on.
TEST(StartedLater, SpawnedTasksStartAfterTheSpawnerLetsGo) {
  auto rt = make(1);
  for (const bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "started later" : "spawned as is");
    const auto order = rt->block_on([wrapped]() -> asio::awaitable<std::vector<std::string>> {
      auto seen = std::make_shared<std::vector<std::string>>();
      auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
          co_await asio::this_coro::executor, 2);
      const auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 2; ++i) {
        // Arguments, not captures: the coroutine outlives this statement.
        auto body = [](auto seen, auto done, int i) -> asio::awaitable<void> {
          seen->push_back("task " + std::to_string(i));
          done->try_send(boost::system::error_code{});
          co_return;
        }(seen, done, i);
        asio::co_spawn(spawn_executor(ex), wrapped ? started_later(std::move(body)) : std::move(body), asio::detached);
        seen->push_back("spawned " + std::to_string(i));
      }
      for (int i = 0; i < 2; ++i) co_await done->async_receive(asio::use_awaitable);
      co_return *seen;
    }());
    if (wrapped) {
      EXPECT_EQ(order, (std::vector<std::string>{"spawned 0", "spawned 1", "task 0", "task 1"}));
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"task 0", "spawned 0", "task 1", "spawned 1"}));
    }
  }
}

// Whether `signo` is blocked in the calling thread.
bool blocked_here(int signo) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// A signal sent to the process must reach the host's threads: a worker or a
// pool thread that took the host's Ctrl-C would leave the host's blocking
// call waiting. Fault signals stay open everywhere.
TEST(Runtime, ItsThreadsLeaveTheHostsSignalsToTheHost) {
  ASSERT_FALSE(blocked_here(SIGINT));
  auto rt = make();
  EXPECT_FALSE(blocked_here(SIGINT));  // the creating thread's mask is as it was
  const auto on_worker = rt->block_on([]() -> asio::awaitable<std::vector<bool>> {
    co_return std::vector<bool>{blocked_here(SIGINT), blocked_here(SIGTERM), blocked_here(SIGSEGV)};
  }());
  EXPECT_EQ(on_worker, (std::vector<bool>{true, true, false}));
  const auto on_pool = rt->block_on([]() -> asio::awaitable<std::vector<bool>> {
    co_return co_await run_blocking([] { return std::vector<bool>{blocked_here(SIGINT), blocked_here(SIGTERM)}; });
  }());
  EXPECT_EQ(on_pool, (std::vector<bool>{true, true}));
}

TEST(Runtime, BlockOnRethrowsWhatEscapesTheTask) {
  auto rt = make();
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesWithTheResult) {
  auto rt = make();
  auto& pool = rt->blocking_pool();
  const auto caller = std::this_thread::get_id();
  const auto result = rt->block_on([&]() -> asio::awaitable<std::thread::id> {
    co_return co_await spawn_blocking(pool, [] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(result, caller);
}

TEST(SpawnBlocking, RethrowsInTheAwaitingCoroutine) {
  auto rt = make();
  auto& pool = rt->blocking_pool();
  const bool caught = rt->block_on([&]() -> asio::awaitable<bool> {
    try {
      co_await spawn_blocking(pool, []() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

// Whichever finishes first decides; both races are checked.
TEST(WithTimeout, TheFasterSideWins) {
  auto rt = make();
  auto& pool = rt->blocking_pool();
  const auto fast = rt->block_on(
      with_timeout(spawn_blocking(pool, [] { return 7; }), std::chrono::nanoseconds(5s)));
  EXPECT_EQ(fast, std::optional<int>(7));

  // The abandoned side owns its latch: it outlives this frame.
  auto release = std::make_shared<std::latch>(1);
  const auto slow = rt->block_on(with_timeout(spawn_blocking(pool, [release] {
                                                release->wait();
                                                return 8;
                                              }),
                                              std::chrono::nanoseconds(20ms)));
  EXPECT_EQ(slow, std::nullopt);
  release->count_down();
}

// A cancellation of the whole race from outside (a task cancelled at a
// stop) ends it in the cancellation, not in a time-out: the timer's side,
// which ends quietly when the operation won, still fails when cancelled
// before anything ended.
TEST(WithTimeout, AnOuterCancellationIsNoTimeOut) {
  auto rt = make();
  // A wait that would take an hour, cancelled from outside after 20 ms.
  std::promise<std::string> ended;
  auto ended_future = ended.get_future();
  asio::cancellation_signal cancel;
  const auto ex = asio::make_strand(rt->executor());
  // The executor is a parameter, not a capture: a coroutine's frame keeps
  // its parameters, while the lambda object holding captures is gone once
  // the co_spawn call returns.
  asio::co_spawn(
      ex,
      [](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        asio::steady_timer hour(ex);
        hour.expires_after(1h);
        auto r = co_await with_timeout(
            [](asio::steady_timer& timer) -> asio::awaitable<int> {
              co_await timer.async_wait(asio::use_awaitable);
              co_return 1;
            }(hour),
            std::chrono::nanoseconds(5s));
        co_return r ? "finished" : "timed out";
      }(ex),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, std::string outcome) {
        if (!error) return ended.set_value(outcome);
        // The operation's own cancellation, or, when both sides failed,
        // the race's report of both.
        try {
          std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          ended.set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
        } catch (const asio::multiple_exceptions& e) {
          try {
            std::rethrow_exception(e.first_exception());
          } catch (const boost::system::system_error& first) {
            ended.set_value(first.code() == asio::error::operation_aborted ? "cancelled" : first.what());
          } catch (...) {
            ended.set_value("other failure");
          }
        } catch (...) {
          ended.set_value("other failure");
        }
      }));
  std::this_thread::sleep_for(20ms);
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended_future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended_future.get(), "cancelled");
}

// An operation that fails ends the race at once with its own failure: it is
// neither a time-out nor a wait for the limit. Both kinds of operation are
// checked, a coroutine and blocking work.
TEST(WithTimeout, AFailingOperationFailsAtOnceWithItsOwnError) {
  auto rt = make();
  auto& pool = rt->blocking_pool();
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>()> op;
  };
  const std::vector<Case> cases = {
      {"coroutine",
       []() -> asio::awaitable<int> {
         // Fails after a suspension, as a coroutine's failure comes.
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         throw std::runtime_error("the operation's own failure");
       }},
      {"blocking work",
       [&pool]() -> asio::awaitable<int> {
         return spawn_blocking(pool, []() -> int { throw std::runtime_error("the operation's own failure"); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    std::string outcome;
    try {
      const auto r = rt->block_on(with_timeout(c.op(), std::chrono::nanoseconds(30s)));
      outcome = r ? "finished" : "timed out";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, "the operation's own failure");
    // Far from the limit: the failure did not wait for the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST(WithTimeout, ALimitTooLargeNeverFires) {
  auto rt = make();
  auto& pool = rt->blocking_pool();
  const auto r = rt->block_on(with_timeout(spawn_blocking(pool, [] { return 1; }),
                                           std::chrono::nanoseconds::max()));
  EXPECT_EQ(r, std::optional<int>(1));
}

// Work abandoned on a time-out keeps running with data it owns, after the
// caller's frame is gone.
TEST(WithTimeout, AbandonedWorkKeepsItsDataAlive) {
  auto rt = make();
  auto& pool = rt->blocking_pool();
  auto go = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<std::string>>();
  auto finished_future = finished->get_future();
  auto go_future = go->get_future().share();
  {
    auto payload = std::make_shared<std::string>("still here");
    const auto r = rt->block_on(with_timeout(
        spawn_blocking(pool,
                       [payload, go_future, finished] {
                         go_future.wait();
                         finished->set_value(*payload);
                         return 0;
                       }),
        std::chrono::nanoseconds(10ms)));
    EXPECT_EQ(r, std::nullopt);
  }
  go->set_value();
  ASSERT_EQ(finished_future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(finished_future.get(), "still here");
}

// Shutdown waits for blocking work that is running and drops work that has
// not started.
TEST(Runtime, ShutdownWaitsForRunningAndDropsQueued) {
  auto rt = make(1, 1);
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_ran{false};
  std::latch started(1);
  rt->blocking_pool().post([&] {
    started.count_down();
    std::this_thread::sleep_for(100ms);
    first_done = true;
  });
  rt->blocking_pool().post([&] { second_ran = true; });
  started.wait();
  rt->shutdown();
  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(second_ran.load());
  rt->shutdown();  // idempotent
}

TEST(PoisonableOnceGuard, AFailedCreationIsNeverRetried) {
  PoisonableOnce<int> once;
  int attempts = 0;
  auto failing = [&]() -> std::expected<std::unique_ptr<int>, std::string> {
    ++attempts;
    return std::unexpected(std::string("no threads"));
  };
  const auto first = once.get(failing);
  const auto second = once.get([&]() -> std::expected<std::unique_ptr<int>, std::string> {
    ++attempts;
    return std::make_unique<int>(1);
  });
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error(), "no threads");
  EXPECT_EQ(second.error(), "no threads");
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(once.poisoned());
}

TEST(PoisonableOnceGuard, AThrowPoisonsToo) {
  PoisonableOnce<int> once;
  const auto first = once.get([]() -> std::expected<std::unique_ptr<int>, std::string> {
    throw std::runtime_error("thrown");
  });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "thrown");
  EXPECT_TRUE(once.poisoned());
}

TEST(PoisonableOnceGuard, ConcurrentCallersShareOneValue) {
  PoisonableOnce<int> once;
  std::atomic<int> attempts{0};
  std::vector<std::future<int*>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      return *once.get([&]() -> std::expected<std::unique_ptr<int>, std::string> {
        ++attempts;
        std::this_thread::sleep_for(20ms);
        return std::make_unique<int>(5);
      });
    }));
  }
  int* first = results[0].get();
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].get(), first);
  EXPECT_EQ(attempts.load(), 1);
}

TEST(SharedRuntime, IsCreatedOnceAndReused) {
  auto a = shared_runtime();
  auto b = shared_runtime();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
}

TEST(AsyncSemaphore, NoMoreThanItsPermitsAtOnce) {
  auto rt = make(4, 2);
  constexpr int kTasks = 24;
  std::atomic<int> inside{0}, most{0}, done{0};
  rt->block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto permits = std::make_shared<AsyncSemaphore>(ex, 3);
    auto finished = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(spawn_executor(ex), [&, permits, finished]() -> asio::awaitable<void> {
        auto permit = co_await permits->acquire();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
        co_await pause.async_wait(asio::use_awaitable);
        --inside;
        if (++done == kTasks) finished->try_send(boost::system::error_code{});
      }, asio::detached);
    }
    co_await finished->async_receive(asio::use_awaitable);
  }());
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(most.load(), 3) << "three permits, and the tasks overlap";
}

// Waits queued on `permits` with plain handlers, each with a cancellation
// signal of its own; what each got, in the order they got it. One thread
// runs everything, so the order is the semaphore's.
struct QueuedWaits {
  explicit QueuedWaits(AsyncSemaphore& permits, int n) : signals(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i)
      permits.async_acquire(asio::bind_cancellation_slot(
          signals[static_cast<std::size_t>(i)].slot(), [this, i](boost::system::error_code error, AsyncSemaphore::Permit p) {
            if (error) {
              aborted.push_back(i);
              EXPECT_EQ(error, asio::error::operation_aborted);
            } else {
              served.push_back(i);
              held.push_back(std::move(p));
            }
          }));
  }
  std::vector<asio::cancellation_signal> signals;
  std::vector<int> served, aborted;
  std::vector<AsyncSemaphore::Permit> held;
};

int free_permits(AsyncSemaphore& permits) {
  std::vector<AsyncSemaphore::Permit> taken;
  while (auto p = permits.try_acquire()) taken.push_back(std::move(*p));
  return static_cast<int>(taken.size());
}

TEST(AsyncSemaphore, ServesWaitsInTurnAndACancelledWaitTakesNoPermit) {
  asio::io_context io;
  AsyncSemaphore permits(io.get_executor(), 1);
  auto first = permits.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(permits.try_acquire().has_value()) << "its one permit is out";
  QueuedWaits waits(permits, 5);
  io.poll();
  EXPECT_TRUE(waits.served.empty());

  // Cancelling the third, and the first cancelled twice, costs the others nothing.
  waits.signals[2].emit(asio::cancellation_type::terminal);
  waits.signals[0].emit(asio::cancellation_type::terminal);
  waits.signals[0].emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(waits.aborted, (std::vector<int>{2, 0}));
  EXPECT_TRUE(waits.served.empty()) << "a cancelled wait hands no permit on";

  first->release();
  io.poll();
  EXPECT_EQ(waits.served, (std::vector<int>{1}));
  // A permit handed on is the waiter's: a later cancellation changes nothing.
  waits.signals[1].emit(asio::cancellation_type::terminal);
  for (std::size_t k = 0; k < 2; ++k) {
    waits.held.front().release();
    waits.held.erase(waits.held.begin());
    io.poll();
  }
  EXPECT_EQ(waits.served, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(waits.aborted, (std::vector<int>{2, 0}));
  waits.held.clear();
  EXPECT_EQ(free_permits(permits), 1) << "exactly the one permit is back";
}

TEST(AsyncSemaphore, APermitWhoseHandlerNeverRunsComesBack) {
  auto io = std::make_unique<asio::io_context>();
  AsyncSemaphore permits(io->get_executor(), 1);
  auto first = permits.try_acquire();
  ASSERT_TRUE(first.has_value());
  bool ran = false;
  permits.async_acquire([&ran](boost::system::error_code, AsyncSemaphore::Permit) { ran = true; });
  first->release();  // handed to the wait, whose handler is queued and never run
  io.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(free_permits(permits), 1);
}

// Waits still queued when their io_context goes are destroyed with it, as
// asio's own pending operations are, and their coroutines with them: these
// own the semaphore, as a run's tasks own their places. The permit they wait
// for is held meanwhile by a task of another io_context; given back after
// the first one went, it returns to the semaphore (and touches nothing of
// the context that went), and nothing of the semaphore is left behind.
TEST(AsyncSemaphore, WaitsStillQueuedWhenTheirContextGoesAreDestroyedWithIt) {
  asio::io_context elsewhere;
  std::weak_ptr<AsyncSemaphore> semaphore_seen;
  std::weak_ptr<int> frames_seen;
  bool free_after = false;
  {
    asio::io_context io;
    auto permits = std::make_shared<AsyncSemaphore>(io.get_executor(), 1);
    semaphore_seen = permits;
    asio::co_spawn(
        elsewhere,
        [](std::shared_ptr<AsyncSemaphore> permits, bool& free_after) -> asio::awaitable<void> {
          {
            auto held = co_await permits->acquire();
            asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          free_after = permits->try_acquire().has_value();
        }(permits, free_after),
        asio::detached);
    elsewhere.poll();
    auto owned_by_frames = std::make_shared<int>(1);
    frames_seen = owned_by_frames;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [](std::shared_ptr<AsyncSemaphore> permits, std::shared_ptr<int>) -> asio::awaitable<void> {
            (void)co_await permits->acquire();
          }(permits, owned_by_frames),
          asio::detached);
    }
    permits.reset();
    owned_by_frames.reset();
    io.run_for(20ms);
    ASSERT_FALSE(frames_seen.expired()) << "the waits are queued";
  }
  EXPECT_TRUE(frames_seen.expired()) << "the waiting coroutines outlived their context";
  elsewhere.run_for(5s);
  EXPECT_TRUE(free_after) << "the permit given back did not return to the semaphore";
  EXPECT_TRUE(semaphore_seen.expired()) << "the semaphore outlived its owners";
}

// Tasks on strands of their own take and give back permits while about half
// of them are cancelled at any point of their wait: no permit is lost or
// doubled, and never more than the permits hold one at once.
TEST(AsyncSemaphore, CancellationsRacingReleasesKeepEveryPermit) {
  auto rt = make(4, 2);
  constexpr int kTasks = 3000;
  constexpr int kPermits = 3;
  auto permits = std::make_shared<AsyncSemaphore>(rt->executor(), kPermits);
  std::atomic<int> inside{0}, most{0}, served{0}, aborted{0}, ended{0};
  std::promise<void> all_ended;
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<asio::cancellation_signal>>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto strand = spawn_executor(rt->executor());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        strand,
        [](std::shared_ptr<AsyncSemaphore> permits, std::atomic<int>& inside, std::atomic<int>& most,
           std::atomic<int>& served, std::atomic<int>& aborted) -> asio::awaitable<void> {
          std::optional<AsyncSemaphore::Permit> permit;
          try {
            permit = co_await permits->acquire();
          } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
            ++aborted;
            co_return;
          }
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {}
          ++served;
          // Held over a hop, and given back when the frame ends.
          struct Leave {
            std::atomic<int>& inside;
            ~Leave() { --inside; }
          } leave{inside};
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }(permits, inside, most, served, aborted),
        asio::bind_cancellation_slot(cancel->slot(), [&, cancel](std::exception_ptr) {
          // A task cancelled once served may end in the cancellation too.
          if (++ended == kTasks) all_ended.set_value();
        }));
    tasks.emplace_back(strand, std::move(cancel));
  }
  for (int i = 0; i < kTasks; i += 2)
    asio::post(tasks[static_cast<std::size_t>(i)].first,
               [cancel = tasks[static_cast<std::size_t>(i)].second] { cancel->emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(all_ended.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(served.load() + aborted.load(), kTasks);
  EXPECT_GE(served.load(), kTasks / 2) << "the tasks never cancelled are all served";
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(free_permits(*permits), kPermits);
}

// How a receive on a channel gives up before anything was sent.
enum class GiveUp { LosesARaceToATimer, IsCancelled };

// A receive that gave up leaves the channel as it was: the next send is
// taken (buffered, for nobody waits) and the next receive gets it. A signal
// listener sends this way while serve's wait for the signal raced the
// compilation and lost.
// A receive still waiting when its io_context goes is destroyed with it, as
// asio's own pending operations are: its coroutine, which here owns the
// channel, goes too, and nothing of either is left behind.
TEST(Channel, AReceiveStillWaitingWhenItsContextGoesIsDestroyedWithIt) {
  std::weak_ptr<Signal> channel_seen;
  std::weak_ptr<int> frame_seen;
  {
    asio::io_context io;
    auto signal = std::make_shared<Signal>(io.get_executor(), 1);
    auto owned_by_frame = std::make_shared<int>(1);
    channel_seen = signal;
    frame_seen = owned_by_frame;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Signal> s, std::shared_ptr<int>) -> asio::awaitable<void> {
          co_await s->async_receive(asio::use_awaitable);
        }(std::move(signal), std::move(owned_by_frame)),
        asio::detached);
    io.run_for(20ms);
    ASSERT_FALSE(channel_seen.expired());
  }
  EXPECT_TRUE(channel_seen.expired()) << "the channel outlived its context";
  EXPECT_TRUE(frame_seen.expired()) << "the waiting coroutine outlived its context";
}

TEST(Channel, AReceiveThatGaveUpLeavesTheBufferOpen) {
  using namespace asio::experimental::awaitable_operators;
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{4}}) {
    for (const GiveUp how : {GiveUp::LosesARaceToATimer, GiveUp::IsCancelled}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", "
                                        << (how == GiveUp::IsCancelled ? "cancelled" : "lost a race"));
      asio::io_context io;
      Channel<void(boost::system::error_code, int)> values(io.get_executor(), capacity);
      Signal bell(io.get_executor(), capacity);
      std::optional<std::size_t> winner;
      // Lives while the coroutines run: they refer to its captures.
      auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto first = co_await (values.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        winner = first.index();
        asio::steady_timer again(co_await asio::this_coro::executor, 1ms);
        (void)co_await (bell.async_receive(asio::use_awaitable) || again.async_wait(asio::use_awaitable));
      };
      asio::cancellation_signal cancel_value, cancel_ring;
      if (how == GiveUp::LosesARaceToATimer) {
        asio::co_spawn(io, race(), asio::detached);
      } else {
        values.async_receive(asio::bind_cancellation_slot(cancel_value.slot(), [&](boost::system::error_code ec, int) {
          winner = ec ? 1 : 0;
        }));
        bell.async_receive(asio::bind_cancellation_slot(cancel_ring.slot(), [](boost::system::error_code) {}));
        io.poll();
        cancel_value.emit(asio::cancellation_type::terminal);
        cancel_ring.emit(asio::cancellation_type::terminal);
      }
      io.run();
      io.restart();
      ASSERT_EQ(winner, std::optional<std::size_t>(1)) << "the receive gave up";

      EXPECT_TRUE(values.try_send(boost::system::error_code{}, 7)) << "a send after the receive gave up is refused";
      EXPECT_TRUE(bell.try_send(boost::system::error_code{})) << "a ring after the receive gave up is refused";
      std::optional<int> got;
      bool rang = false;
      auto receive = [&]() -> asio::awaitable<void> {
        got = co_await values.async_receive(asio::use_awaitable);
        co_await bell.async_receive(asio::use_awaitable);
        rang = true;
      };
      asio::co_spawn(io, receive(), asio::detached);
      io.run_for(2s);
      EXPECT_EQ(got, std::optional<int>(7));
      EXPECT_TRUE(rang);
    }
  }
}

// A value that reaches a receive whose cancellation comes before its handler
// has run is not lost with the cancelled receive: the receive ends
// cancelled and the value waits for the next one.
TEST(Channel, AValueReachingACancelledReceiveWaitsForTheNext) {
  asio::io_context io;
  Channel<void(boost::system::error_code, int)> values(io.get_executor(), 1);
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> ended;
  int got = -1;
  values.async_receive(asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec, int v) {
    ended = ec;
    got = v;
  }));
  io.poll();
  ASSERT_TRUE(values.try_send(boost::system::error_code{}, 7));
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "the cancelled receive got " << got;
  int next = -1;
  EXPECT_TRUE(values.try_receive([&](boost::system::error_code, int v) { next = v; }));
  EXPECT_EQ(next, 7);
}

// A sender on another thread and a receiver whose every other wait is
// cancelled at some point of its course: every value sent is taken (the
// buffer never fills) and received once, in order.
TEST(Channel, CancelledReceivesLoseNoValueSentMeanwhile) {
  constexpr int kValues = 3000;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Channel<void(boost::system::error_code, int)> values(strand, kValues);
  std::vector<int> received;
  // The sender keeps at most two values ahead of the receiver, so that most
  // sends meet a waiting receive, or one just cancelled.
  std::atomic<int> taken{0};
  int cancelled = 0;
  std::promise<void> all_received;
  asio::cancellation_signal cancel;
  std::function<void(int)> receive = [&](int round) {
    values.async_receive(asio::bind_cancellation_slot(cancel.slot(), [&, round](boost::system::error_code ec, int v) {
      if (ec) {
        ++cancelled;
      } else {
        received.push_back(v);
        ++taken;
        if (received.size() == kValues) {
          all_received.set_value();
          return;
        }
      }
      receive(round + 1);
    }));
    // Cancelled at once, after a hop, or not at all.
    if (round % 3 == 0) cancel.emit(asio::cancellation_type::terminal);
    else if (round % 3 == 1) asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  };
  asio::post(strand, [&] { receive(0); });
  std::atomic<int> refused{-1};
  std::thread sender([&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < kValues; ++i) {
      while (i - taken.load() > 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (!values.try_send(boost::system::error_code{}, i)) {
        refused = i;
        return;
      }
    }
  });
  auto ended = all_received.get_future();
  std::thread runner([&] { io.run_for(30s); });
  sender.join();
  const auto status = refused.load() < 0 ? ended.wait_for(20s) : std::future_status::timeout;
  io.stop();
  runner.join();
  EXPECT_EQ(refused.load(), -1) << "value " << refused.load() << " refused, " << cancelled << " receives cancelled";
  ASSERT_EQ(status, std::future_status::ready) << received.size() << " of " << kValues << " received";
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
  EXPECT_GT(cancelled, 0);
}

TEST(Runtime, AnInterruptCancelsTheTaskAndWaitsForItToUnwind) {
  auto rt = make();
  std::atomic<bool> unwound{false};
  int asked = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto result = rt->block_on(
      [&]() -> asio::awaitable<int> {
        struct Mark {
          std::atomic<bool>& flag;
          ~Mark() { flag = true; }
        } mark{unwound};
        asio::steady_timer long_wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
        co_await long_wait.async_wait(asio::use_awaitable);
        co_return 1;
      }(),
      [&] { return ++asked >= 2; });
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(unwound.load()) << "the call returns after the task has unwound";
  EXPECT_EQ(asked, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(interrupting()) << "only while the interrupted task unwinds";
}

// Blocking work abandoned by a caller is told it was given up only when an
// interrupted call unwinds; an ordinary abandon (a time-out) lets it run on,
// unless the caller asked for work that gives up with its waiter.
struct AbandonCase {
  std::string_view name;
  bool interrupt;       // abandoned by an interrupt, or by a time-out
  bool told_to_give_up;
  OnAbandon on_abandon = OnAbandon::RunOn;
};

class SpawnBlockingAbandon : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(SpawnBlockingAbandon, TellsTheWorkOnlyWhenInterrupted) {
  const AbandonCase& c = GetParam();
  auto rt = make(2, 1);
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  auto seen = std::make_shared<std::promise<bool>>();
  auto seen_future = seen->get_future();
  auto work = spawn_blocking(rt->blocking_pool(), [started, seen] {
    started->set_value();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!work_aborted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    seen->set_value(work_aborted());
    return 0;
  }, c.on_abandon);
  if (c.interrupt) {
    std::atomic<bool> asked{false};
    const auto r = rt->block_on(std::move(work), [&] {
      return started_future.wait_for(0s) == std::future_status::ready && !asked.exchange(true);
    });
    EXPECT_FALSE(r.has_value());
  } else {
    const auto r = rt->block_on(with_timeout(std::move(work), std::chrono::nanoseconds(100ms)));
    EXPECT_EQ(r, std::nullopt);
  }
  ASSERT_EQ(seen_future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen_future.get(), c.told_to_give_up);
  EXPECT_FALSE(work_aborted()) << "the flag belongs to the pool thread's work only";
}

INSTANTIATE_TEST_SUITE_P(Table, SpawnBlockingAbandon,
                         ::testing::Values(AbandonCase{"interrupted", true, true},
                                           AbandonCase{"timed_out", false, false},
                                           AbandonCase{"timed_out_giving_up", false, true, OnAbandon::GiveUp},
                                           AbandonCase{"interrupted_giving_up", true, true, OnAbandon::GiveUp}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AbortScope, NestedScopesAnyFlagCounts) {
  std::atomic<bool> outer{false};
  std::atomic<bool> inner{false};
  EXPECT_FALSE(work_aborted());
  {
    const AbortScope a(&outer);
    {
      const AbortScope b(&inner);
      EXPECT_FALSE(work_aborted());
      outer = true;
      EXPECT_TRUE(work_aborted());
    }
    EXPECT_TRUE(work_aborted());
    outer = false;
    EXPECT_FALSE(work_aborted());
  }
  inner = true;
  EXPECT_FALSE(work_aborted()) << "a scope that ended asks nothing";
}

// A bounded teardown does not wait past its limit for a call stuck on the
// blocking pool; once nothing is stuck it ends like shutdown().
TEST(Runtime, ShutdownWithinGivesUpOnStuckBlockingWork) {
  auto rt = make(1, 2);
  auto release = std::make_shared<std::promise<void>>();
  auto held = release->get_future().share();
  std::latch started(1);
  rt->blocking_pool().post([&started, held] {
    started.count_down();
    held.wait();
  });
  started.wait();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->shutdown_within(200ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  release->set_value();
  // The stuck call ends; the runtime can now finish its teardown.
  EXPECT_TRUE(rt->shutdown_within(5s));
  auto idle = make(1, 2);
  EXPECT_TRUE(idle->shutdown_within(0ms + 1s));
}

TEST(Runtime, AnUnaskedCheckChangesNothing) {
  auto rt = make();
  const auto result = rt->block_on([]() -> asio::awaitable<int> { co_return 4; }(), [] { return false; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 4);
}

TEST(SpawnExecutor, CoroutinesSpawnedFromACoroutineRunInParallel) {
  auto rt = make(4, 2);
  // Two coroutines spawned from one parent each wait until both are running
  // at the same time on two threads; nested on the parent's strand they
  // could never meet.
  std::atomic<int> arrived{0};
  const bool met = rt->block_on([&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    auto side = [&]() -> asio::awaitable<bool> {
      // A spawned coroutine starts inline; from here on it runs on its strand.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      co_return arrived.load() == 2;
    };
    auto a = asio::co_spawn(spawn_executor(ex), side(), asio::use_future);
    auto b = asio::co_spawn(spawn_executor(ex), side(), asio::use_future);
    co_return co_await spawn_blocking(rt->blocking_pool(), [&] { return a.get() && b.get(); });
  }());
  EXPECT_TRUE(met);
}

TEST(SharedRuntime, AForkedChildGetsAFreshOne) {
  auto parent = shared_runtime();
  ASSERT_TRUE(parent.has_value());
  ASSERT_EQ((*parent)->block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent's threads do not exist here: its runtime would never run this.
    auto child = shared_runtime();
    const bool ok = child && *child != *parent &&
                    (*child)->block_on([]() -> asio::awaitable<int> { co_return 7; }()) == 7;
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the forked child hung on the parent's runtime";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vesk::rt
