/*
 * Lends out places of a shared memory table where each running process group is listed, and keeps
 * ended group leaders unreaped until their groups empty. The table and the keeper shell are
 * started lazily, under `mu_`, by the first `claim`; `release` clears a place and returns it to
 * the free list. `keep_until_empty` queues a leader and starts a one-off first look and a paced
 * scan on the runtime. Both run `reap_emptied` on the blocking pool, which reads /proc, or signals
 * the groups where /proc hides this process, then releases and reaps the leaders of emptied
 * groups.
 */
#include "support/group_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/log.hpp"

namespace vesk::process::detail {
namespace {


// What the keeper runs (see the top of group_keeper.hpp).
constexpr const char* kKeeperScript =
    "trap '' INT TERM HUP QUIT PIPE\n"
    "while read -r _; do :; done\n"
    "while read -r id; do\n"
    "  case $id in ''|*[!0-9]*) ;; *) kill -9 -\"$id\" 2>/dev/null ;; esac\n"
    "done <&3\n";

}  // namespace

GroupPlace* GroupKeeper::claim() {
  std::lock_guard lock(mu_);
  // While `places_` is null a failed start is tried again on every claim.
  if (places_ == nullptr) start_locked();
  if (places_ == nullptr) return nullptr;
  if (free_.empty() && !grow_locked()) return nullptr;
  // `grow_locked` pushes new places highest first, so the lowest is popped first: from size 0 it
  // pushes 31 down to 0 and this returns `places_[0]`.
  GroupPlace* place = free_.back();
  free_.pop_back();
  return place;
}

void GroupKeeper::release(GroupPlace* place) {
  // Cleared before the place goes back on the free list, so the old group's id is off the table
  // before any later claim reuses the place.
  std::atomic_ref(*place).store(group_place_text(0), std::memory_order_release);
  std::lock_guard lock(mu_);
  free_.push_back(place);
}

bool GroupKeeper::keep_until_empty(pid_t leader, GroupPlace* place) {
  const auto runtime = rt::shared_runtime();
  if (!runtime) return false;
  std::lock_guard lock(mu_);
  try {
    // Queued before any scan is spawned, so the scan finds it; if the paced scan cannot be spawned
    // it is taken back out and the caller reaps.
    kept_.push_back(Kept{leader, place});
  } catch (const std::exception&) {
    return false;
  }
  // `looping_` is set only once a spawn worked; a paced `reap_emptied` clears it when `kept_`
  // empties, so the next hand-over starts a new loop.
  if (!looping_) {
    try {
      asio::co_spawn((*runtime)->executor(), scan_while_kept(*runtime), asio::detached);
    } catch (const std::exception&) {
      kept_.pop_back();
      return false;
    }
    looping_ = true;
  }
  // One first look serves every leader handed over until it begins; `reap_emptied` clears
  // `first_look_` at its start, so later leaders schedule another.
  if (!first_look_) {
    try {
      asio::co_spawn((*runtime)->executor(), look_soon(*runtime), asio::detached);
      first_look_ = true;
    } catch (const std::exception&) {
      // The paced scan looks at it.
    }
  }
  return true;
}

asio::awaitable<void> GroupKeeper::scan_while_kept(rt::Runtime* runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool more = true; more;) {
    timer.expires_after(kScanPace);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    try {
      // If this throws, `more` keeps its last value (true), so the loop tries again after the next
      // pace.
      more = co_await rt::spawn_blocking(runtime->blocking_pool(), [this] { return reap_emptied(true); });
    } catch (const std::exception&) {
      // Not looked at this time (no memory): again at the next pace.
    }
  }
}

asio::awaitable<void> GroupKeeper::look_soon(rt::Runtime* runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFirstLook);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  try {
    (void)co_await rt::spawn_blocking(runtime->blocking_pool(), [this] { return reap_emptied(false); });
  } catch (const std::exception&) {
    std::lock_guard lock(mu_);
    // Cleared so the next hand-over schedules a first look again.
    first_look_ = false;  // the paced scan looks at them
  }
}

