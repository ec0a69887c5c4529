#include "support/child_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>

#include <boost/asio/steady_timer.hpp>

#include "support/log.hpp"

namespace vesk::process::detail {
namespace {

using namespace std::chrono_literals;


// Output is read in bursts of at most this much before the pipe is waited
// for again, so one busy pipe never starves the other.
constexpr std::size_t kReadBurst = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads what `pipe` holds now, at most `limit` bytes, without waiting for
// more: into `sink` while the output is still wanted, else thrown away.
// False once the pipe has reached its end or failed.
bool read_now(ChildState& s, asio::posix::stream_descriptor& pipe, OutputBuffer* sink, std::size_t limit) {
  char scratch[kReadChunk];
  std::size_t taken = 0;
  while (taken < limit) {
    const bool keep = sink != nullptr && !s.abandoned.load(std::memory_order_relaxed);
    if (!keep && sink != nullptr) sink->clear();  // read on, keep nothing
    ssize_t n = 0;
    if (keep) {
      const auto [room, size] = sink->room();
      n = ::read(pipe.native_handle(), room, size);
      if (n > 0) sink->commit(static_cast<std::size_t>(n));
    } else {
      n = ::read(pipe.native_handle(), scratch, sizeof scratch);
    }
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    s.fail(io_error_from_errno(errno));
    return false;
  }
  return true;
}

// How often the end of a child nobody awaits is looked for at most: it holds
// no pidfd (see ChildState::let_go), and thousands of them may run.
constexpr std::chrono::milliseconds kAbandonedPace{1000};
constexpr std::chrono::milliseconds kPollPace{50};

// The background watch of one child: reads both outputs and reaps the
// child, whether or not anyone still waits for it. The output is handed over
// once the child has exited and its pipes have reached their end, or
// `after_exit` after the exit; pipes still open then (held by what the child
// left behind) are read on and thrown away until their end.
//
// Plain handlers, no coroutines: every child has one, and a coroutine per
// pipe raced against the exit cost some thirty allocations a child. The
// handlers may run on any thread of the executor; one at a time is inside,
// under the state's `watch_mu`. Each pending wait holds the watch, which
// holds the state.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(std::shared_ptr<ChildState> s, const asio::any_io_executor& ex) : s_(std::move(s)), timer_(ex) {}

  void start() {
    std::lock_guard lock(s_->watch_mu);
    guarded([&] {
      for (int i = 0; i < 2; ++i) {
        if (!is_open(i)) continue;
        ++open_;
        wait_pipe(i);
      }
      wait_exit();
    });
  }

 private:
  std::optional<asio::posix::stream_descriptor>& pipe(int i) { return i == 0 ? s_->out : s_->err; }
  bool is_open(int i) { return pipe(i) && pipe(i)->is_open(); }
  // Where a pipe's output goes: its buffer until the hand-over, nowhere after.
  OutputBuffer* sink(int i) {
    if (!collecting_) return nullptr;
    return i == 0 ? &s_->out_buf : &s_->err_buf;
  }

  // Runs a step; a step that throws ends the watch as a failure (the child
  // is killed if it still runs, and what was read is handed over).
  template <class F>
  void guarded(F&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      s_->fail_out_of_memory();
      give_up();
    } catch (const std::exception& e) {
      s_->fail(io_error_other(e.what()));
      give_up();
    } catch (...) {
      s_->fail(io_error_other("unknown failure while watching a child process"));
      give_up();
    }
  }

  void give_up() {
    for (int i = 0; i < 2; ++i) s_->close_fd(pipe(i));
    s_->close_exit_fd();
    open_ = 0;
    try {
      if (collecting_) hand_over();
      else finish();
    } catch (...) {
      // Nothing more to report to: the failure is recorded.
    }
  }

