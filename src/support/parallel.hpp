// Spreading independent pieces of work over a thread pool.
//
// `parallel_for(pool, count, fn)` calls fn(i) once for every i below
// `count` and returns when all calls have ended. The calling thread takes
// part: it claims indices like any helper, so the call makes progress even
// when every pool thread is busy (or the caller is a pool thread itself),
// and it never waits for work that has not started. Helpers that start after
// the last index was claimed find nothing to do and leave without touching
// `fn`, so `fn` may refer to the caller's locals.
//
// Without a pool (nullptr) or with a single index, everything runs on the
// calling thread in index order. `per_thread` is the least number of indices
// worth a thread of their own: waking a helper costs the caller and the
// helper about what a few quick calls do, so for quick calls (a local file
// written) only a batch that gives each helper that many is spread, and a
// smaller one runs on the calling thread alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/blocking_pool.hpp"

namespace vesk::rt {

namespace detail {

struct ParallelState {
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // guarded by mutex
  std::mutex mutex;
  std::condition_variable all_finished;
  std::exception_ptr error;  // the first exception thrown by a call; guarded by mutex
  const std::function<void(std::size_t)>* fn = nullptr;

  // Claims and runs indices until none are left.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::exception_ptr thrown;
      try {
        (*fn)(i);
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (thrown && !error) error = thrown;
      if (++finished == count) all_finished.notify_all();
    }
  }
};

}  // namespace detail

// How many threads a call may use at most, the caller included.
inline unsigned parallel_width() { return usable_cores(); }

// Runs fn(0) ... fn(count - 1), spread over `pool` and the calling thread.
// An exception thrown by a call is rethrown here once every call has ended.
inline void parallel_for(BlockingPool* pool, std::size_t count, const std::function<void(std::size_t)>& fn,
                         std::size_t per_thread = 1) {
  if (count == 0) return;
  const std::size_t grain = std::max<std::size_t>(per_thread, 1);
  const std::size_t threads = (count + grain - 1) / grain;  // worth a thread each
  if (pool == nullptr || threads <= 1 || parallel_width() == 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  auto state = std::make_shared<detail::ParallelState>();
  state->count = count;
  state->fn = &fn;
  const std::size_t helpers = std::min<std::size_t>(parallel_width() - 1, threads - 1);
  for (std::size_t h = 0; h < helpers; ++h) pool->post([state] { state->work(); });
  state->work();
  std::unique_lock lock(state->mutex);
  state->all_finished.wait(lock, [&] { return state->finished == state->count; });
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace vesk::rt