bool GroupKeeper::reap_emptied(bool paced) {
  // The /proc pass runs without `mu_`, so claim, release and hand-overs are not held up by it;
  // `mu_` is taken only to copy `kept_` and to merge the results.
  std::lock_guard one_at_a_time(scan_mu_);
  std::vector<Kept> looked_at;
  {
    std::lock_guard lock(mu_);
    // Leaders handed over after this copy wait for the next look.
    looked_at = kept_;
    first_look_ = false;
  }
  std::vector<pid_t> groups;
  for (const Kept& kept : looked_at) groups.push_back(kept.leader);
  std::sort(groups.begin(), groups.end());
  Look look{proc_view(), {}};
  if (look.seen == Seen::Read) look = still_running(groups);
  // `signal_groups` marks reaped leaders in the copy; the loop below carries those marks into
  // `kept_`.
  if (look.seen == Seen::Hidden) look.running = signal_groups(looked_at, groups);
  std::vector<pid_t> emptied;
  std::vector<pid_t> reaped;  // by signal_groups, their groups still running
  for (const Kept& kept : looked_at) {
    if (look.seen == Seen::Unreadable) break;  // all stay listed, as they are
    const auto at = std::lower_bound(groups.begin(), groups.end(), kept.leader) - groups.begin();
    if (look.running[static_cast<std::size_t>(at)]) {
      if (kept.reaped) reaped.push_back(kept.leader);
      continue;
    }
    // Released before `waitpid`: while the zombie holds the pid, the id on the table cannot yet
    // name another group.
    release(kept.place);  // off the list while its id is still the zombie's (unless reaped already)
    int status = 0;
    if (!kept.reaped)
      while (::waitpid(kept.leader, &status, WNOHANG) < 0 && errno == EINTR) {}
    emptied.push_back(kept.leader);
  }
  std::sort(emptied.begin(), emptied.end());
  std::sort(reaped.begin(), reaped.end());
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const Kept& kept) { return std::binary_search(emptied.begin(), emptied.end(), kept.leader); });
  for (Kept& kept : kept_)
    if (std::binary_search(reaped.begin(), reaped.end(), kept.leader)) kept.reaped = true;
  // A first look never changes `looping_`; only the paced scan decides whether it goes on.
  if (!paced) return true;
  looping_ = !kept_.empty();
  return looping_;
}

GroupKeeper::Seen GroupKeeper::proc_view() const {
  // "self" names this process in a /proc of its own pid namespace; an empty
  // directory, a /proc that cannot be searched or one of another namespace
  // does not show it.
  char target[32];
  const ssize_t n = ::readlink((proc_ + "/self").c_str(), target, sizeof target - 1);
  // Only ENOMEM counts as "not now"; any other failure, such as a missing /proc, is Hidden.
  if (n < 0) return errno == ENOMEM ? Seen::Unreadable : Seen::Hidden;
  target[n] = '\0';
  // If "self" reads as "1234", it is Read only when getpid() is 1234.
  return std::strtol(target, nullptr, 10) == ::getpid() ? Seen::Read : Seen::Hidden;
}

GroupKeeper::Look GroupKeeper::still_running(const std::vector<pid_t>& groups) const {
  Look look{Seen::Read, std::vector<bool>(groups.size(), false)};
  const auto unreadable = [](int errnum) { return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM; };
  DIR* proc = ::opendir(proc_.c_str());
  if (proc == nullptr) {
    look.seen = unreadable(errno) ? Seen::Unreadable : Seen::Hidden;
    return look;
  }
  // Counts the groups not yet found running; the pass stops once it reaches 0.
  std::size_t left = groups.size();
  while (left > 0) {
    // Reset so a null `readdir` tells an error apart from the end of the directory.
    errno = 0;
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) {
      if (errno != 0) look.seen = Seen::Unreadable;  // the rest of the list was not seen
      break;
    }
    const char* name = entry->d_name;
    // Only names that start with a nonzero digit are pids; ".", ".." and "self" are skipped.
    if (*name < '1' || *name > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "%s/stat", name);
    UniqueFd file(::openat(::dirfd(proc), path, O_RDONLY | O_CLOEXEC));
    if (!file) {
      if (!unreadable(errno)) continue;  // ended meanwhile
      look.seen = Seen::Unreadable;
      break;
    }
    // "pid (name) state ppid pgrp ...": the name may hold anything, the
    // last ')' ends it; name is at most 15 bytes.
    char text[256];
    const ssize_t n = ::read(file.get(), text, sizeof text - 1);
    if (n <= 0) {
      if (n == 0 || !unreadable(errno)) continue;  // ended meanwhile
      look.seen = Seen::Unreadable;
      break;
    }
    text[n] = '\0';
    // Fields after the name are found from its last ')', so a ')' inside the name does not shift
    // them.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int group = 0;
    // For "1234 (sh) S 1 1234 ..." this reads state 'S', skips ppid 1 and reads group 1234.
    if (close == nullptr || std::sscanf(close + 1, " %c %*d %d", &state, &group) != 2) continue;
    // Zombies are left out, so the kept leader, itself a zombie, does not make its own group count
    // as running.
    if (state == 'Z' || state == 'X') continue;
    const auto at = std::lower_bound(groups.begin(), groups.end(), static_cast<pid_t>(group));
    if (at == groups.end() || *at != group) continue;
    const auto index = static_cast<std::size_t>(at - groups.begin());
    // A group with many members is counted once.
    if (!look.running[index]) --left;
    look.running[index] = true;
  }
  ::closedir(proc);
  return look;
}

