// A controller's mailbox: the messages that reach it (a firing of its
// alarm, a finished task, a wake-up) and the queue they wait in, shared by
// the controller with its tasks and with serve, which sees its end there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/evaluate/asset_run.hpp"
#include "runtime/serve/cache_writes.hpp"
#include "runtime/serve/reconcile.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "support/async.hpp"

namespace vesk::runtime::serve {

// What reaches a controller's mailbox. A finished task carries its asset's
// name and its outcome, or the text of the exception that ended it.
struct TimerFired {
  std::uint64_t generation = 0;  // an older arming's firing is stale
};
struct EvaluateEnded {
  std::string name;
  std::variant<EvaluateOutcome, std::string> outcome;
  CacheWriter cache_write = {};  // run in the step that takes the outcome
  bool host_fault = false;       // the text is that of a fault of this host (no memory)
};
struct SyncEnded {
  std::string name;
  std::variant<sync::SyncResult<sync::SyncExecutionResult>, std::string> outcome;
  bool lock_skipped = false;
  bool not_started = false;  // the stop came before its first step: nothing ran
  bool host_fault = false;  // as for EvaluateEnded
};
struct Wake {};  // the stop request or an abort: the flags say which
using Message = std::variant<TimerFired, EvaluateEnded, SyncEnded, Wake>;

// What a controller shares with its tasks and with serve: its mailbox and
// its end. The controller itself is a `Controller` (controller.cpp), which
// derives from this, so that the one object is all a controller holds at
// idle.
//
// The mailbox is a FIFO queue of messages, posted from any thread without
// waiting, taken by the controller alone. While the controller rests (no
// message left, no step running) no task of its own waits on the queue: the
// post that finds it resting starts the controller's work again, which runs
// until the queue is empty. Only the stop's drain waits for messages, on a
// bell made then.
class ControllerShared : public std::enable_shared_from_this<ControllerShared> {
 public:
  explicit ControllerShared(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~ControllerShared() = default;

  // Queues the message; a resting controller starts working on it. Once
  // the controller has ended, nothing is queued.
  void post(Message message) {
    bool wake = false;
    std::shared_ptr<rt::Signal> bell;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      queue_.push_back(std::move(message));
      wake = std::exchange(resting_, false);
      bell = bell_;
    }
    if (bell) bell->try_send(boost::system::error_code{});
    if (wake) start_work();
  }

  // Marks the end (with the text of what ended the task abnormally, if
  // anything did), drops what is still queued and wakes a wait for the end.
  void finish(std::optional<std::string> error) {
    std::vector<Message> dropped;
    std::lock_guard lock(mu_);
    if (error) failure_ = std::move(error);
    finished_ = true;
    dropped = std::exchange(queue_, {});
    bell_.reset();
    if (done_) done_->try_send(boost::system::error_code{});
  }

  // The signal the end sends, made on `executor` by the first wait that
  // asks; none once the controller has ended.
  std::shared_ptr<rt::Signal> end_signal(const boost::asio::any_io_executor& executor) {
    std::lock_guard lock(mu_);
    if (finished_) return nullptr;
    if (!done_) done_ = std::make_shared<rt::Signal>(executor, 1);
    return done_;
  }

  // A place for the evaluation of `command`, which waited for it in the
  // run's line (see EvaluationPlaces). On the strand.
  virtual void placed(command::StartEvaluate command, rt::AsyncSemaphore::Permit place) = 0;

  // Asks the drain to give up (see ControllerHandle::abort); true the first time.
  bool abort() { return !aborted_.exchange(true); }
  bool aborted() const { return aborted_.load(); }

  std::optional<std::string> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 protected:
  // Runs the controller's work on its strand: the queue until it is empty.
  // Never throws (see Controller::start_work).
  virtual void start_work() noexcept = 0;

  // Marks the controller resting again: its work could not be started.
  void rest() noexcept {
    std::lock_guard lock(mu_);
    resting_ = true;
  }

  // Every message queued by now; none: the controller rests from now on,
  // and the next post starts its work again.
  std::vector<Message> take_or_rest() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) resting_ = true;
    return std::exchange(queue_, {});
  }

  // True, marking the controller resting, when nothing is queued; false
  // leaves it as it was (its work is to run).
  bool rest_if_idle() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) resting_ = true;
    return resting_;
  }

  // The next message, waited for. For the stop's drain, whose work goes on
  // to the end: the controller does not rest meanwhile.
  boost::asio::awaitable<Message> next() {
    for (;;) {
      std::shared_ptr<rt::Signal> bell;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          Message message = std::move(queue_.front());
          queue_.erase(queue_.begin());
          co_return message;
        }
        // At most one ring: the queue, not the bell, says how many messages there are.
        if (!bell_) bell_ = std::make_shared<rt::Signal>(strand_, 1);
        bell = bell_;
      }
      co_await bell->async_receive(boost::asio::use_awaitable);
    }
  }

  const boost::asio::any_io_executor strand_;  // where the controller's work runs

 private:
  mutable std::mutex mu_;
  std::vector<Message> queue_;  // under mu_; empty, it holds no memory
  bool resting_ = false;        // under mu_: no work runs or is on its way
  bool finished_ = false;       // under mu_
  std::shared_ptr<rt::Signal> bell_;   // under mu_: made by the first wait of the drain
  std::optional<std::string> failure_;  // under mu_
  // Made only when someone waits for the end before it has come: thousands
  // of controllers each holding a channel for it would pay for nothing.
  std::shared_ptr<rt::Signal> done_;  // under mu_
  std::atomic<bool> aborted_{false};

  friend class Alarms;
  friend class EvaluationPlaces;
  static constexpr std::size_t kNoAlarm = static_cast<std::size_t>(-1);
  std::size_t alarm_slot_ = kNoAlarm;  // under the alarms' mutex: its place in their heap
};

}  // namespace vesk::runtime::serve
