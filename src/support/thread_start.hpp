// Starting threads so that one the process cannot have is an error, never the
// end of the process.
//
// A thread needs, besides its stack, the per-thread state of the libraries it
// uses. That of the C++ runtime (what a thrown exception is recorded in) is
// thread-local data of a library the host loaded at run time, so glibc
// allocates it on the thread's first exception and ends the process when the
// heap has no room then, which under an address-space limit is exactly when
// an allocation has failed and a std::bad_alloc is being thrown. So every
// thread started here makes that state before it does any work, and a thread
// that cannot, like one the system does not give, is reported to its starter
// as EAGAIN.
//
// The same goes for the heap itself. glibc gives each thread an arena of its
// own, a reservation of 64 MiB of address space; where the address space has
// no room left for one, the thread gets none and every block it asks for
// becomes a mapping of its own, until those fail too. The async machinery
// allocates on every step, often where a failure cannot be reported (a
// destructor handing a coroutine's frames back to its executor), so a thread
// without a heap is refused at its start as well, and a thread that has one
// finds room for the machinery's small blocks there.
//
// Stacks are sized to what the threads need rather than the process's
// default (8 MiB from the stack limit): the deepest use measured (yaml-cpp at
// its nesting limit) takes a quarter of kThreadStack, the requests, SQLite and
// the io threads' work less than a tenth. Nothing the threads read may nest
// without a bound (see json_nested_deeper_than).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <new>
#include <utility>

#include "support/io_error.hpp"
#include "support/signals.hpp"

namespace vesk::rt {

// The stack of every thread started here.
inline constexpr std::size_t kThreadStack = std::size_t{1} << 20;

// Makes this thread's per-thread state of the C++ runtime; false when the
// heap has no room for it, or no arena for this thread. Cheap once made.
bool prepare_thread() noexcept;

// A joinable thread; joined by its destructor when still joinable.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      join();
      id_ = other.id_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  ~Thread() { join(); }

  bool joinable() const { return joinable_; }
  void join() {
    if (joinable_) ::pthread_join(id_, nullptr);
    joinable_ = false;
  }

 private:
  template <class Setup, class Body>
  friend std::expected<Thread, IoError> start_thread(Setup setup, Body body);
  pthread_t id_{};
  bool joinable_ = false;
};

namespace detail {

// What a starting thread and its starter share: the thread's work until it
// takes it, and whether it got ready. The last of the two to let go frees it.
template <class Setup, class Body>
struct Start {
  Setup setup;
  Body body;
  std::atomic<int> state{0};  // kPending, kReady, kFailed
  std::atomic<int> holders{2};
  static constexpr int kPending = 0, kReady = 1, kFailed = 2;

  void let_go() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  static void* run(void* arg) noexcept {
    auto* start = static_cast<Start*>(arg);
    const bool ready = prepare_thread() && start->setup();
    if (!ready) {
      start->state.store(kFailed, std::memory_order_release);
      start->state.notify_one();
      start->let_go();
      return nullptr;
    }
    Body body = std::move(start->body);
    start->state.store(kReady, std::memory_order_release);
    start->state.notify_one();
    start->let_go();
    try {
      body();
    } catch (...) {
      // A thread's work handles its own failures; nothing escapes the thread.
    }
    return nullptr;
  }
};

IoError no_thread(int error);

// Starts `start`'s thread with the host's signals blocked and waits until it
// is ready; its id, or the error that stands for a thread not had.
template <class Setup, class Body>
std::expected<pthread_t, IoError> launch(Start<Setup, Body>* start, bool detached) {
  using S = Start<Setup, Body>;
  if (start == nullptr) return std::unexpected(no_thread(ENOMEM));
  pthread_t id{};
  int created;
  {
    const HostSignalsBlocked blocked;
    pthread_attr_t attr;
    created = ::pthread_attr_init(&attr);
    if (created == 0) {
      created = ::pthread_attr_setstacksize(&attr, kThreadStack);
      if (created == 0) created = ::pthread_create(&id, &attr, &S::run, start);
      ::pthread_attr_destroy(&attr);
    }
  }
  if (created != 0) {
    delete start;
    return std::unexpected(no_thread(created));
  }
  start->state.wait(S::kPending, std::memory_order_acquire);
  const bool ready = start->state.load(std::memory_order_acquire) == S::kReady;
  start->let_go();
  if (!ready) {
    ::pthread_join(id, nullptr);
    return std::unexpected(no_thread(EAGAIN));
  }
  if (detached) ::pthread_detach(id);
  return id;
}

}  // namespace detail

// Starts a thread that runs `setup` (which answers false when the thread
// cannot serve: it then ends at once) and then `body`, and returns once the
// setup is done. A thread the system does not give, or that cannot make its
// per-thread state, is an error and runs nothing.
template <class Setup, class Body>
std::expected<Thread, IoError> start_thread(Setup setup, Body body) {
  auto* start = new (std::nothrow) detail::Start<Setup, Body>{std::move(setup), std::move(body)};
  auto id = detail::launch(start, /*detached=*/false);
  if (!id) return std::unexpected(std::move(id.error()));
  Thread thread;
  thread.id_ = *id;
  thread.joinable_ = true;
  return thread;
}

// The same for a thread nobody joins.
template <class Setup, class Body>
std::expected<void, IoError> start_detached_thread(Setup setup, Body body) {
  auto* start = new (std::nothrow) detail::Start<Setup, Body>{std::move(setup), std::move(body)};
  auto id = detail::launch(start, /*detached=*/true);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

// A setup with nothing to do.
inline bool no_setup() { return true; }

}  // namespace vesk::rt
