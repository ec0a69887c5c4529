// query_scalar on DuckDB against running the same `duckdb` command by hand
// (posix_spawn, both outputs read through pipes, waitpid), 200 calls each,
// interleaved in rounds so that drift of the machine hits both alike.
//
//   duckdb_query_bench [calls]
//
// The real program is taken from VESK_DUCKDB_DIR, else from the duckdb-cli
// package (asked of python3), else from the search path. HOME points at a
// temporary directory so no ~/.duckdbrc takes part.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/kind/connection/duckdb.hpp"
#include "support/process.hpp"
#include "support/async.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace conn = vesk::runtime::kind::connection;
using Clock = std::chrono::steady_clock;

std::string duckdb_dir() {
  if (const char* given = std::getenv("VESK_DUCKDB_DIR"); given && *given) return given;
  vesk::process::Command cmd{.program = "python3",
                             .args = {"-c", "import duckdb_cli, os; print(os.path.dirname(duckdb_cli.__file__))"},
                             .stderr_mode = vesk::process::Stdio::Null};
  auto out = vesk::process::run_blocking(cmd);
  if (!out || !out->status.success()) return {};
  std::string dir = out->out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  return dir;
}

// One run by hand: spawn, read both pipes to their end, wait.
bool run_by_hand(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::string text, errors;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (spawned == 0 && open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? text : errors).append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !text.empty();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  constexpr int kRounds = 10;

  char pattern[] = "/tmp/vesk-duckdb-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  if (const std::string bin = duckdb_dir(); !bin.empty()) {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "")).c_str(), 1);
  }
  auto program = vesk::process::resolve_program("duckdb", std::nullopt, std::nullopt, std::getenv("PATH"));
  if (!program) {
    std::fprintf(stderr, "duckdb not found: %s\n", program.error().display().c_str());
    return 1;
  }

  auto made = vesk::rt::Runtime::create({2, 2});
  if (!made) return 1;
  auto& runtime = **made;
  const std::string db = (dir / "bench.duckdb").string();
  conn::DuckDbConnection connection(db);
  const std::string sql = "SELECT count(*) AS n FROM t";
  if (auto setup = runtime.block_on(connection.execute_sql("CREATE TABLE t AS SELECT * FROM range(1000) r(i)"));
      !setup) {
    std::fprintf(stderr, "setup failed: %s\n", setup.error().display().c_str());
    return 1;
  }
  const std::vector<std::string> args = conn::duckdb_arguments(db, sql, true);

  std::vector<double> ours, by_hand;
  ours.reserve(calls);
  by_hand.reserve(calls);
  auto time_ours = [&](std::vector<double>* into) {
    const auto start = Clock::now();
    auto value = runtime.block_on(connection.query_scalar(sql));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!value || *value != 1000) {
      std::fprintf(stderr, "query_scalar failed\n");
      std::exit(1);
    }
    if (into) into->push_back(ms);
  };
  auto time_by_hand = [&](std::vector<double>* into) {
    const auto start = Clock::now();
    const bool ok = run_by_hand(*program, args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "by-hand run failed\n");
      std::exit(1);
    }
    if (into) into->push_back(ms);
  };

  for (int i = 0; i < 5; ++i) {  // warm the file cache and the program's pages
    time_ours(nullptr);
    time_by_hand(nullptr);
  }
  for (int round = 0; round < kRounds; ++round) {
    const int n = calls / kRounds + (round < calls % kRounds ? 1 : 0);
    // Alternate which side goes first.
    for (int i = 0; i < n; ++i) {
      if ((round + i) % 2 == 0) {
        time_ours(&ours);
        time_by_hand(&by_hand);
      } else {
        time_by_hand(&by_hand);
        time_ours(&ours);
      }
    }
  }

  // Each call of ours ran right beside one by hand: the median of the paired
  // differences is the figure least moved by the load of the machine.
  std::vector<double> diffs;
  for (std::size_t i = 0; i < ours.size() && i < by_hand.size(); ++i) diffs.push_back(ours[i] - by_hand[i]);
  const double diff_median = median(diffs);
  const double ours_mean = mean(ours), hand_mean = mean(by_hand);
  const double ours_median = median(ours), hand_median = median(by_hand);
  std::printf("program: %s\n", program->c_str());
  std::printf("calls: %d each, statement: %s\n", calls, sql.c_str());
  std::printf("query_scalar: mean %.3f ms, median %.3f ms\n", ours_mean, ours_median);
  std::printf("by hand:      mean %.3f ms, median %.3f ms\n", hand_mean, hand_median);
  std::printf("overhead per call: mean %+.3f ms (%+.2f%%), median %+.3f ms (%+.2f%%)\n", ours_mean - hand_mean,
              100.0 * (ours_mean - hand_mean) / hand_mean, ours_median - hand_median,
              100.0 * (ours_median - hand_median) / hand_median);
  std::printf("paired difference: median %+.3f ms (%+.2f%% of the by-hand median)\n", diff_median,
              100.0 * diff_median / hand_median);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
