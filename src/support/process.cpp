#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/child_room.hpp"
#include "support/fs.hpp"
#include "support/group_keeper.hpp"
#include "support/log.hpp"
#include "support/output_buffer.hpp"
#include "support/process_spawn.hpp"
#include "support/result.hpp"
#include "support/async.hpp"

namespace vesk::process {

constexpr std::string_view kTarget = "vesk_core::support::process";

namespace detail {
namespace {

std::atomic<bool> g_pidfd_enabled{true};

}  // namespace

void set_pidfd_enabled(bool enabled) { g_pidfd_enabled.store(enabled); }

namespace {

// The raw wait status (as waitpid gives it) of an exit that waitid reports.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_DUMPED: return info.si_status | 0x80;
    default: return info.si_status;  // CLD_KILLED
  }
}
}  // namespace

// Everything the watch of one child needs. It is shared by the Child handle
// and by the background watch, which outlives the handle when the caller
// gives up: the watch keeps draining and reaps the child on its own.
struct ChildState {
  using Done = rt::Signal;

  ChildState(asio::any_io_executor ex, pid_t pid, bool own_group, std::chrono::milliseconds after_exit)
      : pid(pid), own_group(own_group), after_exit(after_exit), exit_seen(ex, 1), done(ex, 1) {}

  const pid_t pid;
  const bool own_group;
  const std::chrono::milliseconds after_exit;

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

  std::atomic<bool> abandoned{false};  // nobody will read the output any more
  std::atomic<bool> exited{false};     // the child has ended (set before `exit_seen` is sent)
  std::atomic<bool> finished{false};   // output handed over and exit collected (set before `done` is sent)

  RoomTicket room;  // under mu; given back once nobody awaits the child (see let_room_go)
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  std::optional<asio::posix::stream_descriptor> exit_fd;  // a pidfd, readable once the child ended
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

