// query_scalar on DuckDB against running the same `duckdb` command by hand
// (posix_spawn, both outputs read through pipes, waitpid), in two parts:
//
//   1. one at a time: `calls` queries each, interleaved in rounds so that
//      drift of the machine hits both alike; the paired difference is the
//      cost of the connection around one run of the program;
//   2. side by side: `calls` SQL conditions on ONE database file of `calls`
//      tables, at most 64 at once (as many as an evaluation runs at once):
//      through query_scalar (64 coroutines on the io threads, one per slot)
//      against the same number of bare runs on 64 threads; `rounds` rounds,
//      alternating which side goes first.
//
//   duckdb_query_bench [calls] [rounds]
//
// The bare runs are `duckdb -init /dev/null -readonly <file> <sql> -json`.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "runtime/kind/connection/duckdb.hpp"
#include "support/process.hpp"
#include "support/async.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace conn = vesk::runtime::kind::connection;
using Clock = std::chrono::steady_clock;

constexpr int kAtOnce = 64;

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
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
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

std::vector<std::string> bare_arguments(const std::string& db, const std::string& sql) {
  return {"-init", "/dev/null", "-readonly", db, sql, "-json"};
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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// ---- 1. One at a time ---------------------------------------------------------------

void one_at_a_time(vesk::rt::Runtime& runtime, const std::string& program, const std::string& db, int calls) {
  constexpr int kRounds = 10;
  conn::DuckDbConnection connection(db);
  const std::string sql = "SELECT count(*) AS n FROM t0";
  const auto args = bare_arguments(db, sql);

  std::vector<double> ours, by_hand;
  auto time_ours = [&](std::vector<double>* into) {
    const auto start = Clock::now();
    auto value = runtime.block_on(connection.query_scalar(sql));
    const double ms = ms_since(start);
    if (!value || *value != 1000) fail("query_scalar failed: " + (value ? value->dump() : value.error().display()));
    if (into) into->push_back(ms);
  };
  auto time_by_hand = [&](std::vector<double>* into) {
    const auto start = Clock::now();
    const bool ok = run_by_hand(program, args);
    const double ms = ms_since(start);
    if (!ok) fail("by-hand run failed");
    if (into) into->push_back(ms);
  };

  for (int i = 0; i < 5; ++i) {  // warm the file cache and the program's pages
    time_ours(nullptr);
    time_by_hand(nullptr);
  }
  for (int round = 0; round < kRounds; ++round) {
    const int n = calls / kRounds + (round < calls % kRounds ? 1 : 0);
    for (int i = 0; i < n; ++i) {  // alternate which side goes first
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
  std::printf("== one at a time: %d calls each, statement: %s\n", calls, sql.c_str());
  std::printf("query_scalar: mean %.3f ms, median %.3f ms\n", ours_mean, ours_median);
  std::printf("by hand:      mean %.3f ms, median %.3f ms\n", hand_mean, hand_median);
  std::printf("overhead per call: mean %+.3f ms (%+.2f%%), median %+.3f ms (%+.2f%%)\n", ours_mean - hand_mean,
              100.0 * (ours_mean - hand_mean) / hand_mean, ours_median - hand_median,
              100.0 * (ours_median - hand_median) / hand_median);
  std::printf("paired difference: median %+.3f ms (%+.2f%% of the by-hand median)\n", diff_median,
              100.0 * diff_median / hand_median);
}

// ---- 2. Side by side on one file ----------------------------------------------------------

struct Batch {
  double wall_ms = 0;
  std::vector<double> latencies;  // one per query
};

Batch batch_ours(vesk::rt::Runtime& runtime, const std::string& db, const std::vector<std::string>& sqls) {
  Batch batch;
  batch.latencies.assign(sqls.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  auto slot = [&]() -> asio::awaitable<void> {
    for (std::size_t i = next++; i < sqls.size(); i = next++) {
      conn::DuckDbConnection connection(db);  // one per condition, as an evaluation makes
      const auto began = Clock::now();
      auto value = co_await connection.query_scalar(sqls[i]);
      batch.latencies[i] = ms_since(began);
      if (!value || *value != true) ++failed;
    }
  };
  std::vector<std::future<void>> slots;
  for (int s = 0; s < kAtOnce; ++s)
    slots.push_back(asio::co_spawn(vesk::rt::spawn_executor(runtime.executor()), slot(), asio::use_future));
  for (auto& f : slots) f.get();
  batch.wall_ms = ms_since(start);
  if (failed) fail(fmt::format("{} queries through query_scalar failed", failed.load()));
  return batch;
}

Batch batch_bare(const std::string& program, const std::string& db, const std::vector<std::string>& sqls) {
  Batch batch;
  batch.latencies.assign(sqls.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < kAtOnce; ++s)
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < sqls.size(); i = next++) {
        const auto began = Clock::now();
        if (!run_by_hand(program, bare_arguments(db, sqls[i]))) ++failed;
        batch.latencies[i] = ms_since(began);
      }
    });
  for (auto& t : threads) t.join();
  batch.wall_ms = ms_since(start);
  if (failed) fail(fmt::format("{} bare runs failed", failed.load()));
  return batch;
}

void side_by_side(vesk::rt::Runtime& runtime, const std::string& program, const std::string& db, int calls,
                  int rounds) {
  std::vector<std::string> sqls;
  for (int i = 0; i < calls; ++i) sqls.push_back(fmt::format("SELECT count(*) > 0 AS ok FROM t{}", i));

  batch_ours(runtime, db, sqls);  // warm up both
  batch_bare(program, db, sqls);
  std::vector<double> ours_wall, bare_wall, ours_latency, bare_latency, ratios;
  for (int round = 0; round < rounds; ++round) {
    Batch ours, bare;
    if (round % 2 == 0) {
      ours = batch_ours(runtime, db, sqls);
      bare = batch_bare(program, db, sqls);
    } else {
      bare = batch_bare(program, db, sqls);
      ours = batch_ours(runtime, db, sqls);
    }
    ours_wall.push_back(ours.wall_ms);
    bare_wall.push_back(bare.wall_ms);
    ratios.push_back(ours.wall_ms / bare.wall_ms);
    ours_latency.insert(ours_latency.end(), ours.latencies.begin(), ours.latencies.end());
    bare_latency.insert(bare_latency.end(), bare.latencies.begin(), bare.latencies.end());
    std::printf("round %d: query_scalar %.1f ms, bare %.1f ms, ratio %.3f\n", round + 1, ours.wall_ms, bare.wall_ms,
                ours.wall_ms / bare.wall_ms);
  }
  const double ours_median = median(ours_wall), bare_median = median(bare_wall);
  std::printf("== side by side: %d conditions on one file of %d tables, %d at once, %d rounds\n", calls, calls,
              kAtOnce, rounds);
  std::printf("query_scalar: wall median %.1f ms = %.3f ms per query; latency mean %.2f ms, median %.2f ms\n",
              ours_median, ours_median / calls, mean(ours_latency), median(ours_latency));
  std::printf("bare:         wall median %.1f ms = %.3f ms per query; latency mean %.2f ms, median %.2f ms\n",
              bare_median, bare_median / calls, mean(bare_latency), median(bare_latency));
  std::printf("ratio of the wall medians %.3f; median of the per-round ratios %.3f\n", ours_median / bare_median,
              median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  char pattern[] = "/tmp/vesk-duckdb-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  if (const std::string bin = duckdb_dir(); !bin.empty()) {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "")).c_str(), 1);
  }
  auto program = vesk::process::resolve_program("duckdb", std::nullopt, std::nullopt, std::getenv("PATH"));
  if (!program) fail("duckdb not found: " + program.error().display());

  // As an evaluation runs: one io thread per processor.
  auto made = vesk::rt::Runtime::create({0, 2});
  if (!made) return 1;
  auto& runtime = **made;
  const std::string db = (dir / "bench.duckdb").string();
  std::string setup;
  for (int i = 0; i < calls; ++i) setup += fmt::format("CREATE TABLE t{} AS SELECT * FROM range(1000) r(i);\n", i);
  conn::DuckDbConnection connection(db);
  if (auto made_tables = runtime.block_on(connection.execute_sql(setup)); !made_tables)
    fail("setup failed: " + made_tables.error().display());
  std::printf("program: %s\n", program->c_str());

  one_at_a_time(runtime, *program, db, calls);
  side_by_side(runtime, *program, db, calls, rounds);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
