// An allocation that fails inside the async machinery ends in a value: a
// blocking call's wait ends with std::bad_alloc, a spawned task's end is told,
// a hand-over to a coroutine that finds no memory throws nowhere, and a
// thread that would have no heap of its own is not started. Threads get the
// stack they are given, in which the deepest reads fit.
#include "support/out_of_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/throw_exception.hpp>

#include "support/async.hpp"
#include "support/once.hpp"
#include "support/thread_start.hpp"
#include "support/yaml_tree.hpp"

// The sanitizer's allocator keeps no arena per thread.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_TEST_SANITIZED_HEAP 1
#endif
#endif

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

// An operation whose start fails as asio's own do when their allocation
// finds no memory: the handler, which holds the awaiting coroutine's frames,
// goes uncalled and the failure escapes into the io thread's loop.
asio::awaitable<int> start_fails() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto) { boost::throw_exception(std::bad_alloc()); }, asio::use_awaitable);
  co_return 1;
}

// An operation that drops its handler uncalled, as asio does with one it
// could not hand on.
asio::awaitable<int> handler_dropped() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler) { auto gone = std::move(handler); }, asio::use_awaitable);
  co_return 1;
}

struct LostCase {
  const char* name;
  asio::awaitable<int> (*task)();
  bool polled;  // the wait that asks about interrupts
};

class BlockOnLost : public ::testing::TestWithParam<LostCase> {};

// Before, the caller's future broke ("std::future_error: Broken promise"),
// and where the promise's destructor found no memory for that error the
// process ended.
TEST_P(BlockOnLost, EndsTheWaitWithOutOfMemory) {
  auto rt = Runtime::create({2, 2});
  ASSERT_TRUE(rt);
  const LostCase& c = GetParam();
  if (c.polled) {
    EXPECT_THROW((void)(*rt)->block_on(c.task(), [] { return false; }), std::bad_alloc);
  } else {
    EXPECT_THROW((void)(*rt)->block_on(c.task()), std::bad_alloc);
  }
  // The runtime goes on serving.
  EXPECT_EQ((*rt)->block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockOnLost,
                         ::testing::Values(LostCase{"start_fails", start_fails, false},
                                           LostCase{"start_fails_polled", start_fails, true},
                                           LostCase{"handler_dropped", handler_dropped, false},
                                           LostCase{"handler_dropped_polled", handler_dropped, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Before, no memory for the shared runtime once poisoned its guard: every
// later call of the process failed the same way.
TEST(PoisonableOnceGuard, AnAllocationThatFailedLeavesItToBeTriedAgain) {
  PoisonableOnce<int> once;
  int attempts = 0;
  const auto make = [&]() -> std::expected<std::unique_ptr<int>, std::string> {
    if (++attempts == 1) throw std::bad_alloc();
    return std::make_unique<int>(5);
  };
  EXPECT_THROW((void)once.get(make), std::bad_alloc);
  EXPECT_FALSE(once.poisoned());
  auto made = once.get(make);
  ASSERT_TRUE(made);
  EXPECT_EQ(**made, 5);
  EXPECT_EQ(attempts, 2);
}

// What a TaskEnd told, once per task.
struct Told {
  std::atomic<int> times{0};
  std::exception_ptr error;
  std::promise<void> done;
};

template <class Body>
void spawn_told(const asio::any_io_executor& ex, Body body, const std::shared_ptr<Told>& told) {
  asio::co_spawn(ex, std::move(body), TaskEnd(ex, [told](const std::exception_ptr& error) {
                   told->error = error;
                   if (told->times.fetch_add(1) == 0) told->done.set_value();
                 }));
}

TEST(TaskEnd, TellsEachEndOnceAndALostTaskAsOutOfMemory) {
  auto rt = Runtime::create({2, 2});
  ASSERT_TRUE(rt);
  const auto ex = spawn_executor((*rt)->executor());
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    bool failed;
    bool out_of_memory;
  };
  const std::vector<Case> cases = {
      {"returned", []() -> asio::awaitable<void> { co_return; }, false, false},
      {"threw",
       []() -> asio::awaitable<void> {
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         throw std::runtime_error("no");
       },
       true, false},
      {"start_failed", []() -> asio::awaitable<void> { (void)co_await start_fails(); }, true, true},
      {"handler_dropped", []() -> asio::awaitable<void> { (void)co_await handler_dropped(); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto told = std::make_shared<Told>();
    auto ended = told->done.get_future();
    spawn_told(ex, c.body(), told);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // a second telling would come now
    EXPECT_EQ(told->times.load(), 1);
    EXPECT_EQ(told->error != nullptr, c.failed);
    EXPECT_EQ(is_out_of_memory(told->error), c.out_of_memory);
  }
}

TEST(TaskEnd, ATaskLeftWhenItsContextGoesIsNoNews) {
  auto told = std::make_shared<Told>();
  {
    asio::io_context io;
    spawn_told(
        io.get_executor(),
        []() -> asio::awaitable<void> {
          asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::use_awaitable);
        }(),
        told);
    io.run_for(20ms);
    io.stop();
  }
  EXPECT_EQ(told->times.load(), 0);
}

// An executor of `io` whose every hand-over fails as one without memory does.
struct NoMemoryExecutor {
  asio::io_context* io;
  friend bool operator==(const NoMemoryExecutor&, const NoMemoryExecutor&) noexcept = default;
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *io; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  NoMemoryExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&&) const {
    throw std::bad_alloc();
  }
};

// Counts the handlers dropped uncalled.
struct Dropped {
  std::shared_ptr<int> count;
  bool called = false;
  Dropped(std::shared_ptr<int> c) : count(std::move(c)) {}
  Dropped(Dropped&& other) noexcept : count(std::move(other.count)), called(other.called) {}
  ~Dropped() {
    if (count && !called) ++*count;
  }
};

// Before, the failed hand-over was thrown into the sender (a pool thread,
// which dropped it with the message: the awaiting coroutine waited for ever).
TEST(Channel, AHandOverWithoutMemoryDropsTheReceiveAndThrowsNowhere) {
  asio::io_context io;
  Signal signal(io.get_executor(), 1);
  auto dropped = std::make_shared<int>(0);
  signal.async_receive(asio::bind_executor(
      NoMemoryExecutor{&io}, [mark = Dropped(dropped)](boost::system::error_code) mutable { mark.called = true; }));
  EXPECT_NO_THROW(EXPECT_TRUE(signal.try_send(boost::system::error_code{})));
  EXPECT_EQ(*dropped, 1);
}

// A permit given back (in a destructor) to a waiter whose hand-over finds no
// memory; the exit code says whether the wait was dropped and the permit came
// back.
[[noreturn]] void give_a_permit_to_a_wait_without_memory() {
  asio::io_context io;
  AsyncSemaphore permits(io.get_executor(), 1);
  std::optional<AsyncSemaphore::Permit> held = permits.try_acquire();
  auto dropped = std::make_shared<int>(0);
  auto handler = [mark = Dropped(dropped)](boost::system::error_code, AsyncSemaphore::Permit) mutable {
    mark.called = true;
  };
  permits.async_acquire(asio::bind_executor(NoMemoryExecutor{&io}, std::move(handler)));
  held.reset();
  std::exit(*dropped == 1 && permits.try_acquire() ? 0 : 1);
}

// Before, the failed hand-over was thrown out of the permit's destructor:
// the process ended.
TEST(AsyncSemaphore, APermitWhoseHandOverFindsNoMemoryGoesOnToTheNextWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(give_a_permit_to_a_wait_without_memory(), ::testing::ExitedWithCode(0), "");
}

// This process's address space now, from /proc.
std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kb;
      break;
    }
  }
  return kb * 1024;
}

