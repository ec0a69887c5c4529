// Child processes: started with vfork and exec (never a plain fork: this
// process runs many threads), an explicit environment and O_CLOEXEC pipes;
// killed when this process dies; awaited on the async
// runtime without holding a worker thread, both output pipes read at once.
//
//   process::Command cmd{.program = "dbt", .args = {"compile"}, .env = process::env_entries(map)};
//   auto out = co_await process::run(std::move(cmd), std::chrono::seconds(30));
//   if (!out && out.error().kind == process::ProcessError::Kind::TimedOut) ...
//
// A child is done when it exits. What it leaves behind (a background process
// still holding its output pipes) never holds the caller: once the child has
// exited, its pipes are read for at most `after_exit`, the output is handed
// over, and from then on the pipes are read and thrown away until their end,
// so the leftover is neither waited for, nor killed, nor sent SIGPIPE.
//
// A child that the caller stops waiting for (a time-out, a cancelled or
// destroyed wait) is, by its command's `on_time_out` and `on_abandon`, left
// running or killed; either way its pipes are still drained, so it never
// blocks on a full pipe, and it is reaped in the background, so it never
// lingers as a zombie.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/children.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace vesk::process {

namespace asio = boost::asio;

enum class Stdio {
  Null,     // the null device
  Inherit,  // this process's own stream
  Pipe,     // input: the command's `stdin_bytes`; output: captured into `Output`
};

// What happens to a child whose caller stops waiting before it ends.
enum class OnAbandon {
  KeepRunning,  // left to run to its end, unobserved
  Kill,         // SIGKILL (to its whole group when it has its own)
};

// The default of Command::after_exit.
inline constexpr std::chrono::milliseconds kAfterExit{100};

struct Command {
  // Every member has a default, so designated initialisers may name any subset.
  std::string program{};            // a name without "/" is looked up (see resolve_program)
  std::vector<std::string> args{};  // after the program; argv[0] is `program` as given
  // "NAME=VALUE" entries, exactly what the child gets; nullopt: this process's
  // whole environment.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::string> cwd{};  // nullopt: this process's working directory
  Stdio stdin_mode = Stdio::Null;
  std::string stdin_bytes{};  // with Stdio::Pipe; at most 1 MiB (it must fit in a pipe)
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The child leads a group of its own (pgid = pid). Signals and the kill of
  // OnAbandon::Kill then reach the whole group, also after the child itself
  // has ended while a grandchild still holds its output pipes: the ended
  // child is kept unreaped until its output is read, so the group's id stays
  // its own. The group is killed when this process ends (however it ends)
  // as long as anything runs in it, also after the child's output was
  // handed over: the ended child is then kept unreaped (a zombie) until its
  // group is empty, looked at once a second.
  bool new_process_group = false;
  // A wait cancelled, or a handle destroyed, before the child ended.
  OnAbandon on_abandon = OnAbandon::KeepRunning;
  // A wait whose own time-out passed first; nullopt: as `on_abandon`.
  std::optional<OnAbandon> on_time_out{};
  // How long the output pipes are still read once the child has exited
  // (someone it started may hold them open); what comes later is thrown away.
  std::chrono::milliseconds after_exit = kAfterExit;
  // The child is killed (SIGKILL) when this process dies, however it dies.
  bool die_with_host = true;
};

// A map as "NAME=VALUE" entries.
std::vector<std::string> env_entries(const std::map<std::string, std::string>& env);

