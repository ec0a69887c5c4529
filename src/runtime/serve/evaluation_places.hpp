// The places of a run's evaluations past their start, and the line of the
// evaluations that wait for one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/serve/reconcile.hpp"
#include "support/async.hpp"

namespace vesk::runtime::serve {

class ControllerShared;

// The places of a run's evaluations in their first second (see
// EvaluateTaskInput::places; an evaluation gives its place back when it ends
// or is a second old, whichever comes first), and the line of the evaluations that wait for
// one, oldest first. An evaluation in the line is held as its controller,
// its command and its start, a few dozen bytes: thousands due together each
// holding a queued wait of the semaphore (its handler, its executors, its
// cancellation) would cost ten times as much, so the line holds one such
// wait at a time, for its oldest. A place goes to its evaluation on the
// controller's strand (ControllerShared::placed); the evaluations of a
// controller that has ended are passed over, and one that has stopped
// gives back the place it is handed.
class EvaluationPlaces : public std::enable_shared_from_this<EvaluationPlaces> {
 public:
  EvaluationPlaces(boost::asio::any_io_executor executor, std::size_t places);

  // Where the evaluations' tasks take their places.
  const std::shared_ptr<rt::AsyncSemaphore>& semaphore() const { return semaphore_; }

  // Queues the evaluation of `command` by `controller` for the next place
  // that comes free; it starts once it holds that place.
  void join(std::weak_ptr<ControllerShared> controller, command::StartEvaluate command);

  // How many evaluations are in the line.
  std::size_t waiting() const;

 private:
  struct Waiting {
    std::weak_ptr<ControllerShared> controller;
    command::StartEvaluate command;
  };
  void wait_for_a_place();
  void placed(rt::AsyncSemaphore::Permit place);

  std::shared_ptr<rt::AsyncSemaphore> semaphore_;
  mutable std::mutex mu_;
  std::deque<Waiting> line_;  // under mu_
  bool waiting_ = false;      // under mu_: the line's wait is queued at the semaphore
};

// The evaluations of a serve run that may start within a second: as many as
// children may start within one, while thousands of evaluations due
// together wait for a place holding little memory. Starting and reaping
// children is what bounds a burst, not the room for them (which a burst of
// `true` never fills), so more places would only hold more evaluations'
// frames: with twice as many, a burst of 5,000 on 4 cores peaked 4 to 6 MiB
// higher at the same rate.
std::size_t evaluation_places();

}  // namespace vesk::runtime::serve
