/*
 * Implements RequestTurns: a semaphore bounds how many requests run at once, while one mutex
 * guards both the count of requests waiting in line and the set of assets whose long wait was
 * already logged. warn_waiting therefore logs each asset once per stretch of waiting.
 */
#include "support/request_turns.hpp"

#include "support/log.hpp"

namespace vesk::rt {

RequestTurns::RequestTurns(asio::any_io_executor ex, std::size_t turns)
    : turns_(turns < 1 ? 1 : turns), semaphore_(std::move(ex), turns_) {}

asio::awaitable<AsyncSemaphore::Permit> RequestTurns::take() { return semaphore_.acquire(); }

std::size_t RequestTurns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool RequestTurns::first_warning(const std::string& asset) {
  std::lock_guard lock(mu_);
  return warned_.insert(asset).second;
}

void RequestTurns::enter() {
  std::lock_guard lock(mu_);
  ++waiting_;
}

void RequestTurns::leave() {
  std::lock_guard lock(mu_);
  // Emptying warned_ when the line drains lets a later wait warn again.
  if (--waiting_ == 0) warned_.clear();
}

void detail::warn_waiting(RequestTurns& turns, const std::string& asset) {
  if (!turns.first_warning(asset)) return;
  log::warn(kRequestTarget, "waiting for a warehouse request's turn",
            {{"asset", asset}, {"waiting", std::to_string(turns.waiting())}, {"turns", std::to_string(turns.turns())}});
}

}  // namespace vesk::rt
