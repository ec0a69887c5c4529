// A stop that ends waits: requested once, from any thread, and from then on
// every wait for it ends, those under way and those still to come. Work that
// may be called off as long as it has not begun awaits what it waits for
// with `until_stopped`:
//
//   auto permit = co_await rt::until_stopped(permits->acquire(), stop);
//   if (!permit) co_return not_started();     // the stop came first
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async.hpp"
#include "support/channel.hpp"

namespace vesk::rt {

namespace asio = boost::asio;

// A handle: its copies share one stop.
class Stop {
 public:
  Stop() : state_(std::make_shared<State>()) {}

  // Sets the stop (once; later calls do nothing) and ends every wait for it.
  void request() const;

  bool requested() const { return state_->requested.load(); }
  // The flag `requested` reads; it lives as long as a copy of this.
  const std::atomic<bool>& flag() const { return state_->requested; }

  // Ends once the stop is requested (at once when it already is): true.
  // Cancelled first, it ends false. Either way it leaves nothing behind.
  asio::awaitable<bool> wait() const;

  // How many waits are under way (diagnostics and tests).
  std::size_t waits() const {
    std::lock_guard lock(state_->mu);
    return state_->waiting.size();
  }

 private:
  struct State {
    std::atomic<bool> requested{false};
    std::mutex mu;
    std::list<std::shared_ptr<Signal>> waiting;  // under mu: the bells of the waits under way
  };
  std::shared_ptr<State> state_;
};

namespace detail {

// The stop's side of until_stopped's race. Cancelled because the operation
// ended first, it ends quietly (as with_timeout's timer does); cancelled from
// outside, it throws, so that the race ends in the cancellation.
inline asio::awaitable<void> stopping(Stop stop, const std::atomic<bool>& done) {
  if (!co_await stop.wait() && !done.load(std::memory_order_acquire))
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// Awaits `op` until `stop` is requested; nullopt when the stop came first
// (also when it already had): the operation is then cancelled, and whatever
// it still produced is dropped, so what it hands over must give itself back
// when destroyed (a permit, a ticket, a held lock). An operation that fails
// first throws its own failure.
template <class T>
asio::awaitable<std::optional<T>> until_stopped(asio::awaitable<T> op, Stop stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.requested()) co_return std::nullopt;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  auto first = co_await (detail::marking_done(std::move(op), done, failure) || detail::stopping(stop, done));
  if (first.index() != 0) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(std::get<0>(first));
}

}  // namespace vesk::rt
