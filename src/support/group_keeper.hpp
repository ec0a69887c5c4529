// The keeper of process groups: what the children started in groups of
// their own leave running dies with this process, however it ends.
//
// The process groups of running children outlive this process when it is
// killed: the kernel kills a child with this process, not what the child
// started in its group. A small shell, outliving this process, waits for the
// end of a pipe, which comes when this process has gone however it went,
// then kills every group listed in a table this process shares with it: a
// memory file of places (see GroupPlace), read from its descriptor 3. It is
// started for the first group that needs it; a start that failed (a full
// descriptor table) is tried again for the next one. Listing a group and
// taking it off are plain stores into shared memory, without a system call
// or a wake-up of the shell.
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
//
// Where /proc does not show this process (a sandbox that hides it, a chroot
// without it), the leaders are reaped at the first look instead, and their
// groups are watched by signalling them (a group is empty once a signal to it
// finds nobody). Only the leader's zombie kept the group's id its own: after
// the group has emptied, the id could be another's by the next look if the
// system's pids wrapped around within that second. A group that cannot be
// watched that way either is taken off the list, with one WARN: what it
// leaves running is not killed with this process. A group whose state cannot
// be read for another reason (no descriptor, no memory for the pass) stays
// listed until a later look can read it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/process_spawn.hpp"

namespace vesk::rt {
class Runtime;
}

namespace vesk::process::detail {

class GroupKeeper {
 public:
  // `proc`: where the system shows its processes (/proc).
  explicit GroupKeeper(std::string proc) : proc_(std::move(proc)) {}

  // A place for one group, or null when there is no keeper (its start failed
  // again) or the table cannot grow: the group then goes unlisted.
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
  // their groups run. Where /proc does not show this process, the first look
  // reaps the leader and the group is watched by signalling it (under 1 us a
  // group). False when no scan can be run (no runtime): the caller then
  // takes the group off the list and reaps the leader itself.
  bool keep_until_empty(pid_t leader, GroupPlace* place);

 private:
  struct Kept {
    pid_t leader;  // ended; unreaped while `reaped` is false: the group's id stays its own
    GroupPlace* place;
    bool reaped = false;  // reaped where /proc hid this process: the group is watched by signalling it
  };

  // What a look finds of the kept groups.
  enum class Seen {
    Read,       // /proc shows this process: `running` says which groups run
    Hidden,     // /proc does not show this process, or cannot be opened
    Unreadable  // not now (no descriptor, no memory): nothing changes
  };
  struct Look {
    Seen seen = Seen::Read;
    std::vector<bool> running;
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

  // Whether /proc shows this process as itself ("self" is this pid).
  Seen proc_view() const;

  // For each of `groups` (sorted), whether a process that has not ended (no
  // zombie, so not its ended leader) is in it, read from the group field of
  // every /proc/<pid>/stat; it stops once every group was found running.
  // Unreadable when a process's state cannot be read for want of a
  // descriptor or memory: a group it would have shown running could be
  // taken off the list. A process is not missed for having been started
  // during the pass: its parent in the group is seen, or, started later than
  // the parent was looked at, it has a higher pid, looked at later (the pass
  // goes up in pid order), unless pids wrapped around within the pass.
  Look still_running(const std::vector<pid_t>& groups) const;

  // Where /proc is hidden: reaps the leaders not reaped yet, then signals
  // each group; running unless the signal finds nobody. A group that cannot
  // be signalled counts as empty (it is taken off the list: see the top).
  std::vector<bool> signal_groups(std::vector<Kept>& looked_at, const std::vector<pid_t>& groups);

  // Room for more places than children can run at once: the table's
  // addresses are taken once, and its file grows into them as needed.
  static constexpr std::size_t kMostPlaces = std::size_t{1} << 20;
  static constexpr std::size_t kGrowth = 32;

  void start_locked();

  bool grow_locked();

  const std::string proc_;
  std::mutex mu_;
  bool start_failed_ = false;   // under mu_; warned for the failed starts since the last one that worked
  UniqueFd pipe_;               // the write end the keeper waits on
  UniqueFd table_;              // the table's memory file
  GroupPlace* places_ = nullptr;  // its places, mapped once; null until a start worked
  std::size_t size_ = 0;        // under mu_; places in the file
  std::vector<GroupPlace*> free_;  // under mu_
  std::vector<Kept> kept_;      // under mu_; ended leaders of listed groups
  bool looping_ = false;        // under mu_; the paced scan runs while `kept_` holds any
  bool first_look_ = false;     // under mu_; a first look is due for leaders kept since the last look began
  std::mutex scan_mu_;          // one scan at a time
  std::atomic<bool> unwatched_warned_{false};  // a group that could not be watched was warned of
};

}  // namespace vesk::process::detail