  void wait_pipe(int i) {
    pipe(i)->async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this(), i](boost::system::error_code ec) { self->on_pipe(i, ec); });
  }

  void on_pipe(int i, boost::system::error_code ec) {
    std::lock_guard lock(s_->watch_mu);
    // Closed meanwhile (taken at the hand-over, or given up): already counted.
    if (!is_open(i)) return;
    guarded([&] {
      if (ec) {
        if (ec != asio::error::operation_aborted) s_->fail(io_error_from_code(ec));
      } else if (read_now(*s_, *pipe(i), sink(i), kReadBurst)) {
        wait_pipe(i);
        return;
      }
      s_->close_fd(pipe(i));
      pipe_ended();
    });
  }

  void pipe_ended() {
    if (--open_ > 0) return;
    if (!collecting_) return finish();
    if (exited_) hand_over();  // else the exit comes later, without a grace
  }

  // Waits for the end of the child: on its pidfd, or, without one, by
  // looking quickly at first (most commands are short), then at a slow
  // steady pace, slower for a child nobody awaits.
  void wait_exit() {
    if (s_->exit_fd && s_->exit_fd->is_open()) {
      s_->exit_fd->async_wait(asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](boost::system::error_code ec) { self->on_exit_fd(ec); });
      return;
    }
    timer_.expires_after(poll_delay_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->on_poll(); });
  }

  void on_exit_fd(boost::system::error_code ec) {
    std::lock_guard lock(s_->watch_mu);
    guarded([&] {
      if (s_->try_reap()) {
        s_->close_exit_fd();
        return exited();
      }
      // A pidfd that fails, or was closed when the child was let go of, is
      // given up for polling.
      if (ec) s_->close_exit_fd();
      wait_exit();
    });
  }

  void on_poll() {
    std::lock_guard lock(s_->watch_mu);
    guarded([&] {
      if (s_->try_reap()) return exited();
      poll_delay_ = std::min(poll_delay_ * 2, s_->abandoned.load() ? kAbandonedPace : kPollPace);
      wait_exit();
    });
  }

  void exited() {
    s_->mark_exited();
    exited_ = true;
    if (!collecting_) return;  // given up before
    if (open_ == 0) return hand_over();
    // What the pipes deliver within `after_exit` still belongs to the output.
    grace_ = true;
    timer_.expires_after(s_->after_exit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->on_grace(); });
  }

  void on_grace() {
    std::lock_guard lock(s_->watch_mu);
    grace_ = false;
    if (!collecting_) return;  // the pipes ended first
    guarded([&] {
      // Take what the pipes hold at this moment; those still open are read
      // on after the hand-over, their output thrown away.
      for (int i = 0; i < 2; ++i) {
        if (!is_open(i) || read_now(*s_, *pipe(i), sink(i), kReadBurst)) continue;
        s_->close_fd(pipe(i));
        --open_;
      }
      hand_over();
    });
  }

  // The output and the exit status go to the waiter.
  void hand_over() {
    collecting_ = false;
    if (grace_) timer_.cancel();
    // Still running only after a failure: never leave a zombie behind.
    const bool ended = s_->try_reap();
    if (!ended) s_->send(SIGKILL);
    if (s_->own_group) pass_group_on(ended);
    s_->reap_ended();
    s_->mark_exited();
    try {
      if (!s_->abandoned.load()) {
        s_->out_bytes = s_->out_buf.take();
        s_->err_bytes = s_->err_buf.take();
      }
    } catch (const std::bad_alloc&) {
      s_->fail_out_of_memory();
    } catch (const std::exception& e) {
      s_->fail(io_error_other(e.what()));
    }
    s_->out_buf.clear();
    s_->err_buf.clear();
    // Nobody awaits it any more: its start goes back, and the pipes still
    // open (a leftover holds them) count as a leftover's.
    ChildRoom::leave(s_->room);
    s_->finished.store(true, std::memory_order_release);
    s_->done.try_send(boost::system::error_code{});
    if (open_ == 0) finish();
  }

  // A listed group whose leader has ended goes to the keeper with the leader,
  // unreaped: what runs on in the group still dies with this process. Any
  // other is taken off the list before its leader is reaped, as is one that
  // was killed whole (nothing in it outlives a SIGKILL to the group).
  void pass_group_on(bool ended) {
    std::lock_guard lock(s_->mu);
    const auto [keeper, place] = std::exchange(s_->group_listed, {nullptr, nullptr});
    if (place == nullptr) return;
    if (ended && !s_->reaped && !s_->group_killed && keeper->keep_until_empty(s_->pid, place)) {
      s_->reaped = true;  // the keeper's from now on, never signalled from here
      return;
    }
    keeper->release(place);
  }

  // Both pipes have reached their end after the hand-over.
  void finish() {
    if (!s_->abandoned.load()) return;
    std::lock_guard lock(s_->mu);
    if (s_->failure)
      log::warn(kTarget, "failed to watch an abandoned child process",
                {{"pid", std::to_string(s_->pid)}, {"error", s_->failure->display()}});
  }

  // Below: under the state's watch_mu.
  const std::shared_ptr<ChildState> s_;
  asio::steady_timer timer_;  // the polling for the exit, then the grace after it
  std::chrono::milliseconds poll_delay_{1};
  int open_ = 0;            // pipes not yet at their end
  bool collecting_ = true;  // the output is not handed over yet
  bool exited_ = false;
  bool grace_ = false;      // the grace after the exit is running
};

}  // namespace

void start_watch(std::shared_ptr<ChildState> s, const asio::any_io_executor& ex) {
  std::make_shared<Watch>(std::move(s), ex)->start();
}

}  // namespace vesk::process::detail
