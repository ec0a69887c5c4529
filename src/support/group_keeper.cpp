#include "support/group_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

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
  if (!tried_) start_locked();
  if (places_ == nullptr) return nullptr;
  if (free_.empty() && !grow_locked()) return nullptr;
  GroupPlace* place = free_.back();
  free_.pop_back();
  return place;
}

void GroupKeeper::release(GroupPlace* place) {
  std::atomic_ref(*place).store(group_place_text(0), std::memory_order_release);
  std::lock_guard lock(mu_);
  free_.push_back(place);
}

bool GroupKeeper::keep_until_empty(pid_t leader, GroupPlace* place) {
  const auto runtime = rt::shared_runtime();
  if (!runtime) return false;
  std::lock_guard lock(mu_);
  try {
    kept_.push_back(Kept{leader, place});
  } catch (const std::exception&) {
    return false;
  }
  if (!looping_) {
    try {
      asio::co_spawn((*runtime)->executor(), scan_while_kept(*runtime), asio::detached);
    } catch (const std::exception&) {
      kept_.pop_back();
      return false;
    }
    looping_ = true;
  }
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
    first_look_ = false;  // the paced scan looks at them
  }
}

bool GroupKeeper::reap_emptied(bool paced) {
  std::lock_guard one_at_a_time(scan_mu_);
  std::vector<Kept> looked_at;
  {
    std::lock_guard lock(mu_);
    looked_at = kept_;
    first_look_ = false;
  }
  std::vector<pid_t> groups;
  for (const Kept& kept : looked_at) groups.push_back(kept.leader);
  std::sort(groups.begin(), groups.end());
  const std::vector<bool> running = still_running(groups);
  std::vector<pid_t> emptied;
  for (const Kept& kept : looked_at) {
    const auto at = std::lower_bound(groups.begin(), groups.end(), kept.leader) - groups.begin();
    if (running[static_cast<std::size_t>(at)]) continue;
    release(kept.place);  // off the list while its id is still the zombie's
    int status = 0;
    while (::waitpid(kept.leader, &status, WNOHANG) < 0 && errno == EINTR) {}
    emptied.push_back(kept.leader);
  }
  std::sort(emptied.begin(), emptied.end());
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const Kept& kept) { return std::binary_search(emptied.begin(), emptied.end(), kept.leader); });
  if (!paced) return true;
  looping_ = !kept_.empty();
  return looping_;
}

std::vector<bool> GroupKeeper::still_running(const std::vector<pid_t>& groups) {
  std::vector<bool> running(groups.size(), false);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    if (!proc_unreadable_.exchange(true))
      log::warn(kTarget, "cannot look at the process groups of ended commands",
                {{"error", io_error_from_errno(errno).display()}});
    running.assign(groups.size(), true);
    return running;
  }
  std::size_t left = groups.size();
  while (left > 0) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", name);
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) continue;  // ended meanwhile
    // "pid (name) state ppid pgrp ...": the name may hold anything, the
    // last ')' ends it; name is at most 15 bytes.
    char text[256];
    const ssize_t n = ::read(file.get(), text, sizeof text - 1);
    if (n <= 0) continue;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int group = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %*d %d", &state, &group) != 2) continue;
    if (state == 'Z' || state == 'X') continue;
    const auto at = std::lower_bound(groups.begin(), groups.end(), static_cast<pid_t>(group));
    if (at == groups.end() || *at != group) continue;
    const auto index = static_cast<std::size_t>(at - groups.begin());
    if (!running[index]) --left;
    running[index] = true;
  }
  ::closedir(proc);
  return running;
}

void GroupKeeper::start_locked() {
  tried_ = true;
  const auto fail = [](const IoError& e) {
    log::warn(kTarget, "cannot watch the process groups of sync steps", {{"error", e.display()}});
  };
  UniqueFd table(::memfd_create("vesk-process-groups", MFD_CLOEXEC));
  if (!table) return fail(io_error_from_errno(errno));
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
}

bool GroupKeeper::grow_locked() {
  if (size_ + kGrowth > kMostPlaces) return false;
  if (::ftruncate(table_.get(), static_cast<off_t>((size_ + kGrowth) * sizeof(GroupPlace))) != 0) return false;
  for (std::size_t i = size_ + kGrowth; i-- > size_;) {
    places_[i] = group_place_text(0);
    free_.push_back(&places_[i]);
  }
  size_ += kGrowth;
  return true;
}

}  // namespace vesk::process::detail
