// The heap of serve's alarms in two forms: the indexed binary heap that
// runtime/serve/alarms.hpp holds (alarm_heap.hpp), each controller knowing
// its place, and Boost.Heap's mutable d-ary heap (arity 2 and 4), each controller holding a
// handle. Each does what serve does with its alarms: N controllers arm an
// alarm, re-arm it (a later or earlier instant in place of the one they
// had), the alarms fire in the order they are due, and armed alarms are
// taken out (a controller that stops). Prints ns per operation (the median
// of the rounds, and the fastest) and the heap bytes each armed alarm holds,
// malloc's own bookkeeping included, plus what the controller holds for it.
//   alarm_heap_bench [N ...]   (default 1000 10000)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/heap/d_ary_heap.hpp>

#include "runtime/serve/alarm_heap.hpp"

namespace {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::chrono::steady_clock;

// ---- The indexed binary heap (the one Alarms holds)

class IndexedHeap {
 public:
  struct Owner {
    std::size_t slot = static_cast<std::size_t>(-1);
  };
  using Heap = vesk::runtime::serve::AlarmHeap<Owner, &Owner::slot>;
  static bool armed(const Owner& owner) { return Heap::holds(owner); }

  void set(Owner& owner, std::optional<Instant> at, std::uint64_t generation) {
    heap_.remove(owner);
    if (!at || *at == Instant::max()) return;
    heap_.push(owner, *at, generation);
  }

  // Takes out every alarm due by `now`, earliest first; their generations summed.
  std::uint64_t fire(Instant now, Instant& last) {
    std::uint64_t sum = 0;
    while (!heap_.empty() && heap_.front().at <= now) {
      const Heap::Entry entry = heap_.pop();
      if (entry.at < last) std::abort();  // out of order
      last = entry.at;
      sum += entry.generation;
    }
    return sum;
  }

 private:
  Heap heap_;
};

// ---- Boost.Heap's mutable d-ary heap

template <unsigned Arity>
class BoostHeap {
 public:
  struct Owner;
  struct Entry {
    Instant at;
    std::uint64_t generation;
    Owner* owner;
  };
  // The earliest on top.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return b.at < a.at; }
  };
  using Heap = boost::heap::d_ary_heap<Entry, boost::heap::arity<Arity>, boost::heap::mutable_<true>,
                                       boost::heap::compare<Later>>;
  struct Owner {
    std::optional<typename Heap::handle_type> slot;
  };
  static bool armed(const Owner& owner) { return owner.slot.has_value(); }

  void set(Owner& owner, std::optional<Instant> at, std::uint64_t generation) {
    const bool arms = at && *at != Instant::max();
    if (owner.slot && arms) {
      heap_.update(*owner.slot, Entry{*at, generation, &owner});
    } else if (owner.slot) {
      heap_.erase(*owner.slot);
      owner.slot.reset();
    } else if (arms) {
      owner.slot = heap_.push(Entry{*at, generation, &owner});
    }
  }

  std::uint64_t fire(Instant now, Instant& last) {
    std::uint64_t sum = 0;
    while (!heap_.empty() && heap_.top().at <= now) {
      const Entry entry = heap_.top();
      entry.owner->slot.reset();
      heap_.pop();
      if (entry.at < last) std::abort();  // out of order
      last = entry.at;
      sum += entry.generation;
    }
    return sum;
  }

 private:
  Heap heap_;
};

// ---- The rounds

struct Phases {
  std::vector<double> arm, rearm, fire, cancel, bytes;
};

double ns_per(Clock::duration d, std::size_t n) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

std::uint64_t sink = 0;

template <class Form>
void round(std::size_t n, std::mt19937_64& rng, Phases& out) {
  const Instant base = Instant{} + std::chrono::hours(1);
  std::uniform_int_distribution<std::int64_t> spread(0, 3'600'000'000'000);  // within an hour, in ns
  std::vector<Instant> first(n), second(n);
  for (auto& at : first) at = base + std::chrono::nanoseconds(spread(rng));
  for (auto& at : second) at = base + std::chrono::nanoseconds(spread(rng));
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);

  std::vector<typename Form::Owner> owners(n);
  Form form;
  std::uint64_t generation = 0;

  const std::size_t heap_before = mallinfo2().uordblks;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) form.set(owners[i], first[i], ++generation);
  auto t1 = Clock::now();
  const std::size_t heap_after = mallinfo2().uordblks;
  out.arm.push_back(ns_per(t1 - t0, n));
  out.bytes.push_back(static_cast<double>(heap_after - heap_before) / static_cast<double>(n) +
                      static_cast<double>(sizeof(typename Form::Owner)));

  t0 = Clock::now();
  for (const std::size_t i : order) form.set(owners[i], second[i], ++generation);
  t1 = Clock::now();
  out.rearm.push_back(ns_per(t1 - t0, n));

  Instant last = Instant::min();
  t0 = Clock::now();
  sink += form.fire(Instant::max() - std::chrono::hours(1), last);
  t1 = Clock::now();
  out.fire.push_back(ns_per(t1 - t0, n));
  for (const auto& owner : owners)
    if (Form::armed(owner)) std::abort();  // not every alarm fired

  for (std::size_t i = 0; i < n; ++i) form.set(owners[i], first[i], ++generation);
  t0 = Clock::now();
  for (const std::size_t i : order) form.set(owners[i], std::nullopt, ++generation);
  t1 = Clock::now();
  out.cancel.push_back(ns_per(t1 - t0, n));
  last = Instant::min();
  if (form.fire(Instant::max() - std::chrono::hours(1), last) != 0) std::abort();  // one stayed armed
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}
double fastest(const std::vector<double>& v) { return std::ranges::min(v); }

void print(const char* name, std::size_t n, const Phases& p) {
  std::printf("%-16s N=%-6zu arm %6.1f (%5.1f)  re-arm %6.1f (%5.1f)  fire %6.1f (%5.1f)  cancel %6.1f (%5.1f) ns/op"
              "  %6.1f bytes/alarm\n",
              name, n, median(p.arm), fastest(p.arm), median(p.rearm), fastest(p.rearm), median(p.fire),
              fastest(p.fire), median(p.cancel), fastest(p.cancel), median(p.bytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000};
  for (const std::size_t n : sizes) {
    // About a second of rounds per form; the forms take turns, so that a
    // busy neighbour slows each alike.
    const std::size_t rounds = std::max<std::size_t>(15, 2'000'000 / n);
    std::mt19937_64 rng(n);
    Phases indexed, binary, quaternary;
    for (std::size_t r = 0; r < rounds; ++r) {
      round<IndexedHeap>(n, rng, indexed);
      round<BoostHeap<2>>(n, rng, binary);
      round<BoostHeap<4>>(n, rng, quaternary);
    }
    print("indexed binary", n, indexed);
    print("boost d-ary, 2", n, binary);
    print("boost d-ary, 4", n, quaternary);
  }
  std::printf("(ns per operation: median of the rounds, fastest in brackets)\n");
  return sink == 42 ? 1 : 0;
}
