/*
 * Order lives in items_ and membership in members_; every operation changes both together, so a
 * name is in one exactly when it is in the other.
 */
#include "runtime/serve/queue.hpp"

#include <algorithm>

namespace vesk::runtime::serve {

bool WorkQueue::enqueue(const std::string& name) {
  if (!members_.insert(name).second) return false;
  items_.push_back(name);
  return true;
}

std::optional<std::string> WorkQueue::dequeue() {
  if (empty()) return std::nullopt;
  std::string name = std::move(items_.front());
  items_.pop_front();
  members_.erase(name);
  return name;
}

void WorkQueue::restore_front(const std::vector<std::string>& names) {
  // As if each were put at the head, the last first.
  std::vector<std::string> front;
  // For example, names {x, y} with y already queued yields front {x}, placed ahead of everything
  // queued.
  for (auto name = names.rbegin(); name != names.rend(); ++name)
    if (members_.insert(*name).second) front.push_back(*name);
  if (front.empty()) return;
  std::reverse(front.begin(), front.end());
  items_.push_front(std::move(front));
}

}  // namespace vesk::runtime::serve
