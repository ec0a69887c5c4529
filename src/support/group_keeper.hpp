// The keeper of process groups: what the children started in groups of
// their own leave running dies with this process, however it ends.
//
// The process groups of running children outlive this process when it is
// killed: the kernel kills a child with this process, not what the child
// started in its group. A small shell, started once and outliving this
// process, waits for the end of a pipe, which comes when this process has
// gone however it went, then kills every group listed in a table this process
// shares with it: a memory file of places (see GroupPlace), read from its
// descriptor 3. Listing a group and taking it off are plain stores into
// shared memory, without a system call or a wake-up of the shell.
//
// A group stays listed while anything runs in it, also after its leader (the
// child this process started) has ended and its output was handed over: what
// the child left in the background then still dies with this process, at its
// normal end too (the pipe ends the same way). The id of a listed group must
// never be another's, so the ended leader stays unreaped meanwhile: its pid,
// the group's id, cannot be given to anyone else while it is a zombie. The
// keeper looks at the groups of such leaders shortly after they are handed
// over, then once a second (a pass over /proc on the blocking pool, only
// while there are any); one that has nothing alive in it any more is taken
// off the list, and only then is its leader reaped (see keep_until_empty for
// the cost).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/process_spawn.hpp"

namespace vesk::rt {
class Runtime;
}

namespace vesk::process::detail {

class GroupKeeper {
 public:
  // A place for one group, or null when there is no keeper (it could not be
  // started) or the table cannot grow: the group then goes unlisted.
  GroupPlace* claim();

  // Takes a group off the list and frees its place.
  void release(GroupPlace* place);

  // Takes over `leader`, an ended child that leads the group listed at
  // `place` and is not reaped yet: the group stays listed until nothing runs
  // in it any more, then it is taken off the list and the leader reaped.
  // Meanwhile the leader stays a zombie: one entry of the system's process
  // table (a pid, some kilobytes of kernel memory, counted against the
  // user's process limit) and one place of the table here, for as long as
  // its group runs, and up to a scan longer. Nothing else of the child is
  // kept. A command that left nothing behind is held until the first look,
  // kFirstLook after its hand-over, one look for all handed over meanwhile:
  // thousands of short commands hold only those of the last kFirstLook. A
  // look costs some 3 us per process of the system (0.6 ms for 220), at
  // most one per kFirstLook while commands end, one per kScanPace while
  // their groups run. False when no scan can be run (no runtime): the
  // caller then takes the group off the list and reaps the leader itself.
  bool keep_until_empty(pid_t leader, GroupPlace* place);

 private:
  struct Kept {
    pid_t leader;  // ended, unreaped: the group's id stays its own
    GroupPlace* place;
  };

  // How soon a leader handed over is first looked at, and how often after.
  static constexpr std::chrono::milliseconds kFirstLook{100};
  static constexpr std::chrono::seconds kScanPace{1};

  asio::awaitable<void> scan_while_kept(rt::Runtime* runtime);

  // The first look at the leaders handed over since the last look began.
  asio::awaitable<void> look_soon(rt::Runtime* runtime);

  // One look at the kept groups, on the blocking pool: each with nothing
  // alive in it is taken off the list, then its leader is reaped. For the
  // paced scan (`paced`), false once no group is kept any more: it ends.
  // Leaders kept once it has begun get a first look of their own.
  bool reap_emptied(bool paced);

  // For each of `groups` (sorted), whether a process that has not ended (no
  // zombie, so not its ended leader) is in it, read from the group field of
  // every /proc/<pid>/stat; it stops once every group was found running.
  // When /proc cannot be read every group counts as running: none is taken
  // off the list. A process is not missed for having been started during
  // the pass: its parent in the group is seen, or, started later than the
  // parent was looked at, it has a higher pid, looked at later (the pass
  // goes up in pid order), unless pids wrapped around within the pass.
  std::vector<bool> still_running(const std::vector<pid_t>& groups);

  // Room for more places than children can run at once: the table's
  // addresses are taken once, and its file grows into them as needed.
  static constexpr std::size_t kMostPlaces = std::size_t{1} << 20;
  static constexpr std::size_t kGrowth = 32;

  void start_locked();

  bool grow_locked();

  std::mutex mu_;
  bool tried_ = false;          // under mu_
  UniqueFd pipe_;               // the write end the keeper waits on
  UniqueFd table_;              // the table's memory file
  GroupPlace* places_ = nullptr;  // its places, mapped once
  std::size_t size_ = 0;        // under mu_; places in the file
  std::vector<GroupPlace*> free_;  // under mu_
  std::vector<Kept> kept_;      // under mu_; ended leaders of listed groups
  bool looping_ = false;        // under mu_; the paced scan runs while `kept_` holds any
  bool first_look_ = false;     // under mu_; a first look is due for leaders kept since the last look began
  std::mutex scan_mu_;          // one scan at a time
  std::atomic<bool> proc_unreadable_{false};  // warned once
};

}  // namespace vesk::process::detail