  // The room taken for the child goes back: its output was handed over, or
  // its waiter gave up.
  void let_room_go() {
    RoomTicket ticket;
    {
      std::lock_guard lock(mu);
      ticket = std::move(room);
    }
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

namespace {

using namespace std::chrono_literals;

// One keeper per process. A forked child starts a keeper of its own when it
// first needs one: the parent's lists the parent's groups, and its lock may
// have been held by a thread that does not exist in the child.
std::atomic<GroupKeeper*> g_keeper;

void replace_keeper() {
  static auto* const replaced = new std::vector<GroupKeeper*>();  // kept: their places stay listed
  if (GroupKeeper* old = g_keeper.exchange(new GroupKeeper())) replaced->push_back(old);
}

const bool g_keeper_made = [] {
  replace_keeper();
  ::pthread_atfork(nullptr, nullptr, replace_keeper);
  return true;
}();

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

void close_pipe(std::optional<asio::posix::stream_descriptor>& pipe) {
  boost::system::error_code ignored;
  if (pipe) pipe->close(ignored);
}

// The background watch of one child: reads both outputs and reaps the
// child, whether or not anyone still waits for it. The output is handed over
// once the child has exited and its pipes have reached their end, or
// `after_exit` after the exit; pipes still open then (held by what the child
// left behind) are read on and thrown away until their end.
//
// Plain handlers, no coroutines: every child has one, and a coroutine per
// pipe raced against the exit cost some thirty allocations a child. The
// handlers may run on any thread of the executor; one at a time is inside,
// under `mu_`. Each pending wait holds the watch, which holds the state.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(std::shared_ptr<ChildState> s, const asio::any_io_executor& ex) : s_(std::move(s)), timer_(ex) {}

  void start() {
    std::lock_guard lock(mu_);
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
    } catch (const std::exception& e) {
      s_->fail(io_error_other(e.what()));
      give_up();
    } catch (...) {
      s_->fail(io_error_other("unknown failure while watching a child process"));
      give_up();
    }
  }

  void give_up() {
    for (int i = 0; i < 2; ++i) close_pipe(pipe(i));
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
    std::lock_guard lock(mu_);
    // Closed meanwhile (taken at the hand-over, or given up): already counted.
    if (!is_open(i)) return;
    guarded([&] {
      if (ec) {
        if (ec != asio::error::operation_aborted) s_->fail(io_error_from_code(ec));
      } else if (read_now(*s_, *pipe(i), sink(i), kReadBurst)) {
        wait_pipe(i);
        return;
      }
      close_pipe(pipe(i));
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
  // steady pace.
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
    std::lock_guard lock(mu_);
    guarded([&] {
      if (s_->try_reap()) {
        boost::system::error_code ignored;
        s_->exit_fd->close(ignored);
        return exited();
      }
      // A pidfd that fails is given up for polling.
      if (ec) {
        boost::system::error_code ignored;
        s_->exit_fd->close(ignored);
      }
      wait_exit();
    });
  }

  void on_poll() {
    std::lock_guard lock(mu_);
    guarded([&] {
      if (s_->try_reap()) return exited();
      poll_delay_ = std::min<std::chrono::milliseconds>(poll_delay_ * 2, 50ms);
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
    std::lock_guard lock(mu_);
    grace_ = false;
    if (!collecting_) return;  // the pipes ended first
    guarded([&] {
      // Take what the pipes hold at this moment; those still open are read
      // on after the hand-over, their output thrown away.
      for (int i = 0; i < 2; ++i) {
        if (!is_open(i) || read_now(*s_, *pipe(i), sink(i), kReadBurst)) continue;
        close_pipe(pipe(i));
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
    } catch (const std::exception& e) {
      s_->fail(io_error_other(e.what()));
    }
    s_->out_buf.clear();
    s_->err_buf.clear();
    s_->let_room_go();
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

  const std::shared_ptr<ChildState> s_;
  std::mutex mu_;
  asio::steady_timer timer_;  // under mu_: the polling for the exit, then the grace after it
  std::chrono::milliseconds poll_delay_{1};  // under mu_
  int open_ = 0;            // under mu_; pipes not yet at their end
  bool collecting_ = true;  // under mu_; the output is not handed over yet
  bool exited_ = false;     // under mu_
  bool grace_ = false;      // under mu_; the grace after the exit is running
};

// Whether the awaiting coroutine's wait was cancelled already. A
// cancellation that came while nothing was awaited (a timer's completion
// waiting to run) is kept by the coroutine and would make its next wait
// throw instead of ending it: the waits below look first and end as a
// cancelled wait does.
asio::awaitable<bool> cancelled_already() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> receive(std::shared_ptr<ChildState> s, ChildState::Done ChildState::*channel) {
  if (co_await cancelled_already()) co_return false;
  auto [ec] = co_await ((*s).*channel).async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::atomic<std::uint64_t> g_polled_waits{0};  // see polled_waits()

// A waiter on another runtime than the watch's must not be woken by the
// watch: completing its receive posts into the waiter's io_context from the
// watch's thread, which may still be inside that post when the waiter has
// already resumed, returned and destroyed its runtime. Such a waiter looks at
// the flag on its own timer instead, so no thread ever touches a runtime it
// does not belong to.
asio::awaitable<bool> poll(std::shared_ptr<ChildState> s, std::atomic<bool> ChildState::*flag) {
  g_polled_waits.fetch_add(1, std::memory_order_relaxed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = std::chrono::microseconds(200);
  while (!((*s).*flag).load(std::memory_order_acquire)) {
    if (co_await cancelled_already()) co_return false;
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return false;
    delay = std::min<std::chrono::microseconds>(delay * 2, std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace

std::uint64_t polled_waits() { return g_polled_waits.load(); }

}  // namespace detail

// --- ExitStatus ---

ExitStatus ExitStatus::from_wait_status(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{Kind::Signaled, WTERMSIG(raw), WCOREDUMP(raw) != 0};
  if (WIFEXITED(raw)) return ExitStatus{Kind::Exited, WEXITSTATUS(raw), false};
  return ExitStatus{Kind::Exited, raw, false};  // not reached: stopped children are not waited for
}

std::optional<int> ExitStatus::code() const {
  if (kind == Kind::Exited) return value;
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (kind == Kind::Signaled) return value;
  return std::nullopt;
}

std::string ExitStatus::display() const {
  if (kind == Kind::Exited) return fmt::format("exit status: {}", value);
  const char* abbrev = ::sigabbrev_np(value);
  std::string text = abbrev ? fmt::format("signal: {} (SIG{})", value, abbrev) : fmt::format("signal: {}", value);
  if (core_dumped) text += " (core dumped)";
  return text;
}

// --- Child ---

Child::Child(std::shared_ptr<detail::ChildState> state, OnAbandon on_abandon, OnAbandon on_time_out)
    : state_(std::move(state)), on_abandon_(on_abandon), on_time_out_(on_time_out) {}

Child::Child(Child&& other) noexcept
    : state_(std::move(other.state_)),
      on_abandon_(other.on_abandon_),
      on_time_out_(other.on_time_out_),
      settled_(other.settled_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_ && !settled_) abandon(on_abandon_);
    state_ = std::move(other.state_);
    on_abandon_ = other.on_abandon_;
    on_time_out_ = other.on_time_out_;
    settled_ = other.settled_;
  }
  return *this;
}

Child::~Child() {
  if (state_ && !settled_) abandon(on_abandon_);
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

void Child::abandon(OnAbandon policy) {
  settled_ = true;
  state_->abandoned.store(true);
  state_->stop_time_out();
  // Nobody awaits it any more: it holds back no start.
  state_->let_room_go();
  // An interrupted call leaves nothing running behind it.
  if (policy == OnAbandon::Kill || rt::interrupting()) state_->send(SIGKILL);
}

ProcessResult<void> Child::signal(int sig) {
  if (!state_) return std::unexpected(detail::plain_error(ProcessError::Kind::InvalidInput, "no child process"));
  if (const int errnum = state_->send(sig); errnum != 0)
    return std::unexpected(ProcessError{ProcessError::Kind::Wait, io_error_from_errno(errnum)});
  return {};
}

asio::awaitable<ProcessResult<Output>> Child::wait(std::optional<std::chrono::nanoseconds> timeout) {
  if (!state_ || settled_)
    co_return std::unexpected(
        detail::plain_error(ProcessError::Kind::InvalidInput, "the child process was waited for already"));
  std::shared_ptr<detail::ChildState> s = state_;
  using State = detail::ChildState;
  const bool bounded = timeout && *timeout < rt::kNeverFires;
  // nullopt: the time-out passed first; false: the wait was cancelled.
  std::optional<bool> exited;
  // A waiter on the watch's own io_context (whatever strand it runs on) is
  // woken by the watch; one on another runtime looks for itself.
  const bool same_runtime = &asio::query(co_await asio::this_coro::executor, asio::execution::context) ==
                            &asio::query(s->done.get_executor(), asio::execution::context);
  if (same_runtime) {
    if (bounded) State::time_out_after(s, *timeout);
    exited = co_await detail::receive(s, &State::exit_seen);
    if (*exited && !s->exited.load(std::memory_order_acquire)) exited.reset();
  } else if (bounded) {
    exited = co_await rt::with_timeout(detail::poll(s, &State::exited), *timeout);
  } else {
    exited = co_await detail::poll(s, &State::exited);
  }
  if (!exited) {
    abandon(on_time_out_);
    co_return std::unexpected(detail::plain_error(ProcessError::Kind::TimedOut, "timed out"));
  }
  // Once it has exited, the output follows within the command's after_exit.
  const bool handed_over =
      *exited && co_await (same_runtime ? detail::receive(s, &State::done) : detail::poll(s, &State::finished));
  if (!handed_over) {
    abandon(on_abandon_);
    co_return std::unexpected(detail::plain_error(ProcessError::Kind::Cancelled, "wait cancelled"));
  }
  settled_ = true;
  std::lock_guard lock(s->mu);
  if (s->failure) co_return std::unexpected(ProcessError{ProcessError::Kind::Wait, *s->failure});
  co_return Output{ExitStatus::from_wait_status(s->raw_status), std::move(s->out_bytes), std::move(s->err_bytes)};
}

// --- spawning ---

ProcessResult<Child> spawn(const Command& cmd, asio::any_io_executor ex, RoomTicket room) {
  detail::GroupKeeper* keeper = cmd.new_process_group ? detail::g_keeper.load() : nullptr;
  detail::GroupPlace* place = keeper != nullptr ? keeper->claim() : nullptr;
  auto start = detail::start_child(cmd, place);
  if (!start) {
    if (place != nullptr) keeper->release(place);
    return std::unexpected(std::move(start.error()));
  }
  detail::Started& started = *start;
  const pid_t pid = started.pid;
  std::shared_ptr<detail::ChildState> state;
  try {
    state = std::make_shared<detail::ChildState>(ex, pid, cmd.new_process_group, cmd.after_exit);
    {
      std::lock_guard lock(state->mu);
      state->room = std::move(room);
    }
    // Read without blocking: the watch reads what a pipe holds, then waits.
    for (detail::UniqueFd* end : {&started.out, &started.err}) {
      if (*end && ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    if (started.out) state->out.emplace(ex, started.out.release());
    if (started.err) state->err.emplace(ex, started.err.release());
    if (detail::g_pidfd_enabled.load()) {
      // Without pidfd support (old kernels, some sandboxes) the watch polls.
      if (const int fd = ::pidfd_open(pid, 0); fd >= 0) state->exit_fd.emplace(ex, fd);
    }
    // The watch takes the group off the list once it has reaped the child.
    if (place != nullptr) state->group_listed = {keeper, std::exchange(place, nullptr)};
    std::make_shared<detail::Watch>(state, ex)->start();
    return Child(std::move(state), cmd.on_abandon, cmd.on_time_out.value_or(cmd.on_abandon));
  } catch (const std::exception& e) {
    // The child runs but cannot be watched: stop it rather than lose it.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (state) place = std::exchange(state->group_listed, {nullptr, nullptr}).second;
    if (place != nullptr) keeper->release(place);
    return std::unexpected(ProcessError{ProcessError::Kind::Spawn, io_error_other(e.what())});
  }
}

asio::awaitable<ProcessResult<Output>> run(Command cmd, std::optional<std::chrono::nanoseconds> timeout) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  VESK_CO_TRY(RoomTicket room, co_await wait_for_room());
  VESK_CO_TRY(Child child, spawn(cmd, ex, std::move(room)));
  co_return co_await child.wait(timeout);
}

ProcessResult<Output> run_blocking(const Command& cmd, const std::function<bool()>& interrupted) {
  asio::io_context io(1);
  // The watch runs on the module-wide runtime when there is one: this
  // io_context ends with the call, while the child's leftovers may not.
  asio::any_io_executor watcher = io.get_executor();
  if (auto shared = rt::shared_runtime()) watcher = (*shared)->executor();
  std::optional<ProcessResult<Output>> result;
  asio::cancellation_signal cancel;
  try {
    auto task = [&cmd, watcher]() -> asio::awaitable<ProcessResult<Output>> {
      VESK_CO_TRY(Child child, spawn(cmd, watcher));
      co_return co_await child.wait();
    };
    asio::co_spawn(io, task(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, ProcessResult<Output> value) {
                     if (error)
                       result = std::unexpected(
                           detail::plain_error(ProcessError::Kind::Wait, "failed to wait for the child process"));
                     else
                       result = std::move(value);
                   }));
    bool cancelled = false;
    while (!result && !io.stopped()) {
      if (!interrupted || cancelled) {
        io.run();
        break;
      }
      io.run_for(rt::kInterruptPoll);
      if (!result && interrupted()) {
        cancelled = true;
        cancel.emit(asio::cancellation_type::terminal);
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(detail::plain_error(ProcessError::Kind::Wait, e.what()));
  }
  if (!result) return std::unexpected(detail::plain_error(ProcessError::Kind::Wait, "the child process was lost"));
  return std::move(*result);
}

}  // namespace vesk::process
