// The async runtime: an io_context driven by N worker threads plus a bounded
// blocking pool. A call creates its own (`Runtime::create`) and blocks on it;
// a few calls share the module-wide one (`shared_runtime`).
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fault.hpp"
#include "support/io_error.hpp"

namespace vesk::rt {

namespace asio = boost::asio;

// The executor a new top-level coroutine is spawned on: a strand of `ex`.
// Operations a coroutine runs side by side (`&&`, `||`) are spawned on its
// executor, and their completion and cancellation handling must never run
// on two threads at once; with several workers only a strand ensures that.
// Separate top-level coroutines still run in parallel, each on its strand.
inline asio::any_io_executor spawn_executor(const asio::any_io_executor& ex) { return asio::make_strand(ex); }

struct RuntimeOptions {
  unsigned workers = 0;           // 0: one per processor
  unsigned blocking_threads = 0;  // 0: the default bound
};

class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, IoError> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `task` on the workers and blocks the calling thread until it ends;
  // an exception escaping the task is rethrown here. The task runs on a
  // strand of its own (see spawn_executor).
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto done = asio::co_spawn(spawn_executor(io_.get_executor()), std::move(task), asio::use_future);
    return done.get();
  }

  // Stops the workers, waits for blocking work that is running and drops the
  // blocking work that has not started. Idempotent; the destructor calls it.
  void shutdown();

 private:
  explicit Runtime(unsigned blocking_threads);
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool pool_;
  bool stopped_ = false;
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine with its
// result. `f` must own everything it touches: the caller may stop waiting
// (a time-out), in which case `f` still runs to its end and its result is
// dropped. An exception thrown by `f` is rethrown in the awaiting coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    explicit State(asio::any_io_executor ex) : done(ex, 1) {}
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
    Channel done;
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  asio::post(pool, [state, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        state->value.emplace();
      } else {
        state->value.emplace(f());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done.try_send(boost::system::error_code{});
  });
  co_await state->done.async_receive(asio::use_awaitable);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// Durations at or beyond this never fire: the timer is not armed at all.
inline constexpr auto kNeverFires = std::chrono::hours(24 * 365 * 100);

// Awaits `op` for at most `limit`; nullopt when the time ran out first (the
// operation is then cancelled, or, for blocking work, abandoned).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (limit >= kNeverFires) co_return co_await std::move(op);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The module-wide runtime, created on first use and kept for the life of the
// process. Once its creation has failed, every later call fails the same way.
std::expected<Runtime*, InternalFault> shared_runtime();

}  // namespace vesk::rt
