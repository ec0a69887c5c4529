// A writer killed at an arbitrary moment (see tests/cpp/tools/log_crash_probe.cpp)
// leaves a sound database holding every evaluation it had committed, each
// one whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dir.hpp"

extern char** environ;

namespace vesk::runtime::log {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The probe's run: the last count it reported, and how it ended.
struct ProbeRun {
  long reported = 0;
  int wait_status = 0;
  std::string failure;  // why the run could not be carried out
};

// The last complete line of `text` as a number (0 when there is none).
long last_number(const std::string& text) {
  const auto end = text.rfind('\n');
  if (end == std::string::npos) return 0;
  const auto before = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const auto start = before == std::string::npos ? 0 : before + 1;
  return std::atol(text.substr(start, end - start).c_str());
}

// Starts the probe with its output on a pipe, reads until it has reported at
// least `kill_after` commits, lets it run on for `grace`, kills it with
// SIGKILL and reads what it wrote before it died. (Killed at once, it would
// mostly be caught just after a report: the reader it wakes takes its CPU.)
ProbeRun run_and_kill(const std::filesystem::path& db, const std::string& prefix, long kill_after,
                      std::chrono::microseconds grace) {
  ProbeRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.failure = "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> args{VESK_LOG_CRASH_PROBE, db.string(), prefix, "100000000"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {.failure = std::string("cannot start ") + VESK_LOG_CRASH_PROBE};
  }

  std::string out;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  bool killed = false;
  for (;;) {
    if (!killed && (last_number(out) >= kill_after || Clock::now() > give_up)) {
      std::this_thread::sleep_for(grace);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n == 0) break;  // the probe is gone and its output drained
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &run.wait_status, 0);
  run.reported = last_number(out);
  if (!killed) run.failure = "the probe ended by itself";
  else if (run.reported < kill_after) run.failure = "the probe reported too few commits in 60 s";
  return run;
}

// The first column of every row, as text.
std::vector<std::string> column(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  return out;
}

// Rows per evaluation id.
std::map<std::string, long> rows_per_evaluation(sqlite3* db) {
  std::map<std::string, long> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT evaluation_id, COUNT(*) FROM evaluate_logs GROUP BY evaluation_id", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
  sqlite3_finalize(stmt);
  return out;
}

TEST(LogDbCrash, KilledWriterLeavesEveryCommittedEvaluationWhole) {
  vesk::testing::TestDir root("log-crash");
  const auto db_path = root / "logs.db";
  // Kill points: after how many reported commits, and how much later.
  struct KillPoint {
    long after;
    std::chrono::microseconds grace;
  };
  const std::vector<KillPoint> kill_points{{200, 0us},     {300, 130us},   {500, 370us},  {700, 610us},
                                           {900, 1100us},  {1200, 1900us}, {1500, 50us},  {1900, 2700us},
                                           {2400, 830us},  {3000, 4100us}};
  std::vector<long> reported;

  for (std::size_t round = 0; round < kill_points.size(); ++round) {
    const ProbeRun run =
        run_and_kill(db_path, "r" + std::to_string(round), kill_points[round].after, kill_points[round].grace);
    ASSERT_EQ(run.failure, "") << "round " << round << ", wait status " << run.wait_status;
    ASSERT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGKILL) << run.wait_status;
    reported.push_back(run.reported);
    // The killed writer's log is still there: recovering it is what is tested.
    ASSERT_TRUE(std::filesystem::exists(root / "logs.db-wal"));
    // Every other round the next writer opens the database just as the
    // killed one left it; otherwise it is checked first.
    if (round % 2 == 0 && round + 1 < kill_points.size()) continue;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "after round " << round;
    EXPECT_EQ(column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    const auto rows = rows_per_evaluation(db);
    sqlite3_close(db);

    for (const auto& [id, count] : rows) EXPECT_EQ(count, 3) << "evaluation " << id << " is not whole";
    for (std::size_t r = 0; r <= round; ++r) {
      long missing = 0;
      for (long n = 1; n <= reported[r]; ++n)
        if (!rows.contains("r" + std::to_string(r) + "-" + std::to_string(n))) ++missing;
      EXPECT_EQ(missing, 0) << "of the " << reported[r] << " evaluations round " << r << " reported committed";
    }
  }
}

}  // namespace
}  // namespace vesk::runtime::log
