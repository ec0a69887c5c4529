#include "runtime/serve/evaluation_places.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "runtime/serve/mailbox.hpp"
#include "support/process.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;

EvaluationPlaces::EvaluationPlaces(asio::any_io_executor executor, std::size_t places)
    : semaphore_(std::make_shared<rt::AsyncSemaphore>(std::move(executor), places)) {}

void EvaluationPlaces::join(std::weak_ptr<ControllerShared> controller, command::StartEvaluate command) {
  {
    std::lock_guard lock(mu_);
    line_.push_back(Waiting{std::move(controller), std::move(command)});
    if (std::exchange(waiting_, true)) return;
  }
  wait_for_a_place();
}

std::size_t EvaluationPlaces::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

void EvaluationPlaces::wait_for_a_place() {
  // The wait holds the line, and with it the semaphore the place is given
  // back to, until the place comes: the line waits only while every place
  // is held, each given back within a second, at the latest at the stop.
  semaphore_->async_acquire([self = shared_from_this()](boost::system::error_code, rt::AsyncSemaphore::Permit place) {
    self->placed(std::move(place));
  });
}

void EvaluationPlaces::placed(rt::AsyncSemaphore::Permit place) {
  std::shared_ptr<ControllerShared> controller;
  std::optional<Waiting> next;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    while (!line_.empty() && !controller) {
      next.emplace(std::move(line_.front()));
      line_.pop_front();
      controller = next->controller.lock();
    }
    more = waiting_ = !line_.empty();
  }
  if (more) wait_for_a_place();
  // With no controller left in the line, the place goes back as `place` goes.
  if (!controller) return;
  asio::post(controller->strand_,
             [controller, waiting = std::move(*next), place = std::move(place)]() mutable {
               controller->placed(std::move(waiting.command), std::move(place));
             });
}

std::size_t evaluation_places() {
  return process::child_room();
}

}  // namespace vesk::runtime::serve
