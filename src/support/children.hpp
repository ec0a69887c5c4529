// The children of this process as one object: the room they start in, the
// keeper of their process groups, and how their ends are watched. Each
// process has its own (`Children::of_process`); a runtime may be given
// another (rt::RuntimeOptions::children), and the children started on its
// executors then belong to that one.
//
//   process::Children polling({.pidfd = false});
//   auto runtime = rt::Runtime::create({.children = &polling});
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace vesk::process {

namespace asio = boost::asio;

namespace detail {
class ChildRoom;
class GroupKeeper;
}  // namespace detail

struct ChildrenOptions {
  // Exits are watched through a pidfd; false: by polling waitpid (the
  // fallback used where pidfd_open is unavailable).
  bool pidfd = true;
  // Where the system shows its processes, for the keeper of process groups
  // (see GroupKeeper): tests give a directory that shows none.
  std::string proc = "/proc";
};

class Children {
 public:
  explicit Children(ChildrenOptions options = {});
  // Destroy it after every runtime it was given to. Its room and keeper are
  // never freed (a ticket gives back into the room it came from, a listed
  // group stays on its keeper's list): they are kept for the life of the
  // process.
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // The process's own, made when the process starts. A forked child gets a
  // fresh one of its own: the parent's children are not its own, and the
  // parent's locks may have been held by a thread that does not exist in the
  // child.
  static Children& of_process();

  // Those of the runtime whose executor `ex` is (or wraps), else the
  // process's own (a bare io_context, a runtime given none).
  static Children& of(const asio::any_io_executor& ex);

  // Makes this the children of `context` (a runtime's io_context, once).
  void attach(asio::execution_context& context);

  bool pidfd() const { return pidfd_; }
  detail::ChildRoom& room() { return *room_; }
  detail::GroupKeeper& keeper() { return *keeper_; }

  // Diagnostics and tests: how many waits so far looked at their child on a
  // timer of their own (a waiter on another runtime than the watch's)
  // instead of being woken.
  std::uint64_t polled_waits() const { return polled_waits_.load(); }
  void count_polled_wait() { polled_waits_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const bool pidfd_;
  detail::ChildRoom* const room_;
  detail::GroupKeeper* const keeper_;
  std::atomic<std::uint64_t> polled_waits_{0};
};

}  // namespace vesk::process
