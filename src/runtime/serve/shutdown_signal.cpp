#include "runtime/serve/shutdown_signal.hpp"

#include <utility>

namespace vesk::runtime::serve {

ShutdownSignal::ShutdownSignal() : impl_(std::make_shared<Impl>()) {}

void ShutdownSignal::request() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->requested.exchange(true)) return;
    // None is added once the stop is requested.
    wakers = std::exchange(impl_->wakers, {});
  }
  for (const auto& wake : wakers) wake();
}

std::shared_ptr<const std::atomic<bool>> ShutdownSignal::requested_flag() const {
  return {impl_, &impl_->requested};
}

void ShutdownSignal::subscribe(std::function<void()> wake) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->requested.load()) {
      impl_->wakers.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace vesk::runtime::serve