// How a child ended, decoded from the raw wait status.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number
  bool core_dumped = false;

  static ExitStatus from_wait_status(int raw);
  bool success() const { return kind == Kind::Exited && value == 0; }
  std::optional<int> code() const;
  std::optional<int> signal() const;
  // The exit code, -1 when a signal ended the process.
  int exit_code() const { return kind == Kind::Exited ? value : -1; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string display() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Output {
  ExitStatus status;
  std::string out;  // captured standard output (empty unless Stdio::Pipe)
  std::string err;  // captured standard error (empty unless Stdio::Pipe)
};

struct ProcessError {
  enum class Kind {
    InvalidInput,  // a NUL byte, a malformed environment entry, stdin bytes too large
    NotFound,      // the program does not exist (ENOENT), on the search path or at its path
    Spawn,         // any other failure to start the child
    Wait,          // waiting for the child or reading its output failed
    TimedOut,      // the time-out passed first; the child was abandoned
    Cancelled,     // the wait was cancelled; the child was abandoned
  };
  Kind kind;
  IoError io;  // the operating system's error, or a plain text for the kinds without one
  const std::string& display() const { return io.display(); }
};

template <class T>
using ProcessResult = Result<T, ProcessError>;

namespace detail {
struct ChildState;
class ChildRoom;
}

// Room for children. A start waits for two things, first come, first
// served, without holding a thread:
//
// A place among the starts: at most `child_room()` (an eighth of the
// open-file soft limit, at most 64 per usable core) children start within
// any `kRoomAge`, so a burst of thousands is spread.
// A start counts until its child is no longer awaited (its wait gave up, or
// its output was handed over) or is `kRoomAge` old, whichever comes first.
//
// Descriptors: what the child holds in this process, counted against
// `descriptor_budget()` (read anew from the open-file soft limit): the
// parent's ends of its captured pipes and its pidfd; while it starts, both
// ends of each pipe (see descriptors_to_start). A child gives them back as
// they close: its pidfd at its end, its pipes at their end or at the
// hand-over. A child nobody awaits any more holds none of the children's
// budget: a child abandoned at its time-out closes its pidfd at once (its end
// is then looked for at a slow pace, and it is still reaped), and the pipes
// that a leftover still holds (a step that exited and left something running
// on its output; closing them would end it) count against the leftovers'
// reserve, with one WARN "leftovers hold more descriptors than their
// reserve" (`held`, `reserve`) when they pass it; what passes it counts
// against the children's budget. The reserve is never taken by children:
// locks, readiness files, the log database, the group keeper, HTTP requests
// and the host's own files always find theirs. A start that nonetheless
// meets a full descriptor table ("Too many open files") while other awaited
// children hold descriptors waits until one of them gives some back and tries
// again (see start); only when none holds any is it an error.
std::size_t child_room();

// How long a start counts against the room at most.
inline constexpr std::chrono::milliseconds kRoomAge{1000};

// How the open-file soft limit L (at most 2^20) is shared out:
//   reserve   = L/2 up to L = 128, else L/4 within [64, 1024]: never children's
//   leftovers = (L - reserve) / 8: the pipes of leftovers nobody awaits
//   children  = L - reserve - leftovers: awaited children and their starts
// Under the usual 1,024: 256, 96 and 672; under 64: 32, 4 and 28.
struct DescriptorBudget {
  std::size_t limit = 0;
  std::size_t reserve = 0;
  std::size_t leftovers = 0;
  std::size_t children = 0;
};
DescriptorBudget descriptor_budget();
DescriptorBudget descriptor_budget(std::size_t soft_limit);

// The descriptors that starting `cmd` takes at once: both ends of each pipe
// here, and in the child, until it runs, a copy of each pipe's end and the
// null device in its copy of this process's table; once it runs, the
// parent's ends of its output pipes and its pidfd. 1 for a command whose
// streams are inherited (its pidfd), 7 for one whose output is captured.
std::size_t descriptors_to_start(const Command& cmd);

// A place in the room and the descriptors of one start, given back when
// destroyed or released; its place also when it is `kRoomAge` old. Once
// handed to `spawn`, its place goes back when that child is no longer
// awaited, and its descriptors as the child closes them.
class RoomTicket {
 public:
  RoomTicket() = default;
  RoomTicket(RoomTicket&& other) noexcept
      : room_(std::exchange(other.room_, nullptr)),
        number_(other.number_),
        placed_(std::exchange(other.placed_, false)),
        started_(std::exchange(other.started_, false)),
        held_(std::exchange(other.held_, 0)),
        left_(std::exchange(other.left_, 0)) {}
  RoomTicket& operator=(RoomTicket&& other) noexcept;
  RoomTicket(const RoomTicket&) = delete;
  RoomTicket& operator=(const RoomTicket&) = delete;
  ~RoomTicket() { release(); }
  bool held() const { return room_ != nullptr; }
  void release();
  // Counted against the children's budget, and against the leftovers'.
  std::size_t descriptors() const { return held_; }
  std::size_t leftover_descriptors() const { return left_; }

 private:
  friend class detail::ChildRoom;
  RoomTicket(detail::ChildRoom* room, std::uint64_t number, std::size_t descriptors)
      : room_(room), number_(number), placed_(true), held_(descriptors) {}
  detail::ChildRoom* room_ = nullptr;
  std::uint64_t number_ = 0;  // its place in the room's order of starts
  bool placed_ = false;       // its place still counts
  bool started_ = false;      // its child started: it holds what the child holds
  std::size_t held_ = 0;
  std::size_t left_ = 0;
};

// Who waits for room. A wait longer than `patience` (the waiter's own
// time-out, which the wait does not count against) logs WARN "waiting for
// room to start a child" with the asset, once per asset while others wait.
struct RoomWaiter {
  std::string asset;
  std::chrono::nanoseconds patience;
};

// Waits until there is room for one more start taking `descriptors`. A
// cancelled wait fails with Cancelled and takes no room; a wait left any
// other way (an exception) leaves the line too.
asio::awaitable<ProcessResult<RoomTicket>> wait_for_room(std::size_t descriptors,
                                                         std::optional<RoomWaiter> waiter = std::nullopt);
// Room at once, or none (nothing waits) when the room is full or others wait.
// The room is that of the children of `ex` (see Children::of), as it is for
// the other calls here that are given or run on an executor.
std::optional<RoomTicket> try_take_room(const asio::any_io_executor& ex, std::size_t descriptors);

// A running child. Destroying it before its exit was collected abandons it
// (see OnAbandon). Destroy it before the io_context it was spawned on.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;

  // Waits for the exit, then for both outputs to reach their end or for the
  // command's `after_exit`, whichever comes first. The time-out (nullopt or
  // rt::kNeverFires and beyond: none) bounds the wait for the exit: when it
  // passes first the wait gives up with TimedOut and the child is abandoned
  // (see Command::on_time_out). A child is waited for once; a second wait
  // fails with InvalidInput.
  asio::awaitable<ProcessResult<Output>> wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Sends `sig` to the child (to its group when it has its own). Nothing
  // happens once the child has been reaped (one that leads its own group:
  // once its output is handed over), so the pid is never mistaken for
  // another process's.
  ProcessResult<void> signal(int sig);

 private:
  friend ProcessResult<Child> spawn(const Command&, asio::any_io_executor, RoomTicket);
  Child(std::shared_ptr<detail::ChildState> state, OnAbandon on_abandon, OnAbandon on_time_out);
  void abandon(OnAbandon policy);

  std::shared_ptr<detail::ChildState> state_;
  OnAbandon on_abandon_ = OnAbandon::KeepRunning;
  OnAbandon on_time_out_ = OnAbandon::KeepRunning;
  bool settled_ = false;  // the exit was collected, or the child was abandoned
};

