// The log database connection all controllers of a run share, each write
// under its lock. One connection per controller would hold a few file
// descriptors per group of assets, and thousands of independent assets would
// run the process out of them.
#pragma once

#include <mutex>
#include <utility>

#include "runtime/log/store.hpp"

namespace vesk::runtime::serve {

class SharedLogStore {
 public:
  explicit SharedLogStore(log::LogStore store) : store_(std::move(store)) {}
  // Runs `f` with the store, alone. Blocking.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(store_);
  }

 private:
  std::mutex mu_;
  log::LogStore store_;
};

}  // namespace vesk::runtime::serve
