#include "runtime/serve/shutdown_signal.hpp"

#include <utility>

namespace vesk::runtime::serve {

ShutdownSignal::ShutdownSignal() : impl_(std::make_shared<Impl>()) {}

void ShutdownSignal::request() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stop.requested()) return;
    // The flag is set under the lock, so no waker is added once it is.
    impl_->stop.request();
    wakers = std::exchange(impl_->wakers, {});
  }
  for (const auto& wake : wakers) wake();
}

std::shared_ptr<const std::atomic<bool>> ShutdownSignal::requested_flag() const {
  return {impl_, &impl_->stop.flag()};
}

void ShutdownSignal::subscribe(std::function<void()> wake) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stop.requested()) {
      impl_->wakers.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace vesk::runtime::serve
