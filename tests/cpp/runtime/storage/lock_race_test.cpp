// Several processes race for one lock name; no two may ever hold it at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dir.hpp"

extern char** environ;

namespace vesk::runtime::storage {
namespace {

// Starts the probe (see tests/cpp/tools/lock_race_probe.cpp); -1 on failure.
pid_t spawn_probe(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

TEST(StorageLockRace, EightProcessesNeverHoldTogether) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 200;
  vesk::testing::TestDir root("lock-race");
  const auto lock_dir = root / "locks";
  const auto marker_dir = root / "markers";
  std::filesystem::create_directories(marker_dir);

  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = spawn_probe({VESK_LOCK_RACE_PROBE, "local", lock_dir.string(), marker_dir.string(),
                                   std::to_string(kRounds), "p" + std::to_string(i)});
    if (pid <= 0) {
      for (const pid_t started : pids) {
        ::kill(started, SIGKILL);
        ::waitpid(started, nullptr, 0);
      }
      FAIL() << "cannot start " << VESK_LOCK_RACE_PROBE;
    }
    pids.push_back(pid);
  }
  // Reap them as they end; after the first failure the others are stopped,
  // since a failed probe may have left the lock held for good.
  std::size_t running = pids.size();
  int failures = 0;
  while (running > 0) {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (pids[i] <= 0) continue;
      int status = 0;
      const pid_t done = ::waitpid(pids[i], &status, WNOHANG);
      if (done == 0) continue;
      pids[i] = -1;
      --running;
      if (done == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "probe p" << i << " ended with status " << status;
        if (failures++ == 0)
          for (const pid_t other : pids)
            if (other > 0) ::kill(other, SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (failures > 0) return;
  EXPECT_FALSE(std::filesystem::exists(marker_dir / "holder"));
}

}  // namespace
}  // namespace vesk::runtime::storage
