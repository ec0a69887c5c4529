#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/child_room.hpp"
#include "support/child_state.hpp"
#include "support/child_watch.hpp"
#include "support/group_keeper.hpp"
#include "support/log.hpp"
#include "support/process_spawn.hpp"
#include "support/result.hpp"
#include "support/async.hpp"

namespace vesk::process {

namespace detail {
namespace {

// Whether the coroutine that awaits `state` was cancelled already. A
// cancellation that came while nothing was awaited (a timer's completion
// waiting to run) is kept by the coroutine and makes its next co_await throw,
// of an operation or of another coroutine alike: the waits below look at the
// state first (awaiting the state itself never throws) and end as a
// cancelled wait does, before each of their awaits.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

asio::awaitable<bool> receive(std::shared_ptr<ChildState> s, ChildState::Done ChildState::*channel) {
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
  auto [ec] = co_await ((*s).*channel).async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A waiter on another runtime than the watch's must not be woken by the
// watch: completing its receive posts into the waiter's io_context from the
// watch's thread, which may still be inside that post when the waiter has
// already resumed, returned and destroyed its runtime. Such a waiter looks at
// the flag on its own timer instead, so no thread ever touches a runtime it
// does not belong to. True once the flag is set; false when cancelled;
// nullopt once `deadline` has passed first.
asio::awaitable<std::optional<bool>> poll(std::shared_ptr<ChildState> s, std::atomic<bool> ChildState::*flag,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  s->children.count_polled_wait();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = std::chrono::microseconds(200);
  while (!((*s).*flag).load(std::memory_order_acquire)) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) co_return std::nullopt;
    timer.expires_at(deadline ? std::min<std::chrono::steady_clock::time_point>(now + delay, *deadline) : now + delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return false;
    delay = std::min<std::chrono::microseconds>(delay * 2, std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace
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
  // Nobody awaits it any more: it holds back no start, and none of the
  // descriptors that starts wait for.
  state_->let_go();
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
  } else {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (bounded) deadline = std::chrono::steady_clock::now() + *timeout;
    exited = co_await detail::poll(s, &State::exited, deadline);
  }
  if (!exited) {
    abandon(on_time_out_);
    co_return std::unexpected(detail::plain_error(ProcessError::Kind::TimedOut, "timed out"));
  }
  // Once it has exited, the output follows within the command's after_exit.
  bool handed_over = false;
  if (*exited && !detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    if (same_runtime) handed_over = co_await detail::receive(s, &State::done);
    else handed_over = (co_await detail::poll(s, &State::finished, std::nullopt)).value_or(false);
  }
  if (!handed_over) {
    abandon(on_abandon_);
    co_return std::unexpected(detail::plain_error(ProcessError::Kind::Cancelled, "wait cancelled"));
  }
  settled_ = true;
  std::lock_guard lock(s->mu);
  if (s->out_of_memory) throw std::bad_alloc();
  if (s->failure) co_return std::unexpected(ProcessError{ProcessError::Kind::Wait, *s->failure});
  co_return Output{ExitStatus::from_wait_status(s->raw_status), std::move(s->out_bytes), std::move(s->err_bytes)};
}

// --- spawning ---

ProcessResult<Child> spawn(const Command& cmd, asio::any_io_executor ex, RoomTicket room) {
  Children& children = Children::of(ex);
  if (!room.held()) room = children.room().force(descriptors_to_start(cmd));
  detail::GroupKeeper* keeper = cmd.new_process_group ? &children.keeper() : nullptr;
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
    state = std::make_shared<detail::ChildState>(children, ex, pid, cmd.new_process_group, cmd.after_exit);
    state->room = std::move(room);  // nothing else sees the state yet
    // Read without blocking: the watch reads what a pipe holds, then waits.
    for (detail::UniqueFd* end : {&started.out, &started.err}) {
      if (*end && ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    if (started.out) state->out.emplace(ex, started.out.release());
    if (started.err) state->err.emplace(ex, started.err.release());
    if (children.pidfd()) {
      // Without pidfd support (old kernels, some sandboxes, a full table) the
      // watch polls.
      if (const int fd = ::pidfd_open(pid, 0); fd >= 0) state->exit_fd.emplace(ex, fd);
    }
    // From now on the child holds only the parent's ends and its pidfd.
    detail::ChildRoom::settle(state->room, (state->out ? 1 : 0) + (state->err ? 1 : 0) + (state->exit_fd ? 1 : 0));
    // The watch takes the group off the list once it has reaped the child.
    if (place != nullptr) state->group_listed = {keeper, std::exchange(place, nullptr)};
    detail::start_watch(state, ex);
    return Child(std::move(state), cmd.on_abandon, cmd.on_time_out.value_or(cmd.on_abandon));
  } catch (const std::exception& e) {
    // The child runs but cannot be watched: stop it rather than lose it.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (state) place = std::exchange(state->group_listed, {nullptr, nullptr}).second;
    if (place != nullptr) keeper->release(place);
    pass_out_of_memory();
    return std::unexpected(ProcessError{ProcessError::Kind::Spawn, io_error_other(e.what())});
  }
}

namespace {

// The system's descriptors (this process's table, or the whole system's) ran out.
bool full_table(const ProcessError& e) {
  return e.kind == ProcessError::Kind::Spawn && (e.io.code == EMFILE || e.io.code == ENFILE);
}

}  // namespace

asio::awaitable<ProcessResult<Child>> start(Command cmd, asio::any_io_executor watcher,
                                            std::optional<RoomWaiter> waiter, const std::atomic<bool>* called_off) {
  detail::ChildRoom& room = Children::of(co_await asio::this_coro::executor).room();
  const std::size_t need = descriptors_to_start(cmd);
  const auto since = detail::ChildRoom::Clock::now();
  // Mostly there is room at once: taken without a wait's frame.
  std::optional<RoomTicket> ticket = room.try_take(need);
  bool had_turn = false;
  for (;;) {
    if (!ticket) {
      auto waited = co_await detail::wait_in_line(&room, need, waiter, since, had_turn);
      if (!waited) co_return std::unexpected(std::move(waited).error());
      ticket.emplace(std::move(*waited));
    }
    if (called_off != nullptr && called_off->load(std::memory_order_acquire))
      co_return std::unexpected(detail::plain_error(ProcessError::Kind::Cancelled, "the start was called off"));
    auto child = spawn(cmd, watcher, std::move(*ticket));
    ticket.reset();
    // A full table while other children hold descriptors: the host holds
    // more than its reserve. This start waits, first in line, until one of
    // them gives some back.
    if (child || !full_table(child.error()) || !room.refused()) co_return child;
    had_turn = true;
  }
}

asio::awaitable<ProcessResult<Output>> run(Command cmd, std::optional<std::chrono::nanoseconds> timeout) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  VESK_CO_TRY(Child child, co_await start(std::move(cmd), ex));
  co_return co_await child.wait(timeout);
}

ProcessResult<Output> run_blocking(const Command& cmd, const std::function<bool()>& interrupted) {
  asio::io_context io(1);
  // The watch runs on the module-wide runtime when there is one: this
  // io_context ends with the call, while the child's leftovers may not.
  asio::any_io_executor watcher = io.get_executor();
  if (auto shared = rt::shared_runtime()) watcher = (*shared)->executor();
  std::optional<ProcessResult<Output>> result;
  bool out_of_memory = false;
  asio::cancellation_signal cancel;
  try {
    auto task = [&cmd, watcher]() -> asio::awaitable<ProcessResult<Output>> {
      VESK_CO_TRY(Child child, spawn(cmd, watcher));
      co_return co_await child.wait();
    };
    asio::co_spawn(io, task(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, ProcessResult<Output> value) {
                     out_of_memory = is_out_of_memory(error);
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
    pass_out_of_memory();
    return std::unexpected(detail::plain_error(ProcessError::Kind::Wait, e.what()));
  }
  if (out_of_memory) throw std::bad_alloc();
  if (!result) return std::unexpected(detail::plain_error(ProcessError::Kind::Wait, "the child process was lost"));
  return std::move(*result);
}

}  // namespace vesk::process
