// An indexed binary heap of wake-up instants: each owner holds its place in
// the heap (its slot), so its entry is replaced or taken out in O(log n)
// without a search and without a handle of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::runtime::serve {

// `Slot` names the owner's member that holds its place; kNoSlot while it has
// no entry. Not thread-safe: the caller holds its own lock.
template <class Owner, std::size_t Owner::*Slot>
class AlarmHeap {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  struct Entry {
    Instant at;
    std::uint64_t generation;
    Owner* owner;
  };

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  const Entry& front() const { return heap_.front(); }

  static bool holds(const Owner& owner) { return owner.*Slot != kNoSlot; }

  // The owner's entry, in place of the one it had.
  void push(Owner& owner, Instant at, std::uint64_t generation) {
    remove(owner);
    heap_.push_back({at, generation, &owner});
    sift_up(heap_.size() - 1);
  }

  // Takes the owner's entry out, if it has one.
  void remove(Owner& owner) {
    if (holds(owner)) remove_at(owner.*Slot);
  }

  // Takes the earliest entry out.
  Entry pop() {
    const Entry entry = heap_.front();
    remove_at(0);
    return entry;
  }

 private:
  void put(std::size_t i, Entry entry) {
    entry.owner->*Slot = i;
    heap_[i] = entry;
  }
  void sift_up(std::size_t i) {
    const Entry entry = heap_[i];
    while (i > 0 && entry.at < heap_[(i - 1) / 2].at) {
      put(i, heap_[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
    put(i, entry);
  }
  void sift_down(std::size_t i) {
    const Entry entry = heap_[i];
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && heap_[child + 1].at < heap_[child].at) ++child;
      if (!(heap_[child].at < entry.at)) break;
      put(i, heap_[child]);
      i = child;
    }
    put(i, entry);
  }
  void remove_at(std::size_t i) {
    heap_[i].owner->*Slot = kNoSlot;
    const std::size_t last = heap_.size() - 1;
    if (i != last) {
      put(i, heap_[last]);
      heap_.pop_back();
      sift_down(i);
      sift_up(i);
    } else {
      heap_.pop_back();
    }
  }

  std::vector<Entry> heap_;
};

}  // namespace vesk::runtime::serve
