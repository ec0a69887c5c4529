// The stop request serve sends to all of its controllers: set once, seen by
// every controller before its next wait, and waking those that wait. It is
// also the stop their sync tasks wait on while they have not begun.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/stop.hpp"

namespace vesk::runtime::serve {

class ShutdownSignal {
 public:
  ShutdownSignal();
  void request();
  // Looked at before every step of every controller: inline, as it was
  // beside the loop.
  bool requested() const { return impl_->stop.requested(); }
  // The flag `requested` reads, for work that outlives no copy of this.
  std::shared_ptr<const std::atomic<bool>> requested_flag() const;
  // The stop itself: its waits end once the stop is requested.
  const rt::Stop& stop() const { return impl_->stop; }
  // Calls `wake` once the stop is requested (at once when it already is).
  void subscribe(std::function<void()> wake);

 private:
  struct Impl {
    rt::Stop stop;
    std::mutex mu;
    std::vector<std::function<void()>> wakers;  // under mu
  };
  std::shared_ptr<Impl> impl_;  // shared by the copies
};

}  // namespace vesk::runtime::serve
