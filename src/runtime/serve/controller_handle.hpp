// Serve's view of one running controller: the wait for its end, the abort
// of its drain, and what ended it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vesk::runtime::serve {

class ControllerShared;

class ControllerHandle {
 public:
  explicit ControllerHandle(std::shared_ptr<ControllerShared> shared) : shared_(std::move(shared)) {}
  // Waits for the controller's end for at most `limit` (none: as long as it
  // takes); true when it ended. Awaited on any executor.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::nanoseconds> limit) const;
  // Gives up on the drain: its syncs are cancelled (their steps killed, their
  // locks released) and its readiness is written. Thread-safe, idempotent.
  void abort() const;
  // The text of what ended the controller's task abnormally, if anything did.
  std::optional<std::string> failure() const;

 private:
  std::shared_ptr<ControllerShared> shared_;
};

}  // namespace vesk::runtime::serve
