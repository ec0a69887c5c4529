#include "support/stop.hpp"

namespace vesk::rt {

void Stop::request() const {
  std::list<std::shared_ptr<Signal>> bells;
  {
    std::lock_guard lock(state_->mu);
    if (state_->requested.exchange(true)) return;
    bells.swap(state_->waiting);
  }
  for (const auto& bell : bells) bell->try_send(boost::system::error_code{});
}

asio::awaitable<bool> Stop::wait() const {
  // The frame holds the state: the wait outlives no copy of the handle.
  const std::shared_ptr<State> state = state_;
  auto bell = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  std::list<std::shared_ptr<Signal>>::iterator at;
  {
    std::lock_guard lock(state->mu);
    if (state->requested.load()) co_return true;
    at = state->waiting.insert(state->waiting.end(), bell);
  }
  // A wait that ends before the request leaves the list; once requested,
  // the request has taken the list whole.
  struct Leave {
    State& state;
    std::list<std::shared_ptr<Signal>>::iterator at;
    ~Leave() {
      std::lock_guard lock(state.mu);
      if (!state.requested.load()) state.waiting.erase(at);
    }
  } leave{*state, at};
  auto [ec] = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace vesk::rt
