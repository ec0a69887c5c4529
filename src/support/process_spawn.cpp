#include "support/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

extern char** environ;

namespace vesk::process {
namespace {

ProcessError make_error(ProcessError::Kind kind, int errnum) {
  return ProcessError{kind, io_error_from_errno(errnum)};
}

ProcessError invalid_input(std::string text) {
  return ProcessError{ProcessError::Kind::InvalidInput, io_error_other(std::move(text))};
}

ProcessResult<void> refuse_nul(std::string_view text, std::string_view what) {
  VESK_CHECK(fs::refuse_nul(text, what),
             [](IoError e) { return ProcessError{ProcessError::Kind::InvalidInput, std::move(e)}; });
  return {};
}

// Every text that becomes part of the child's start is checked whole: a C API
// would silently cut it short at a NUL byte.
ProcessResult<void> check_command(const Command& cmd) {
  VESK_CHECK(refuse_nul(cmd.program, "the program"));
  for (std::size_t i = 0; i < cmd.args.size(); ++i)
    VESK_CHECK(refuse_nul(cmd.args[i], fmt::format("argument {}", i + 1)));
  if (cmd.env) {
    for (const std::string& entry : *cmd.env) {
      const std::size_t eq = entry.find('=');
      const std::string_view name = std::string_view(entry).substr(0, std::min(eq, entry.find('\0')));
      VESK_CHECK(refuse_nul(entry, fmt::format("the environment entry of '{}'", name)));
      if (eq == std::string::npos || eq == 0)
        return std::unexpected(
            invalid_input(fmt::format("environment entry '{}' is not of the form NAME=VALUE", entry)));
    }
  }
  if (cmd.cwd) {
    VESK_CHECK(refuse_nul(*cmd.cwd, "the working directory"));
  }
  return {};
}

// The value of `name` among "NAME=VALUE" entries (the first one, as getenv).
std::optional<std::string_view> entry_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name))
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string default_search_path() {
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

// Where the child will look for `path` once it has changed to `cwd`.
std::string as_seen_by_child(const std::string& path, const std::optional<std::string>& cwd) {
  if (!cwd || path.starts_with('/')) return path;
  return *cwd + "/" + path;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct PipeEnds {
  detail::UniqueFd read;
  detail::UniqueFd write;
};

ProcessResult<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(make_error(ProcessError::Kind::Spawn, errno));
  return PipeEnds{detail::UniqueFd(fds[0]), detail::UniqueFd(fds[1])};
}

// The default limit of an unprivileged pipe's size; kept for every process so
// that what is accepted does not depend on privileges.
constexpr std::size_t kMaxStdinBytes = 1024 * 1024;

// Standard input fed with fixed bytes: the pipe is filled before the child
// starts and its write end closed, so the child reads the bytes and then the
// end, and this process never writes to a pipe whose reader may be gone.
ProcessResult<detail::UniqueFd> prefilled_pipe(std::string_view bytes) {
  const auto too_large = [&] {
    return std::unexpected(
        invalid_input(fmt::format("standard input of {} bytes does not fit in a pipe", bytes.size())));
  };
  if (bytes.size() > kMaxStdinBytes) return too_large();
  VESK_TRY(PipeEnds ends, make_pipe());
  if (!bytes.empty()) {
    const long capacity = ::fcntl(ends.write.get(), F_GETPIPE_SZ);
    if (capacity < 0 || bytes.size() > static_cast<std::size_t>(capacity)) {
      if (::fcntl(ends.write.get(), F_SETPIPE_SZ, static_cast<int>(bytes.size())) < 0) return too_large();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(ends.write.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(make_error(ProcessError::Kind::Spawn, errno));
      done += static_cast<std::size_t>(n);
    }
  }
  return std::move(ends.read);
}

}  // namespace

namespace detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace detail

std::vector<std::string> env_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

namespace {

enum class Candidate { Skip, Denied, Found };

// What the search makes of one place: an executable regular file is found; a
// regular file that may not be executed is skipped but remembered; anything
// else is skipped. System calls only: the child uses it between vfork and exec.
Candidate classify(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return Candidate::Skip;
  return ::access(path, X_OK) == 0 ? Candidate::Found : Candidate::Denied;
}

// Calls `visit(path)` with the place each entry of `search` names for
// `program`, in order, until it returns true. Empty entries, and places too
// long for a path, are skipped. Allocates nothing: the child searches too.
template <class Visit>
void for_each_place(std::string_view search, std::string_view program, Visit visit) {
  char place[PATH_MAX];
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    const bool slash = dir.back() != '/';
    const std::size_t size = dir.size() + (slash ? 1 : 0) + program.size();
    if (size >= sizeof place) continue;
    std::memcpy(place, dir.data(), dir.size());
    if (slash) place[dir.size()] = '/';
    std::memcpy(place + size - program.size(), program.data(), program.size());
    place[size] = '\0';
    if (visit(static_cast<const char*>(place))) return;
  }
}

// The search path for a command: the PATH of its own environment when it has
// one that sets PATH, else `parent_path`, else the system's default.
std::string_view search_path(const std::optional<std::vector<std::string>>& env,
                             std::optional<std::string_view> parent_path) {
  if (env) {
    if (auto own = entry_value(*env, "PATH")) return *own;
  }
  if (parent_path) return *parent_path;
  static const std::string fallback = default_search_path();
  return fallback;
}

}  // namespace