std::vector<bool> GroupKeeper::signal_groups(std::vector<Kept>& looked_at, const std::vector<pid_t>& groups) {
  for (Kept& kept : looked_at) {
    // Leaders are reaped first, so their zombies are not what a signal to the group finds.
    if (kept.reaped) continue;
    int status = 0;
    while (::waitpid(kept.leader, &status, WNOHANG) < 0 && errno == EINTR) {}
    kept.reaped = true;
  }
  std::vector<bool> running(groups.size(), false);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Signal 0 is only checked: it finds no member (ESRCH), or some it may
    // signal, or some it may not (EPERM, a member that changed its user).
    if (::kill(-groups[i], 0) == 0 || errno == EPERM) {
      running[i] = true;
    } else if (errno != ESRCH && !unwatched_warned_.exchange(true)) {
      log::warn(kTarget, "cannot watch the process groups of ended commands: what they leave running may outlive this process",
                {{"error", io_error_from_errno(errno).display()}});
    }
  }
  return running;
}

void GroupKeeper::start_locked() {
  // Warned once for the failed starts until one works; each group that
  // needs the keeper meanwhile tries again.
  const auto fail = [this](const IoError& e) {
    // `exchange` returns the earlier flag, so only the first failure since a start that worked is
    // warned of.
    if (std::exchange(start_failed_, true)) return;
    log::warn(kTarget, "cannot watch the process groups of sync steps", {{"error", e.display()}});
  };
  UniqueFd table(::memfd_create("vesk-process-groups", MFD_CLOEXEC));
  if (!table) return fail(io_error_from_errno(errno));
  // The full address range is mapped once over a file that starts empty; `grow_locked` extends the
  // file before any place in it is touched, so `places_` never moves.
  void* at = ::mmap(nullptr, kMostPlaces * sizeof(GroupPlace), PROT_READ | PROT_WRITE, MAP_SHARED, table.get(), 0);
  if (at == MAP_FAILED) return fail(io_error_from_errno(errno));
  auto keeper = start_watchdog(kKeeperScript, table.get());
  if (!keeper) {
    ::munmap(at, kMostPlaces * sizeof(GroupPlace));
    return fail(keeper.error().io);
  }
  pipe_ = std::move(*keeper);
  table_ = std::move(table);
  places_ = static_cast<GroupPlace*>(at);
  // Cleared so a later failed start is warned of again.
  start_failed_ = false;
}

bool GroupKeeper::grow_locked() {
  if (size_ + kGrowth > kMostPlaces) return false;
  // The file is extended before the new places are written, because a mapped page past the end of
  // the file cannot be used.
  if (::ftruncate(table_.get(), static_cast<off_t>((size_ + kGrowth) * sizeof(GroupPlace))) != 0) return false;
  // With size 32 this writes 63 down to 32 and adds each to the free list.
  for (std::size_t i = size_ + kGrowth; i-- > size_;) {
    places_[i] = group_place_text(0);
    free_.push_back(&places_[i]);
  }
  size_ += kGrowth;
  return true;
}

}  // namespace vesk::process::detail
