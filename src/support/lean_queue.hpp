// A first-in first-out queue that holds no memory while it is empty and has
// never been used: a std::deque takes a block (about 0.6 KiB) as it is made,
// which thousands of idle objects that each keep a queue pay for nothing.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace vesk {

template <class T>
class LeanQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

  void push_back(T value) { items_.push_back(std::move(value)); }

  void pop_front() {
    ++head_;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      // A queue that never runs empty drops the places taken out now and then.
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }

  // Puts `values` at the head, in their order.
  void push_front(std::vector<T> values) {
    if (values.size() <= head_) {
      // Into the places of values taken out.
      head_ -= values.size();
      std::move(values.begin(), values.end(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      return;
    }
    items_.erase(items_.begin(), begin());
    head_ = 0;
    items_.insert(items_.begin(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }

  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  // The values from `head_` on; those before it were taken out.
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace vesk
