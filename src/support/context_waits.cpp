#include "support/context_waits.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace vesk::rt::detail {

ContextWaits::ContextWaits(const asio::any_io_executor& executor) {
  if (!executor) return;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  auto& registry = asio::use_service<ContextWaitsRegistry>(context);
  registry_.store(&registry, std::memory_order_release);
  registry.add(this);
}

ContextWaits::~ContextWaits() {
  if (ContextWaitsRegistry* registry = registry_.load(std::memory_order_acquire)) registry->remove(this);
}

void ContextWaitsRegistry::add(ContextWaits* member) {
  std::lock_guard lock(mu_);
  member->next_ = first_;
  if (first_ != nullptr) first_->prev_ = member;
  first_ = member;
}

void ContextWaitsRegistry::remove(ContextWaits* member) {
  std::lock_guard lock(mu_);
  if (member->registry_.load(std::memory_order_relaxed) == nullptr) return;  // let go at the shutdown
  if (member->prev_ != nullptr) member->prev_->next_ = member->next_;
  else if (first_ == member) first_ = member->next_;
  if (member->next_ != nullptr) member->next_->prev_ = member->prev_;
  member->prev_ = member->next_ = nullptr;
}

void ContextWaitsRegistry::shutdown() {
  // Destroying a wait may destroy members (the ones its coroutine owned),
  // which leave the list under its lock: the waits are taken under the lock
  // and destroyed after it, until none is left.
  for (;;) {
    std::vector<std::shared_ptr<void>> doomed;
    {
      std::lock_guard lock(mu_);
      for (ContextWaits* c = first_; c != nullptr; c = c->next_) c->take_waiting(doomed);
    }
    if (doomed.empty()) break;
    doomed.clear();
  }
  // What outlives its context (a semaphore kept by a task of another one)
  // no longer refers to this registry, which goes with the context.
  std::lock_guard lock(mu_);
  while (first_ != nullptr) {
    ContextWaits* member = first_;
    first_ = member->next_;
    member->registry_.store(nullptr, std::memory_order_release);
    member->prev_ = member->next_ = nullptr;
  }
}

}  // namespace vesk::rt::detail
