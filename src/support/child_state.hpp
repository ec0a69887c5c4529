// The state of one running child, shared by its handle and by the watch
// that reads its output and reaps it (internal to the process runner).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"
#include "support/child_room.hpp"
#include "support/children.hpp"
#include "support/group_keeper.hpp"
#include "support/out_of_memory.hpp"
#include "support/output_buffer.hpp"
#include "support/process.hpp"

namespace vesk::process::detail {

// The raw wait status (as waitpid gives it) of an exit that waitid reports.
inline int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_DUMPED: return info.si_status | 0x80;
    default: return info.si_status;  // CLD_KILLED
  }
}

// Everything the watch of one child needs. It is shared by the Child handle
// and by the background watch, which outlives the handle when the caller
// gives up: the watch keeps draining and reaps the child on its own.
struct ChildState {
  using Done = rt::Signal;

  ChildState(Children& children, asio::any_io_executor ex, pid_t pid, bool own_group,
             std::chrono::milliseconds after_exit)
      : children(children), pid(pid), own_group(own_group), after_exit(after_exit), exit_seen(ex, 1), done(ex, 1) {}

  Children& children;  // those of the watch's runtime
  const pid_t pid;
  const bool own_group;
  const std::chrono::milliseconds after_exit;

  // The watch's steps, and letting go of the child (see let_go): the
  // descriptors and the room's count of them.
  std::mutex watch_mu;
  std::mutex mu;              // orders signalling against reaping
  // Under mu: the pid is no longer ours to signal: reaped (free for reuse
  // from then on), or an ended group leader handed to the keeper to reap.
  bool reaped = false;
  bool ended = false;         // under mu; own group: the leader ended, kept as a zombie
  bool group_killed = false;  // under mu; own group: SIGKILL went to the whole group
  // Under mu: the group's place on the keeper's list, while it is listed.
  std::pair<GroupKeeper*, GroupPlace*> group_listed{nullptr, nullptr};
  int raw_status = 0;         // under mu
  std::optional<IoError> failure;  // under mu; the first failure of the watch
  bool out_of_memory = false;      // under mu; that failure was an allocation's: the waiter throws it

  std::atomic<bool> abandoned{false};  // nobody will read the output any more
  std::atomic<bool> exited{false};     // the child has ended (set before `exit_seen` is sent)
  std::atomic<bool> finished{false};   // output handed over and exit collected (set before `done` is sent)

  // Under watch_mu: the descriptors below and the start, as the room counts
  // them (see RoomTicket).
  RoomTicket room;
  std::optional<asio::posix::stream_descriptor> out;      // under watch_mu
  std::optional<asio::posix::stream_descriptor> err;      // under watch_mu
  std::optional<asio::posix::stream_descriptor> exit_fd;  // under watch_mu; a pidfd, readable once the child ended
  OutputBuffer out_buf;  // filled by the watch until the output is handed over
  OutputBuffer err_buf;
  std::string out_bytes;  // the output handed over
  std::string err_bytes;

  Done exit_seen;  // one message once the child has ended, or once its waiter's time-out has passed
  Done done;       // one message once output and exit are both collected
  // Under mu: the time-out of a waiter on the watch's runtime (see time_out_after).
  std::optional<asio::steady_timer> time_out;

  void fail(IoError error) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(error);
  }
  // An allocation of the watch failed: the output is lost, and the waiter
  // ends with the allocation's failure rather than an error of the child.
  void fail_out_of_memory() noexcept {
    std::lock_guard lock(mu);
    if (failure) return;
    failure = IoError{ENOMEM, std::string(kOutOfMemory)};  // short enough to need no allocation
    out_of_memory = true;
  }

  void mark_exited() {
    if (exited.exchange(true)) return;
    exit_seen.try_send(boost::system::error_code{});
    stop_time_out();
  }

  // Sends on `exit_seen` once `limit` has passed before the child's end: its
  // waiter, woken there, finds `exited` unset. One timer for the wait where
  // a race of the wait against a timer costs a dozen allocations.
  static void time_out_after(const std::shared_ptr<ChildState>& s, std::chrono::nanoseconds limit) {
    std::lock_guard lock(s->mu);
    if (s->exited.load()) return;
    if (!s->time_out) s->time_out.emplace(s->done.get_executor());
    s->time_out->expires_after(limit);
    s->time_out->async_wait([s](boost::system::error_code ec) {
      if (!ec && !s->exited.load()) s->exit_seen.try_send(boost::system::error_code{});
    });
  }

  // Nobody awaits the child any more (its waiter gave up): its start goes
  // back, and it holds nothing of the children's descriptors. Its pidfd is
  // closed (the watch then looks for its end at a slow pace; it is reaped
  // all the same), and its pipes, read on until their end, count as a
  // leftover's.
  void let_go() {
    std::lock_guard lock(watch_mu);
    close_exit_fd();
    ChildRoom::leave(room);
  }

  // Under watch_mu: closes the pidfd or a pipe, and the room counts one
  // fewer.
  void close_exit_fd() { close_fd(exit_fd); }
  void close_fd(std::optional<asio::posix::stream_descriptor>& fd) {
    if (!fd || !fd->is_open()) return;
    boost::system::error_code ignored;
    fd->close(ignored);
    ChildRoom::close_one(room);
  }

  // A time-out that is no longer needed lets go of the state at once.
  void stop_time_out() {
    std::lock_guard lock(mu);
    if (time_out) time_out->cancel();
  }

  // True once the child has ended. A child that leads its own group is only
  // looked at here, not reaped: while it stays a zombie its pid, and so the
  // group's id, cannot be taken by another process, and the group can still
  // be signalled safely (a grandchild may hold the pipes open and outlive
  // it). Once the output is handed over, the keeper takes it over while its
  // group is listed (see GroupKeeper::keep_until_empty); else `reap_ended`
  // collects it.
  bool try_reap() {
    std::lock_guard lock(mu);
    if (reaped || ended) return true;
    if (own_group) {
      siginfo_t info{};
      int r;
      do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      while (r < 0 && errno == EINTR);
      if (r < 0) {
        reaped = true;
        if (!failure) failure = io_error_from_errno(errno);
        return true;
      }
      if (info.si_pid == 0) return false;
      ended = true;
      raw_status = wait_status_of(info);
      return true;
    }
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r < 0) {
      if (!failure) failure = io_error_from_errno(errno);
    } else {
      raw_status = status;
    }
    return true;
  }

  // Collects the exit status of a child that has ended or was just killed,
  // waiting for it if need be.
  void reap_ended() {
    std::lock_guard lock(mu);
    if (reaped) return;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0) {
      if (!failure) failure = io_error_from_errno(errno);
    } else {
      raw_status = status;
    }
  }

  // Signals the child while its pid is still ours (not yet reaped).
  int send(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return 0;
    const int r = own_group ? ::killpg(pid, sig) : ::kill(pid, sig);
    if (r == 0 && own_group && sig == SIGKILL) group_killed = true;
    return r == 0 || errno == ESRCH ? 0 : errno;
  }
};

}  // namespace vesk::process::detail
