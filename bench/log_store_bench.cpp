// The log database on a file: evaluation-log and sync-log writes per second
// (one transaction each, as serve writes them), and the latency of
// `latest_sync_log` with 1,000,000 rows in `sync_logs`, with the read's index
// and, for comparison, without it.
//
// Writes are measured twice, side by side on the same disk: as the store
// opens the database (write-ahead log, synchronous=NORMAL: a commit waits for
// no disk flush), and with SQLite's defaults that the store used before
// (rollback journal, synchronous=FULL: a commit flushes the journal and the
// database, several disk round trips). Target: at least 5,000 rows/s of
// `write_evaluate_log`.
//   log_store_bench [directory]    (default: a fresh directory under /tmp)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "runtime/log/store.hpp"
#include "support/time.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vesk::runtime;
using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time as fractional seconds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Unwraps a LogResult or dies with its message. The `if constexpr` lets the same helper wrap
// writes whose result carries no value.
template <class T>
T must(log::LogResult<T> r) {
  if (!r) die(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A start time `second` seconds (and `millis`) into November 2023.
std::string time_text(int second, int millis = 0) {
  // 1,700,000,000 seconds after the epoch is the base. For example, time_text(3600, 250) is one
  // hour and 250 ms later.
  return vesk::format_rfc3339(vesk::SystemTime(std::chrono::seconds(1'700'000'000 + second) +
                                               std::chrono::milliseconds(millis)));
}

// How a write benchmark opens its database.
enum class Journal { WriteAheadLog, RollbackFullSync };

const char* label(Journal journal) {
  return journal == Journal::WriteAheadLog ? "WAL, synchronous=NORMAL" : "rollback journal, synchronous=FULL (before)";
}

log::LogStore open_for_writes(const stdfs::path& db, const stdfs::path& logs, Journal journal) {
  auto store = must(log::LogStore::open(db, logs));
  if (journal == Journal::RollbackFullSync &&
      sqlite3_exec(store.handle(), "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) !=
          SQLITE_OK)
    die(sqlite3_errmsg(store.handle()));
  return store;
}

void bench_evaluate_writes(log::LogStore& store, int calls, Journal journal) {
  // One result with three conditions is reused for every call, so each call writes three rows.
  std::vector<evaluate::ConditionResult> conditions{
      {"fresh", "Freshness", evaluate::ConditionStatus::ready()},
      {"rows", "SQL", evaluate::ConditionStatus::drifted("0 rows, expected > 0")},
      {"check", "Command", evaluate::ConditionStatus::ready()}};
  const auto result = evaluate::AssetEvalResult::from_conditions("orders", conditions);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    must(store.write_evaluate_log(fmt::format("ev-{}", i), result, time_text(i), time_text(i + 1)));
  const double s = seconds_since(start);
  std::printf("write_evaluate_log [%s]: %d calls (3 rows each) in %.2f s: %.0f calls/s, %.0f rows/s\n",
              label(journal), calls, s, calls / s, 3 * calls / s);
}

// Each call builds one StageResult per entry in kStages, each with a short stdout text.
void bench_sync_writes(log::LogStore& store, int calls, Journal journal) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    std::vector<sync::StageResult> stages;
    for (sync::Stage st : sync::kStages) {
      sync::StageResult r;
      r.stage = st;
      r.stdout_text = "some output\n";
      // Adding 3 * i to the stage's integer value spaces calls three seconds apart.
      r.started_at = time_text(3 * i + static_cast<int>(st));
      r.finished_at = r.started_at;
      stages.push_back(std::move(r));
    }
    must(store.write_sync_log(
        sync::SyncExecutionResult::from_stages(fmt::format("exec-{}", i), "orders", std::move(stages))));
  }
  const double s = seconds_since(start);
  std::printf("write_sync_log [%s]: %d calls (3 stages, 6 files each) in %.2f s: %.0f calls/s\n", label(journal),
              calls, s, calls / s);
}

// 1,000,000 rows: 10,000 assets x 50 executions x 2 stages.
void fill(sqlite3* db) {
  // Inserts directly with SQLite, bypassing the store, in a single transaction.
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // ?4 is used for both times, so finished_at equals started_at. exit_code and sync_type are
  // fixed.
  sqlite3_prepare_v2(db,
                     "INSERT INTO sync_logs (execution_id, stage, asset_name, sync_type, started_at, finished_at, "
                     "exit_code, stdout_path, stderr_path, date) VALUES (?1, ?2, ?3, 'sync', ?4, ?4, 0, ?5, ?6, ?7)",
                     -1, &insert, nullptr);
  // Fixed seeds make the shuffled order and the queried assets the same on every run.
  std::mt19937 rng(7);
  // 500,000 executions (10,000 assets × 50), with two stage rows each, make 1,000,000 rows.
  std::vector<int> order(500'000);
  for (int i = 0; i < static_cast<int>(order.size()); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);  // executions arrive interleaved across assets
  for (int n : order) {
    // For example, n = 123,456 gives asset 3,456 and execution 12.
    const int asset = n % 10'000;
    const int execution = n / 10'000;
    for (const char* stage : {"pre", "run"}) {
      const std::string exec_id = fmt::format("exec-{}-{}", asset, execution);
      const std::string asset_name = fmt::format("asset_{}", asset);
      // The start is execution × 3600 + asset seconds, so execution 49 is each asset's latest. The
      // run row starts 250 ms after the pre row; for asset 3,456 and execution 12 that is 46,656 s
      // after the base.
      const std::string started = time_text(execution * 3600 + asset, stage[0] == 'r' ? 250 : 0);
      const std::string path = fmt::format("/state/logs/{}/{}_{}.stdout", asset_name, started, stage);
      sqlite3_bind_text(insert, 1, exec_id.c_str(), -1, SQLITE_TRANSIENT);
      // The stage is a string literal that lives for the whole program, so SQLITE_STATIC is
      // enough.
      sqlite3_bind_text(insert, 2, stage, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, asset_name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, started.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, path.c_str(), -1, SQLITE_TRANSIENT);
      // The substr temporary lives until the end of this statement, and SQLITE_TRANSIENT copies it
      // before then.
      sqlite3_bind_text(insert, 7, started.substr(0, 10).c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::printf("filled sync_logs with 1,000,000 rows in %.1f s\n", seconds_since(start));
}

void bench_latest(log::LogStore& store, int queries, const char* label) {
  std::mt19937 rng(11);
  std::vector<double> micros;
  for (int i = 0; i < queries; ++i) {
    // A random asset from 0 to 9,999, drawn from the seeded generator.
    const std::string asset = fmt::format("asset_{}", rng() % 10'000);
    const auto start = Clock::now();
    const auto rows = must(store.latest_sync_log(asset));
    micros.push_back(seconds_since(start) * 1e6);
    // substr(6) strips "asset_", so asset_42 must yield exec-42-49. The query must return both
    // stage rows of that execution, with "pre" first.
    if (rows.size() != 2 || rows[0].stage != "pre" || rows[0].execution_id != fmt::format("exec-{}-49", asset.substr(6)))
      die("latest_sync_log returned the wrong rows for " + asset);
  }
  // Sorted for the percentiles. With 10,000 queries, p50 and p99 are at indexes 5,000 and 9,900;
  // with 20 queries, at 10 and 19.
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  std::printf("latest_sync_log (%s): %d queries, mean %.1f us, p50 %.1f us, p99 %.1f us\n", label, queries,
              sum / queries, micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  stdfs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string tmpl = (stdfs::temp_directory_path() / "vesk-log-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir = tmpl;
  }
  stdfs::create_directories(dir);
  std::printf("directory: %s\n", dir.c_str());
  // The slow setting gets fewer calls: each costs milliseconds of flushing.
  for (const auto& [journal, file, evaluations, syncs] :
       {std::tuple{Journal::RollbackFullSync, "writes-rollback.db", 300, 100},
        std::tuple{Journal::WriteAheadLog, "writes-wal.db", 20'000, 2'000}}) {
    auto store = open_for_writes(dir / file, dir / (std::string(file) + "-logs"), journal);
    bench_evaluate_writes(store, evaluations, journal);
    bench_sync_writes(store, syncs, journal);
  }
  {
    // The latency test uses a separate database, so the write benchmarks' rows are not included.
    auto store = must(log::LogStore::open(dir / "million.db", dir / "logs"));
    fill(store.handle());
    bench_latest(store, 10'000, "indexed");
    // Drops the index by name; the result is not checked. Only 20 queries are then timed.
    sqlite3_exec(store.handle(), "DROP INDEX sync_logs_asset_started", nullptr, nullptr, nullptr);
    bench_latest(store, 20, "without the asset index");
  }
  // Only a temporary directory created here is removed.
  if (argc <= 1) stdfs::remove_all(dir);
  return 0;
}
