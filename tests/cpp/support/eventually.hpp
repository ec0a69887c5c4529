// Waits for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vesk::testing {

// True as soon as `pred` holds, asked every 10 ms; false when it still does
// not after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace vesk::testing
