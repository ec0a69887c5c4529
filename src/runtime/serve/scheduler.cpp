/*
 * Keeps each registered asset's interval and next due instant, plus an ordered set of (due, name)
 * for the assets still indexed. While an asset is out of that set, its slot holds the extracted
 * node, so changing the due instant moves that same node out and back in without allocating. A
 * name is indexed exactly when its slot holds no node.
 */
#include "runtime/serve/scheduler.hpp"

namespace vesk::runtime::serve {

void SchedulerState::register_asset(const std::string& name, const Duration& interval) {
  const Instant at = interval.deadline_after(clock_->now());
  auto [slot, added] = slots_.try_emplace(name);
  slot->second.interval = interval;
  // A new name is indexed at once; a known name keeps its slot and takes the new interval.
  if (added) {
    slot->second.due = at;
    index_.emplace(at, name);
    return;
  }
  set_due(slot, at);
}

void SchedulerState::reschedule(const std::string& name) {
  const auto slot = slots_.find(name);
  if (slot == slots_.end()) return;
  set_due(slot, slot->second.interval.deadline_after(clock_->now()));
}

// The due instant changes only while the node is out, because the set is keyed by the instant.
// Afterwards the slot is always indexed, even if it was out before.
void SchedulerState::set_due(Slots::iterator slot, Instant at) {
  unindex(slot);
  slot->second.due = at;
  reindex(slot);
}

std::map<std::string, Duration> SchedulerState::intervals() const {
  std::map<std::string, Duration> out;
  // The slots iterate in name order, so each hint at the end is exact.
  for (const auto& [name, slot] : slots_) out.emplace_hint(out.end(), name, slot.interval);
  return out;
}

std::map<std::string, Instant> SchedulerState::next_due() const {
  std::map<std::string, Instant> out;
  for (const auto& [name, slot] : slots_) out.emplace_hint(out.end(), name, slot.due);
  return out;
}

std::optional<std::pair<Instant, std::string>> SchedulerState::earliest() const {
  if (index_.empty()) return std::nullopt;
  return *index_.begin();
}

bool SchedulerState::indexed(const std::string& name) const {
  const auto slot = slots_.find(name);
  return slot != slots_.end() && slot->second.out.empty();
}

void SchedulerState::unindex(const std::string& name) {
  if (const auto slot = slots_.find(name); slot != slots_.end()) unindex(slot);
}

void SchedulerState::reindex(const std::string& name) {
  if (const auto slot = slots_.find(name); slot != slots_.end()) reindex(slot);
}

void SchedulerState::unindex(Slots::iterator slot) {
  if (!slot->second.out.empty()) return;
  // The key must equal the one inserted, so `due` must not change while the slot is indexed.
  slot->second.out = index_.extract({slot->second.due, slot->first});
}

void SchedulerState::reindex(Slots::iterator slot) {
  Slot& s = slot->second;
  if (s.out.empty()) return;
  s.out.value().first = s.due;
  index_.insert(std::move(s.out));
  // A moved-from node handle is empty: the slot is in the index again.
}

}  // namespace vesk::runtime::serve