// Starts the child; its exit and output are watched on `ex`, and it belongs
// to the children of `ex` (see Children::of: their keeper of process groups,
// their way of watching an exit). The child keeps `room` (see wait_for_room)
// until it is no longer awaited, and its descriptors as long as it holds
// them (see RoomTicket); a start that fails gives it back. Without a ticket
// its descriptors are counted in the room of `ex` all the same.
ProcessResult<Child> spawn(const Command& cmd, asio::any_io_executor ex, RoomTicket room = {});

// Waits for room in the room of the awaiting coroutine's children (see
// wait_for_room), then spawns on `watcher`. A start that meets a full
// descriptor table while other children hold descriptors goes back to the
// front of the line until one of them gives some back, and tries again; the
// whole wait is the room's, logged as `waiter` says. `called_off`, when
// given, is looked at right before each spawn, with no wait between: once it
// is set the start ends as Cancelled and nothing is started.
asio::awaitable<ProcessResult<Child>> start(Command cmd, asio::any_io_executor watcher,
                                            std::optional<RoomWaiter> waiter = std::nullopt,
                                            const std::atomic<bool>* called_off = nullptr);

// Starts on the awaiting coroutine's executor (see start) and waits (see
// Child::wait). The time-out counts from the start, not the wait for room.
asio::awaitable<ProcessResult<Output>> run(Command cmd, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

// The same for a caller without a runtime: blocks the calling thread until the
// child ends and its output is read. `interrupted`, when given, is asked on
// the calling thread every rt::kInterruptPoll while the child runs; once it
// answers true the wait is cancelled (the child abandoned by its command's
// `on_abandon`) and the result is Cancelled. The child is watched on the
// module-wide runtime when there is one, so what it leaves running is read
// on after this returns.
ProcessResult<Output> run_blocking(const Command& cmd, const std::function<bool()>& interrupted = {});

// The file to execute for `program`. A program holding "/" is taken as given
// (a relative one against the child's working directory). Otherwise it is
// looked up in the search path: the PATH of the command's environment when
// that environment is given and sets PATH, else `parent_path` (this process's
// PATH), else the system's default path. Empty entries of the path are
// skipped; the first entry holding an executable regular file of that name
// wins. Nothing found: NotFound; only files that may not be executed: Spawn
// with "Permission denied".
ProcessResult<std::string> resolve_program(const std::string& program,
                                           const std::optional<std::vector<std::string>>& env,
                                           const std::optional<std::string>& cwd,
                                           std::optional<std::string_view> parent_path);

}  // namespace vesk::process
