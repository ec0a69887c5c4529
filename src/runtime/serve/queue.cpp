#include "runtime/serve/queue.hpp"

#include <algorithm>
#include <iterator>

namespace vesk::runtime::serve {

bool WorkQueue::enqueue(const std::string& name) {
  if (!members_.insert(name).second) return false;
  items_.push_back(name);
  return true;
}

std::optional<std::string> WorkQueue::dequeue() {
  if (empty()) return std::nullopt;
  std::string name = std::move(items_[head_++]);
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
    // A queue that never runs empty drops the places taken out now and then.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  members_.erase(name);
  return name;
}

void WorkQueue::restore_front(const std::vector<std::string>& names) {
  // As if each were put at the head, the last first.
  std::vector<std::string> front;
  for (auto name = names.rbegin(); name != names.rend(); ++name)
    if (members_.insert(*name).second) front.push_back(*name);
  if (front.empty()) return;
  std::reverse(front.begin(), front.end());
  // Into the places of names taken out when there are enough of them.
  if (front.size() <= head_) {
    head_ -= front.size();
    std::move(front.begin(), front.end(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    return;
  }
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  items_.insert(items_.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

}  // namespace vesk::runtime::serve
