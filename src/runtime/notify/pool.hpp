// The threads notifications block on. Posting to a chat service may hang for
// its whole time-out; doing that on the blocking pool of stores, SQLite and
// steps would hold back serve's own work, so notifications get a few threads
// of their own.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/async.hpp"
#include "support/signals.hpp"

namespace vesk::runtime::notify {

class NotificationPool {
 public:
  static constexpr std::size_t kDefaultThreads = 4;

  // Its threads take none of the host's signals (see HostSignalsBlocked).
  explicit NotificationPool(std::size_t threads = kDefaultThreads) : pool_((HostSignalsBlocked(), threads)) {}
  // Waits for the requests that are running (each ends within its time-out).
  ~NotificationPool() { join(); }
  NotificationPool(const NotificationPool&) = delete;
  NotificationPool& operator=(const NotificationPool&) = delete;

  // Runs `f` on one of the pool's threads and resumes the caller with its
  // result; `f` must own what it uses (the caller may stop waiting).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    return rt::spawn_blocking(pool_, std::move(f));
  }

  // Runs `f` on one of the pool's threads, with nobody waiting for it.
  template <class F>
  void post(F f) {
    boost::asio::post(pool_, std::move(f));
  }

  // Lets the queued work finish and ends the threads. Idempotent.
  void join() {
    pool_.wait();
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace vesk::runtime::notify
