// One contender of the sync-lock race test:
//   vesk_lock_race_probe <lock dir> <marker dir> <rounds> <id>
// Each round takes the lock "race" (retrying until it wins), proves it holds
// it alone by creating the marker file exclusively and by reading its own
// owner id back from the lock file, then gives it up in one of three ways:
// a release, or leaving behind an expired or an unparsable lock as a crashed
// holder would, so the next acquirers must judge and replace a stale lock.
// The clock is frozen, so a lock with a time to live of 0 is live while held.
// Exit 0 when every round held alone; 1 with a message otherwise (also when
// one acquisition has waited 20 s: a holder died holding the lock).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/storage/local_lock.hpp"
#include "runtime/storage/lock.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

namespace storage = vesk::runtime::storage;

namespace {

constexpr std::int64_t kFrozenSecs = 1'700'000'000;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: vesk_lock_race_probe <lock dir> <marker dir> <rounds> <id>");
  const std::filesystem::path lock_dir = argv[1];
  const std::filesystem::path marker = std::filesystem::path(argv[2]) / "holder";
  const int rounds = std::atoi(argv[3]);
  const std::string id = argv[4];
  const storage::LocalSyncLock lock(lock_dir, [] { return vesk::SystemTime(std::chrono::seconds(kFrozenSecs)); });
  const auto ttl = vesk::runtime::Duration::from_secs(0);
  const std::filesystem::path lock_file = lock_dir / "race.lock";
  const std::string expired = vesk::to_json_text(storage::LockInfo{"crashed", kFrozenSecs - 1, 0}, vesk::JsonLayout::Pretty);

  for (int round = 0; round < rounds; ++round) {
    const std::string owner = id + "-" + std::to_string(round);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (std::chrono::steady_clock::now() > give_up) return fail(owner + ": starved: the lock stayed held");
      auto got = lock.acquire("race", ttl, owner);
      if (!got) return fail(owner + ": acquire failed: " + got.error().display());
      if (*got) break;
      sched_yield();
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(owner + ": another holder's marker is present (errno " + std::to_string(errno) + ")");
    ::close(fd);
    auto text = vesk::fs::read_file(lock_file);
    if (!text) return fail(owner + ": cannot read the held lock: " + text.error().display());
    auto info = vesk::read_json_record<storage::LockInfo>(*text);
    if (!info || info->execution_id != owner) return fail(owner + ": the lock file records another holder: " + *text);
    sched_yield();
    if (::unlink(marker.c_str()) != 0) return fail(owner + ": marker vanished while held");
    switch (round % 3) {
      case 0:
        if (auto r = lock.release("race", owner); !r) return fail(owner + ": release failed: " + r.error().display());
        break;
      case 1:
        if (auto r = vesk::fs::write_atomic(lock_file, expired, vesk::fs::Durability::Flush); !r)
          return fail(owner + ": " + r.error().display());
        break;
      default:
        if (auto r = vesk::fs::write_atomic(lock_file, "{\"execution_id\":", vesk::fs::Durability::Flush); !r)
          return fail(owner + ": " + r.error().display());
        break;
    }
  }
  return 0;
}
