// The clock of a time-out that counts a piece of work's own run only. While
// the work queues for this process's own bounds (room to start a child, a
// database file's turn), the clock stands still: other work of the process
// holding the room or the file never makes this one time out.
//
//   auto clock = std::make_shared<rt::RunClock>(asset, limit);
//   auto done = co_await rt::with_run_timeout(work(clock), clock);   // nullopt: timed out
//   ... and inside the work, around a wait of its own queueing:
//   { rt::RunClock::Queued queued(clock); turn = co_await gate.acquire(key, access); }
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async.hpp"

namespace vesk::rt {

class RunClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts from now up to `limit` (kNeverFires and beyond: never runs out),
  // for the work of `asset`.
  RunClock(std::string asset, std::chrono::nanoseconds limit)
      : asset_(std::move(asset)), limit_(limit), started_(Clock::now()) {}
  RunClock(const RunClock&) = delete;
  RunClock& operator=(const RunClock&) = delete;

  const std::string& asset() const { return asset_; }
  std::chrono::nanoseconds limit() const { return limit_; }

  // The clock stands still while one lives (none: nothing happens).
  class Queued {
   public:
    explicit Queued(std::shared_ptr<RunClock> clock) : clock_(std::move(clock)) {
      if (clock_) clock_->enter();
    }
    ~Queued() {
      if (clock_) clock_->leave();
    }
    Queued(const Queued&) = delete;
    Queued& operator=(const Queued&) = delete;

   private:
    std::shared_ptr<RunClock> clock_;
  };

  // What is left of the limit now; while the work queues, what is left when
  // the queueing ends.
  std::chrono::nanoseconds remaining() const {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    const auto stood = stood_ + (queued_ > 0 ? now - since_ : Clock::duration::zero());
    return limit_ - std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_ - stood);
  }

 private:
  void enter() {
    std::lock_guard lock(mu_);
    if (queued_++ == 0) since_ = Clock::now();
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--queued_ == 0) stood_ += Clock::now() - since_;
  }

  const std::string asset_;
  const std::chrono::nanoseconds limit_;
  const Clock::time_point started_;
  mutable std::mutex mu_;
  int queued_ = 0;                          // under mu_
  Clock::time_point since_{};               // under mu_; while queued
  Clock::duration stood_ = Clock::duration::zero();  // under mu_; the queueing that ended
};

namespace detail {

// The timer's side of with_run_timeout's race (see `firing`): it sleeps
// until the clock may have run out, and looks again, since the work may
// have queued meanwhile.
inline asio::awaitable<void> running_out(asio::steady_timer& timer, const RunClock& clock,
                                         const std::atomic<bool>& done) {
  for (;;) {
    const auto left = clock.remaining();
    if (left <= std::chrono::nanoseconds::zero()) co_return;
    timer.expires_after(left);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!done.load(std::memory_order_acquire)) throw boost::system::system_error(ec);
      co_return;
    }
  }
}

}  // namespace detail

// Awaits `op` until `clock` has counted its limit; nullopt when it ran out
// first (the operation is then cancelled). As with_timeout otherwise.
template <class T>
asio::awaitable<std::optional<T>> with_run_timeout(asio::awaitable<T> op, std::shared_ptr<RunClock> clock) {
  using namespace asio::experimental::awaitable_operators;
  if (clock->limit() >= kNeverFires) co_return co_await std::move(op);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  auto first = co_await (detail::marking_done(std::move(op), done, failure) || detail::running_out(timer, *clock, done));
  if (first.index() != 0) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(std::get<0>(first));
}

}  // namespace vesk::rt
