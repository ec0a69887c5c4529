/*
 * Tests start_thread and start_detached_thread: the setup callable runs on the new thread and has
 * finished before the start call returns, a setup that returns false yields an error and the body
 * never runs, an exception from the body still leaves the thread joinable once, and a detached
 * thread runs its body.
 */
#include "support/thread_start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/thread_slot.hpp"

namespace vesk::rt {
namespace {

// Error text both start functions are expected to report when the setup returns false.
constexpr const char* kNoThread = "Resource temporarily unavailable (os error 11)";

TEST(StartThread, TheSetupRunsOnTheNewThreadBeforeTheStartReturns) {
  static const ThreadSlot<int> slot;
  std::atomic<bool> set_up{false};
  int mark = 7;
  int* seen = nullptr;
  auto thread = start_thread(
      [&] {
        set_up = slot.set(&mark);
        return true;
      },
      [&] { seen = slot.get(); });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(set_up.load());  // before the start returned
  thread->join();
  EXPECT_EQ(seen, &mark);       // and on the thread that runs the body
  // The slot was set only on the started thread, so the test thread still reads null from it.
  EXPECT_EQ(slot.get(), nullptr);  // not on this one
}

TEST(StartThread, AFailedSetupIsAThreadNotHadAndRunsNothing) {
  std::atomic<bool> ran{false};
  auto joinable = start_thread([] { return false; }, [&] { ran = true; });
  ASSERT_FALSE(joinable);
  EXPECT_EQ(joinable.error().display(), kNoThread);
  auto detached = start_detached_thread([] { return false; }, [&] { ran = true; });
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().display(), kNoThread);
  EXPECT_FALSE(ran.load());
}

TEST(StartThread, AnExceptionEscapingTheBodyEndsOnlyItsThread) {
  auto thread = start_thread(no_setup, [] { throw std::runtime_error("lost"); });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_FALSE(thread->joinable());
}

TEST(StartThread, ADetachedThreadRunsItsBody) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(start_detached_thread(no_setup, [&] {
    ran = true;
    ran.notify_one();
  }));
  ran.wait(false);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace vesk::rt
