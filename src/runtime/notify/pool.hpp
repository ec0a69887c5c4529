// The threads notifications block on, and the queue in front of them.
// Posting to a chat service may hang for its whole time-out; doing that on
// the blocking pool of stores, SQLite and steps would hold back serve's own
// work, so notifications get a few threads of their own.
//
// Notifications never hold the service: at most kMaxWaiting wait for a
// thread, and beyond that the oldest waiting one that may be dropped is (a
// suspension is never dropped for room: it is the one message that asks for
// a person). Drops are reported by one WARN "notifications dropped" a minute
// at most, with the number dropped since the last one. At the end, `settle`
// waits a bounded time, then gives up on what is left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"

namespace vesk::runtime::notify {

inline constexpr std::string_view kNotifyTarget = "vesk_core::runtime::notify::pool";

class NotificationPool {
 public:
  static constexpr std::size_t kDefaultThreads = 4;
  static constexpr std::size_t kMaxWaiting = 100;
  static constexpr std::chrono::seconds kDropReportInterval{60};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Told how many were dropped since the last report; by default the WARN.
  using DropReporter = std::function<void(std::size_t)>;

  // Its threads take none of the host's signals (see HostSignalsBlocked).
  explicit NotificationPool(std::size_t threads = kDefaultThreads, Clock clock = {}, DropReporter report = {});
  // Gives up on what is left at once (as settle(0)) and waits for the threads.
  ~NotificationPool();
  NotificationPool(const NotificationPool&) = delete;
  NotificationPool& operator=(const NotificationPool&) = delete;

  // Runs `f` on one of the pool's threads once one is free and resumes the
  // caller with its result; nullopt when `f` was dropped before it started
  // (for room, unless `keep`, or by `settle`). `f` must own what it uses
  // (the caller may stop waiting); it may ask rt::work_aborted() whether it
  // has been given up.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F f, bool keep = false);

  // Waits until nothing runs or waits, for at most `limit` or until
  // `cut_short()`; then gives up on the work still running (its HTTP
  // transfers end within about a second), drops what still waits and waits
  // for the threads. Returns how many were not done: those running or
  // waiting when the wait ended, and those that ended after `cut_short()`
  // gave them up. No new work is taken or started afterwards.
  std::size_t settle(std::chrono::milliseconds limit);

  // Ends the wait of `settle` now, or makes the next one end at once; what
  // runs is given up and what waits no longer starts. Any thread.
  void cut_short();

  // How many wait for a thread now.
  std::size_t waiting() const;

 private:
  struct Job {
    bool keep = false;
    std::move_only_function<void()> start;  // runs the work and hands its result over
    std::move_only_function<void()> drop;   // hands "dropped" over instead
  };

  void submit(Job job);
  void run_next();
  std::chrono::steady_clock::time_point now() const;
  // Under the mutex: counts one drop; the count to report now, if it is time.
  std::optional<std::size_t> count_drop();

  Clock clock_;
  DropReporter report_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Job> waiting_;
  std::size_t running_ = 0;
  std::size_t ended_given_up_ = 0;  // ended after they were given up
  bool closed_ = false;
  bool cut_short_ = false;
  std::atomic<bool> given_up_{false};
  std::size_t unreported_drops_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::once_flag joined_;
  // Started with the pool: one is made only for a project that configures Slack, so serve without it starts none.
  boost::asio::thread_pool threads_;
};

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> NotificationPool::run(F f, bool keep) {
  using R = std::invoke_result_t<F&>;
  using Channel = rt::Signal;
  struct State {
    explicit State(boost::asio::any_io_executor ex) : done(std::move(ex), 1) {}
    std::optional<R> value;
    std::exception_ptr error;
    Channel done;
  };
  auto state = std::make_shared<State>(co_await boost::asio::this_coro::executor);
  submit(Job{keep,
             [state, f = std::move(f)]() mutable {
               try {
                 state->value.emplace(f());
               } catch (...) {
                 state->error = std::current_exception();
               }
               state->done.try_send(boost::system::error_code{});
             },
             [state] { state->done.try_send(boost::system::error_code{}); }});
  co_await state->done.async_receive(boost::asio::use_awaitable);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

}  // namespace vesk::runtime::notify
