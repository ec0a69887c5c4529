// A first-in first-out queue of asset names that holds each name at most once.
// Empty, it holds no memory: a controller keeps two, and thousands of
// controllers are mostly idle.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/lean_queue.hpp"

namespace vesk::runtime::serve {

class WorkQueue {
 public:
  // Appends `name` unless it is queued already; false (and nothing changes) then.
  bool enqueue(const std::string& name);
  // Removes and returns the oldest name; nullopt when empty.
  std::optional<std::string> dequeue();
  // Puts names taken out and not used back at the head, in their order;
  // a name queued again meanwhile is not doubled.
  void restore_front(const std::vector<std::string>& names);

  bool contains(const std::string& name) const { return members_.contains(name); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The names in order (a copy).
  std::vector<std::string> items() const { return {items_.begin(), items_.end()}; }

 private:
  LeanQueue<std::string> items_;
  std::set<std::string> members_;
};

}  // namespace vesk::runtime::serve
