// The pool that runs blocking work (files, SQLite, HTTP) for a runtime.
//
// Its threads start on demand and go when idle. Up to `eager` threads start
// the moment work finds none free; beyond that, up to `max_threads`, a thread
// starts only when queued work has waited `grow_after` and no thread took up
// any work in that time, which is the sign of calls that block for long (a
// warehouse's HTTP round trip) rather than of short work keeping every
// thread busy. So short work keeps the thread count near `eager`, and long
// calls still get up to `max_threads` threads. Work known to block for long
// (a request to a warehouse) starts a thread at once when none is free. A
// thread idle for `idle_exit` ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <memory>

#include "support/io_error.hpp"

namespace vesk::rt {

// The processors this process may run on (its CPU affinity, as taskset or a
// container's cpuset leave it), at least 1; all online ones when unknown.
unsigned usable_cores();

class BlockingPool {
 public:
  struct Options {
    unsigned max_threads = 64;
    unsigned eager = 0;  // 0: one per processor
    std::chrono::milliseconds grow_after{20};
    std::chrono::milliseconds idle_exit{10'000};
    // Runs first on every thread the pool starts (marks it as the runtime's);
    // false ends the thread before it takes work, as one not started.
    std::function<bool()> on_thread_start = {};
    // Runs on a thread that ends for being idle while every other thread is
    // idle too: the work of a burst is over (a runtime hands the memory it
    // freed back to the system).
    std::function<void()> on_quiet = {};
  };
  using Task = std::move_only_function<void()>;
  // How long a task holds its thread.
  enum class Hold { Brief, Long };

  // Starts one thread, so that work always has one; its failure is the
  // operating system's error.
  static std::expected<std::unique_ptr<BlockingPool>, IoError> create(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; dropped once the pool has stopped. A task that holds its
  // thread long starts a thread of its own when none is free, up to the
  // bound: more threads cannot slow such work down.
  void post(Task task, Hold hold = Hold::Brief);

  // Takes no more work and drops what has not started; waits at most `limit`
  // for the work that runs. False when some still runs: its threads end on
  // their own, and the pool must outlive them (it is then never destroyed).
  [[nodiscard]] bool stop_within(std::chrono::milliseconds limit);
  void stop() { (void)stop_within(std::chrono::milliseconds::max()); }

  // Threads alive now (running or idle).
  unsigned thread_count() const;

 private:
  explicit BlockingPool(Options options);
  struct Queued {
    Task task;
    std::chrono::steady_clock::time_point at;
  };
  // Starts a thread; false when the system has none to give. Under mu_.
  bool start_thread_locked();
  void work();
  void watch();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // work queued, or stop
  std::condition_variable watch_cv_;  // work queued while none was free, or stop
  std::condition_variable ended_cv_;  // a thread ended
  std::deque<Queued> queue_;
  // The threads are detached: one that ends when idle needs nobody to join
  // it. `stop_within` waits for them by these counts instead.
  unsigned alive_ = 0;
  unsigned idle_ = 0;
  bool stopped_ = false;
  bool watching_ = false;    // a thread watches queued work for growing
  bool quiet_told_ = false;  // on_quiet ran and no work started since
  std::uint64_t started_ = 0;  // tasks taken up so far
};

}  // namespace vesk::rt
