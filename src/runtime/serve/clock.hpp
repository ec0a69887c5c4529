// The two clocks serve reads: the monotonic one that schedules and backs
// off, and the wall clock that stamps flags and log rows. Everything in
// runtime/serve/ asks a `Clock` for the time, so a test can move it by hand.
#pragma once

#include <chrono>
#include <mutex>

#include "support/time.hpp"

namespace vesk::runtime::serve {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual SystemTime utc_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  SystemTime utc_now() const override { return now_utc(); }
};

// A clock that moves only when told to; both readings move together.
class FakeClock final : public Clock {
 public:
  FakeClock() = default;
  FakeClock(Instant start, SystemTime utc_start) : now_(start), utc_(utc_start) {}

  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SystemTime utc_now() const override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    utc_ += by;
  }

 private:
  mutable std::mutex mutex_;
  // Far from the steady clock's epoch, so that instants before "now" exist.
  Instant now_ = Instant{} + std::chrono::hours(24 * 365);
  SystemTime utc_ = SystemTime{} + std::chrono::seconds(1'767'225'600);  // 2026-01-01T00:00:00Z
};

}  // namespace vesk::runtime::serve
