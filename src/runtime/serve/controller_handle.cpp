/*
 * Forwards each handle call to the shared controller state: the wait races its end signal against
 * a timer, and an abort wakes its mailbox.
 */
#include "runtime/serve/controller_handle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/serve/mailbox.hpp"
#include "support/async.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;

asio::awaitable<bool> ControllerHandle::wait(std::optional<std::chrono::nanoseconds> limit) const {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::shared_ptr<rt::Signal> done = shared_->end_signal(executor);
  // Without an end signal the controller counts as already ended.
  if (!done) co_return true;
  // A limit at or past rt::kNeverFires is waited out with no timer.
  if (!limit || *limit >= rt::kNeverFires) {
    co_await done->async_receive(asio::use_awaitable);
    co_return true;
  }
  asio::steady_timer timer(executor);
  timer.expires_after(*limit);
  // Index 0 means the end came before the timer; the operator cancels the other wait.
  auto first = co_await (done->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

void ControllerHandle::abort() const {
  // The Wake is posted only when abort() returns true, restarting an idle controller so it acts on
  // the abort.
  if (shared_->abort()) shared_->post(Wake{});
}

std::optional<std::string> ControllerHandle::failure() const {
  return shared_->failure();
}

}  // namespace vesk::runtime::serve