// Starts a thread where the address space has room for its stack but not
// for a heap of its own (glibc reserves 64 MiB for each thread's arena); the
// exit code says whether the start failed as a thread not had.
[[noreturn]] void start_a_thread_without_room_for_a_heap() {
  // In the fresh process of the death test no thread has ended yet, so no
  // arena waits to be taken over.
  const rlim_t limit = address_space_in_use() + (24u << 20);
  const rlimit tight{limit, limit};
  if (::setrlimit(RLIMIT_AS, &tight) != 0) std::exit(3);
  std::atomic<bool> ran{false};
  auto thread = start_thread(no_setup, [&] { ran = true; });
  if (thread) thread->join();
  const bool refused = !thread && thread.error().display() == "Resource temporarily unavailable (os error 11)";
  std::exit(refused && !ran ? 0 : 1);
}

// Before, the thread started all the same, and each of its allocations became
// a mapping of its own until those failed too, where the machinery could not
// report it.
TEST(StartThread, AThreadWithoutAHeapOfItsOwnIsAThreadNotHad) {
#ifdef VESK_TEST_SANITIZED_HEAP
  GTEST_SKIP() << "the sanitizer's allocator keeps no arena per thread";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_a_thread_without_room_for_a_heap(), ::testing::ExitedWithCode(0), "");
}

// The deepest a YAML text may nest, read where the reader recurses most
// (yaml-cpp, to its own depth limit), on a thread of ours.
ReadResult<std::optional<Document>> read_on_a_thread(std::string text, std::size_t* stack) {
  std::optional<ReadResult<std::optional<Document>>> read;
  auto thread = start_thread(no_setup, [&] {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      (void)::pthread_attr_getstacksize(&attr, stack);
      ::pthread_attr_destroy(&attr);
    }
    read.emplace(read_single_yaml_document(std::move(text)));
  });
  EXPECT_TRUE(thread);
  if (thread) thread->join();
  return std::move(*read);
}

// Before, threads took the process's default stack (8 MiB, from the stack
// limit); a reader at its deepest takes about a quarter of kThreadStack.
TEST(StartThread, AThreadHasTheStackItIsGivenAndTheDeepestReadsFitInIt) {
  std::string flow = "x: " + std::string(10'000, '[') + std::string(10'000, ']') + "\n";
  std::string block;
  for (int depth = 0; depth < 10'000; ++depth) block += std::string(2 * depth, ' ') + "k:\n";
  for (std::string* text : {&flow, &block}) {
    std::size_t stack = 0;
    const auto read = read_on_a_thread(*text, &stack);
    ASSERT_FALSE(read);  // nested past the reader's limit
    EXPECT_LE(stack, kThreadStack);
    EXPECT_GE(stack, kThreadStack - (64u << 10));
  }
}

}  // namespace
}  // namespace vesk::rt
