#include "support/channel.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace vesk::rt {

namespace detail {

ChannelBase::ChannelBase(const asio::any_io_executor& executor) {
  if (!executor) return;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  registry_ = &asio::use_service<ChannelRegistry>(context);
  registry_->add(this);
}

ChannelBase::~ChannelBase() {
  if (registry_ != nullptr) registry_->remove(this);
}

void ChannelRegistry::add(ChannelBase* channel) {
  std::lock_guard lock(mu_);
  channel->next_ = first_;
  if (first_ != nullptr) first_->prev_ = channel;
  first_ = channel;
}

void ChannelRegistry::remove(ChannelBase* channel) {
  std::lock_guard lock(mu_);
  if (channel->prev_ != nullptr) channel->prev_->next_ = channel->next_;
  else if (first_ == channel) first_ = channel->next_;
  if (channel->next_ != nullptr) channel->next_->prev_ = channel->prev_;
  channel->prev_ = channel->next_ = nullptr;
}

void ChannelRegistry::shutdown() {
  // Destroying a receive may destroy channels (the ones its coroutine
  // owned), which leave the list under its lock: the receives are taken
  // under the lock and destroyed after it, until none is left.
  for (;;) {
    std::vector<std::shared_ptr<void>> doomed;
    {
      std::lock_guard lock(mu_);
      for (ChannelBase* c = first_; c != nullptr; c = c->next_) c->take_waiting(doomed);
    }
    if (doomed.empty()) return;
    doomed.clear();
  }
}

}  // namespace detail

}  // namespace vesk::rt
