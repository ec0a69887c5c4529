#include "runtime/serve/scheduler.hpp"

namespace vesk::runtime::serve {

void SchedulerState::register_asset(const std::string& name, const Duration& interval) {
  set_due(name, interval.deadline_after(clock_->now()));
  intervals_.insert_or_assign(name, interval);
}

void SchedulerState::reschedule(const std::string& name) {
  const auto found = intervals_.find(name);
  if (found == intervals_.end()) return;
  set_due(name, found->second.deadline_after(clock_->now()));
}

void SchedulerState::set_due(const std::string& name, Instant at) {
  unindex(name);
  next_due_.insert_or_assign(name, at);
  index_.emplace(at, name);
}

std::optional<std::pair<Instant, std::string>> SchedulerState::earliest() const {
  if (index_.empty()) return std::nullopt;
  return *index_.begin();
}

bool SchedulerState::indexed(const std::string& name) const {
  const auto due = next_due_.find(name);
  return due != next_due_.end() && index_.contains({due->second, name});
}

void SchedulerState::unindex(const std::string& name) {
  const auto due = next_due_.find(name);
  if (due != next_due_.end()) index_.erase({due->second, name});
}

void SchedulerState::reindex(const std::string& name) {
  const auto due = next_due_.find(name);
  if (due != next_due_.end()) index_.emplace(due->second, name);
}

}  // namespace vesk::runtime::serve