ProcessResult<std::string> resolve_program(const std::string& program,
                                           const std::optional<std::vector<std::string>>& env,
                                           const std::optional<std::string>& cwd,
                                           std::optional<std::string_view> parent_path) {
  if (program.empty()) return std::unexpected(make_error(ProcessError::Kind::NotFound, ENOENT));
  if (program.find('/') != std::string::npos) return program;
  bool denied = false;
  std::optional<std::string> found;
  for_each_place(search_path(env, parent_path), program, [&](const char* place) {
    switch (classify(as_seen_by_child(place, cwd).c_str())) {
      case Candidate::Skip: return false;
      case Candidate::Denied: denied = true; return false;
      case Candidate::Found: found = place; return true;
    }
    return false;
  });
  if (found) return std::move(*found);
  return std::unexpected(make_error(denied ? ProcessError::Kind::Spawn : ProcessError::Kind::NotFound,
                                    denied ? EACCES : ENOENT));
}

namespace detail {

namespace {

// What the child does between vfork and exec, prepared beforehand: it may
// only make system calls (it runs on this thread's stack, sharing memory).
struct ChildPlan {
  const char* program = nullptr;  // a path, or a name to search for in `search`
  bool search_for_program = false;
  std::string_view search{};
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int fds[4] = {-1, -1, -1, -1};  // what becomes 0, 1, 2 and 3; -1: 0..2 inherited as they are, 3 none
  bool null_in[3] = {false, false, false};  // open the null device instead
  bool new_group = false;
  GroupPlace* group_place = nullptr;  // where the new group is listed for the keeper
  bool die_with_host = true;
  pid_t host = 0;
};

// Runs the program as the search rule finds it (see resolve_program), from
// the child's own working directory. Returns only on failure, with its errno.
// The search is the child's: each place is tried by executing it, and only
// one that fails is looked at more closely.
int exec_program(const ChildPlan& plan) {
  if (!plan.search_for_program) {
    ::execve(plan.program, plan.argv, plan.envp);
    return errno;
  }
  bool denied = false;
  int failed = 0;
  for_each_place(plan.search, plan.program, [&](const char* place) {
    ::execve(place, plan.argv, plan.envp);
    const int errnum = errno;
    switch (classify(place)) {
      case Candidate::Skip: return false;
      case Candidate::Denied: denied = true; return false;
      case Candidate::Found: failed = errnum; return true;  // found, yet it does not run
    }
    return false;
  });
  return failed != 0 ? failed : denied ? EACCES : ENOENT;
}

// Runs in the vfork child. Never returns: execs or exits 127 with the
// failure in `*failure`.
[[noreturn]] void run_child(const ChildPlan& plan, volatile int* failure) {
  const auto fail = [&](int errnum) {
    *failure = errnum != 0 ? errnum : EINVAL;
    ::_exit(127);
  };
  // Every handler back to the default (an ignored signal survives exec, and
  // the host's handlers mean nothing here). Signals stay blocked until exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (plan.die_with_host) {
    // Killed when the thread that started it ends: it is started from a
    // thread that lives as long as the host (see start_child).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != plan.host) ::_exit(127);  // the host is gone already
  }
  if (plan.new_group && ::setpgid(0, 0) != 0) fail(errno);
  // Listed before it runs anything, so nothing of the group runs unlisted.
  if (plan.group_place != nullptr)
    std::atomic_ref(*plan.group_place).store(group_place_text(::getpid()), std::memory_order_release);
  // Sources first out of the way of 0..3, so no dup2 overwrites another's source.
  constexpr int kFirstFree = 4;
  int moved[4];
  for (int i = 0; i < 4; ++i) {
    moved[i] = -1;
    if (plan.fds[i] >= 0) {
      moved[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, kFirstFree);
      if (moved[i] < 0) fail(errno);
    } else if (i < 3 && plan.null_in[i]) {
      moved[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (moved[i] < 0) fail(errno);
      if (moved[i] < kFirstFree) {
        const int high = ::fcntl(moved[i], F_DUPFD_CLOEXEC, kFirstFree);
        if (high < 0) fail(errno);
        moved[i] = high;
      }
    }
  }
  for (int i = 0; i < 4; ++i)
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) fail(errno);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  // The child keeps its standard streams (and 3 when given) and nothing else of ours.
  ::syscall(SYS_close_range, plan.fds[3] >= 0 ? 4u : 3u, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  fail(exec_program(plan));
  ::_exit(127);  // not reached: `fail` exits
}

// Starts the child as `plan` says; the pid, or the errno of the failure.
std::expected<pid_t, int> vfork_exec(const ChildPlan& plan) {
  // Blocked in this thread while the child shares its memory, so no handler
  // of the host runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int failure = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan, &failure);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(fork_errno);
  if (failure != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return std::unexpected(static_cast<int>(failure));
  }
  return pid;
}

// Runs `start` on a thread that lives as long as this process, so that a
// child's death-with-its-host is tied to the host and not to a thread that
// ends sooner (a call's runtime, a short-lived Python thread).
template <class Start>
auto on_lasting_thread(Start start) -> decltype(start()) {
  if (rt::on_lasting_thread()) return start();
  auto shared = rt::shared_runtime();
  if (!shared) return start();
  std::packaged_task<decltype(start())()> task(std::move(start));
  auto done = task.get_future();
  asio::post((*shared)->io(), [&task] { task(); });
  return done.get();
}

}  // namespace

ProcessResult<UniqueFd> start_watchdog(const char* script, int table) {
  VESK_TRY(PipeEnds ends, make_pipe());
  if (::fcntl(ends.write.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(make_error(ProcessError::Kind::Spawn, errno));
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string text(script);
  char* argv[] = {sh, dash_c, text.data(), nullptr};
  char path_entry[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_entry, nullptr};
  ChildPlan plan;
  plan.program = "/bin/sh";
  plan.argv = argv;
  plan.envp = envp;
  plan.fds[0] = ends.read.get();
  plan.fds[3] = table;
  plan.null_in[1] = plan.null_in[2] = true;
  plan.new_group = true;
  plan.die_with_host = false;
  plan.host = ::getpid();
  auto pid = vfork_exec(plan);
  if (!pid) return std::unexpected(make_error(ProcessError::Kind::Spawn, pid.error()));
  return std::move(ends.write);
}

ProcessResult<Started> start_child(const Command& cmd, GroupPlace* group_place) {
  VESK_CHECK(check_command(cmd));
  if (cmd.program.empty()) return std::unexpected(make_error(ProcessError::Kind::NotFound, ENOENT));

  UniqueFd child_in, child_out, child_err;
  Started started;
  ChildPlan plan;
  // The working directory and the program are the child's to find: it
  // changes to the one and searches for the other on its own time.
  plan.program = cmd.program.c_str();
  plan.search_for_program = cmd.program.find('/') == std::string::npos;
  if (plan.search_for_program) {
    const char* parent_path = ::getenv("PATH");
    plan.search = search_path(cmd.env, parent_path ? std::optional<std::string_view>(parent_path) : std::nullopt);
  }
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  plan.new_group = cmd.new_process_group;
  plan.group_place = cmd.new_process_group ? group_place : nullptr;
  plan.die_with_host = cmd.die_with_host;
  plan.host = ::getpid();

  switch (cmd.stdin_mode) {
    case Stdio::Null: plan.null_in[0] = true; break;
    case Stdio::Inherit: break;
    case Stdio::Pipe: {
      VESK_TRY(child_in, prefilled_pipe(cmd.stdin_bytes));
      plan.fds[0] = child_in.get();
      break;
    }
  }
  const auto wire_output = [&](Stdio mode, int target, UniqueFd& child_end,
                               UniqueFd& parent_end) -> ProcessResult<void> {
    switch (mode) {
      case Stdio::Null: plan.null_in[target] = true; break;
      case Stdio::Inherit: break;
      case Stdio::Pipe: {
        VESK_TRY(PipeEnds ends, make_pipe());
        child_end = std::move(ends.write);
        parent_end = std::move(ends.read);
        plan.fds[target] = child_end.get();
        break;
      }
    }
    return {};
  };
  VESK_CHECK(wire_output(cmd.stdout_mode, STDOUT_FILENO, child_out, started.out));
  VESK_CHECK(wire_output(cmd.stderr_mode, STDERR_FILENO, child_err, started.err));

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (const std::string& entry : *cmd.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  plan.argv = argv.data();
  plan.envp = cmd.env ? envp.data() : environ;

  auto pid = on_lasting_thread([&plan] { return vfork_exec(plan); });
  if (!pid) {
    const int rc = pid.error();
    // ENOENT may also come from the working directory vanishing meanwhile.
    const bool missing_program = rc == ENOENT && (!cmd.cwd || is_directory(*cmd.cwd));
    return std::unexpected(make_error(missing_program ? ProcessError::Kind::NotFound : ProcessError::Kind::Spawn, rc));
  }
  started.pid = *pid;
  return started;  // the child's ends close here, leaving the child the only writer
}

}  // namespace detail
}  // namespace vesk::process
