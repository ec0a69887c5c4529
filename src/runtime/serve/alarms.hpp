// The alarms of the controllers started together: each controller's
// wake-up instant, in one heap on one timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/serve/alarm_heap.hpp"
#include "runtime/serve/clock.hpp"
#include "runtime/serve/mailbox.hpp"

namespace vesk::runtime::serve {

// The wake-up instants of the controllers started together, on one timer:
// an armed controller holds a place in a heap by instant, not a timer and a
// pending wait of its own (thousands of controllers, each waiting for the
// next hour, would hold thousands of both). At its instant a controller is
// posted the firing of the arming it set. A controller takes its alarm out
// before it goes, so the heap never holds one that has gone.
//
// The heap is our own (alarm_heap.hpp) rather than Boost.Heap's: its mutable
// d-ary heap measured slower to fire and to cancel and held 88 to 93 bytes
// per alarm against 33 to 47 (bench/alarm_heap_bench.cpp).
class Alarms : public std::enable_shared_from_this<Alarms> {
 public:
  explicit Alarms(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Sets the alarm of `controller` to `at` (none: no alarm), in place of
  // the one it had; it fires as TimerFired{generation}.
  void set(ControllerShared& controller, std::optional<Instant> at, std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (!at || *at == Instant::max()) {
      heap_.remove(controller);
      return;
    }
    heap_.push(controller, *at, generation);  // in place of the one it had
    arm();
  }

 private:
  using Heap = AlarmHeap<ControllerShared, &ControllerShared::alarm_slot_>;
  static_assert(Heap::kNoSlot == ControllerShared::kNoAlarm);

  // The timer waits for the earliest alarm. A wait for a later instant is
  // replaced; one for an earlier instant (its alarm moved or taken out)
  // finds nothing due and waits again.
  void arm() {
    if (heap_.empty()) return;
    const Instant first = heap_.front().at;
    if (waiting_ && waiting_for_ <= first) return;
    waiting_ = true;
    waiting_for_ = first;
    timer_.expires_at(first);
    timer_.async_wait([weak = weak_from_this(), arming = ++armings_](boost::system::error_code) {
      if (const auto self = weak.lock()) self->fire(arming);
    });
  }

  void fire(std::uint64_t arming) {
    std::vector<std::pair<std::shared_ptr<ControllerShared>, std::uint64_t>> due;
    {
      std::lock_guard lock(mu_);
      if (arming != armings_) return;  // replaced by a later arming
      waiting_ = false;
      const Instant now = std::chrono::steady_clock::now();
      while (!heap_.empty() && heap_.front().at <= now) {
        const Heap::Entry entry = heap_.pop();
        // One whose last owner is letting it go is taking its alarm out.
        if (auto controller = entry.owner->weak_from_this().lock())
          due.emplace_back(std::move(controller), entry.generation);
      }
      arm();
    }
    for (auto& [controller, generation] : due) controller->post(TimerFired{generation});
  }

  std::mutex mu_;
  Heap heap_;                // under mu_
  boost::asio::steady_timer timer_;  // under mu_
  bool waiting_ = false;      // under mu_
  Instant waiting_for_;       // under mu_
  std::uint64_t armings_ = 0;  // under mu_: the arming whose firing counts
};

}  // namespace vesk::runtime::serve
