#include "runtime/serve/queue.hpp"

namespace vesk::runtime::serve {

bool WorkQueue::enqueue(const std::string& name) {
  if (!members_.insert(name).second) return false;
  items_.push_back(name);
  return true;
}

std::optional<std::string> WorkQueue::dequeue() {
  if (items_.empty()) return std::nullopt;
  std::string name = std::move(items_.front());
  items_.pop_front();
  members_.erase(name);
  return name;
}

void WorkQueue::restore_front(const std::vector<std::string>& names) {
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!members_.insert(*name).second) continue;
    items_.push_front(*name);
  }
}

}  // namespace vesk::runtime::serve
