// The log export into a DuckDB file: 1,000,000 `evaluate_logs` rows (and
// 100,000 for the memory figure), exported by the engine (extraction to the
// JSON-lines file, load into the staging table, MERGE into the target), against
// the same JSON-lines file loaded by hand into an empty target table with
// `INSERT ... BY NAME SELECT * FROM read_json_auto(...)` and with `COPY ... (FORMAT
// json)`, the faster of the two, best of 3. Target: the export within 1.3x of
// that. Also the extraction alone (rows/s) and the load and MERGE steps, and
// the peak RSS of a process that runs only the export (target: 16 MiB).
//   export_bench [directory]    (default: a fresh directory under /tmp)
// Needs `duckdb` on PATH.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "runtime/export/engine.hpp"
#include "runtime/export/merge.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/log/sqlite.hpp"
#include "runtime/log/store.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vesk::runtime;
using Clock = std::chrono::steady_clock;

// Each bench call runs this before the export, so the engine and every by-hand load start on an
// empty table of these nine columns; the by-hand loads fill it with `BY NAME` and `COPY`, so the
// JSON keys must match these names.
constexpr const char* kTargetDdl =
    "CREATE SCHEMA IF NOT EXISTS logs; "
    "CREATE OR REPLACE TABLE logs.evaluate_logs (evaluation_id VARCHAR, condition_name VARCHAR, asset_name VARCHAR, "
    "condition_type VARCHAR, started_at TIMESTAMP, finished_at TIMESTAMP, result VARCHAR, detail VARCHAR, date DATE);";

// Elapsed steady-clock time as fractional seconds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Runs the `duckdb` CLI through the shell, with `-init /dev/null` so no startup file is read, and
// discards its output. The SQL sits inside double quotes in the shell command, so it must contain
// none of its own. Any nonzero status ends the benchmark.
void duckdb(const stdfs::path& db, const std::string& sql) {
  const std::string cmd = fmt::format("duckdb -init /dev/null '{}' \"{}\" > /dev/null", db.string(), sql);
  if (std::system(cmd.c_str()) != 0) die("duckdb failed: " + sql);
}

// The time covers the CLI's process start and database open as well as the statement, so the
// by-hand figures include that fixed cost.
double timed_duckdb(const stdfs::path& db, const std::string& sql) {
  const auto start = Clock::now();
  duckdb(db, sql);
  return seconds_since(start);
}

// Writes `rows` rows in one transaction, so there is a single commit. Four consecutive rows share
// an id (i / 4) and are named check_0 to check_3. Every seventh row (i % 7 == 0) is Drifted with a
// detail; the others are Ready with an empty detail.
void fill(const stdfs::path& dir, long rows) {
  auto store = log::LogStore::open(dir / "logs.db", dir / "logs");
  if (!store) die(store.error().display());
  if (!log::sqlite::exec(store->handle(), "BEGIN")) die("begin failed");
  sqlite3_stmt* insert = nullptr;
  // The prepared statement is reused for every row. 'orders' and 'SQL' fill the third and fourth
  // columns directly, so seven values are bound per row.
  sqlite3_prepare_v2(store->handle(), "INSERT INTO evaluate_logs VALUES (?1, ?2, 'orders', 'SQL', ?3, ?4, ?5, ?6, ?7)",
                     -1, &insert, nullptr);
  for (long i = 0; i < rows; ++i) {
    const std::string id = fmt::format("0193f1a2-7c3e-7b11-9a4e-{:012}", i / 4);
    const std::string condition = fmt::format("check_{}", i % 4);
    // Each field cycles separately. For i = 61: month 1 + 1, day 1 + 5, hour 13, minute 1, second
    // 1, millis 61, giving "2024-02-06T13:01:01.061+00:00".
    const std::string started = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", 1 + i % 12, 1 + i % 28,
                                            i % 24, i % 60, (i / 60) % 60, i % 1000);
    const std::string result = i % 7 == 0 ? "Drifted" : "Ready";
    const std::string detail = i % 7 == 0 ? "row count 0 is below 1 \"orders\"" : "";
    const std::string date = started.substr(0, 10);
    // SQLITE_TRANSIENT makes SQLite copy each string, because these locals are destroyed at the
    // end of the iteration. The start time is bound twice, so finished_at equals started_at.
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, condition.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, result.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, detail.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, date.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die("insert failed");
    // Resets the statement so the next iteration can step it again; every parameter is bound anew
    // each time.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!log::sqlite::exec(store->handle(), "COMMIT")) die("commit failed");
}

std::unique_ptr<kind::connection::Connection> connect(const stdfs::path& warehouse) {
  // Opens the warehouse file through the engine's own DuckDB connection, the same kind the export
  // child uses.
  auto connection = kind::connection::open_connection(kind::connection::DuckDbPlan{warehouse.string()});
  if (!connection) die(connection.error().display());
  return std::move(*connection);
}

// On Linux ru_maxrss is in KiB and is the process's peak so far, so it never decreases.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child: one whole export (engine only), its time and peak RSS.
int run_export(const stdfs::path& dir) {
  // Opens the log database that fill wrote in the parent; the child shares it only through the
  // file.
  auto store = log::LogStore::open(dir / "logs.db", dir / "logs");
  if (!store) die(store.error().display());
  auto connection = connect(dir / "wh.duckdb");
  auto runtime = vesk::rt::call_runtime();
  if (!runtime) die("no runtime");
  // Taken after the store, connection and runtime exist, so it records their cost apart from the
  // export's.
  const long before_kib = peak_rss_kib();
  const auto start = Clock::now();
  // The context holds a raw pointer to `connection`, which lives until the end of this function.
  // The store is moved into a shared pointer.
  export_::ExportContext context{dir / "watermarks", connection.get(), "logs",
                                 std::make_shared<log::LogStore>(std::move(*store)), export_::ExportRemote{}};
  // Exports only EvaluateLogs, so the single result is read with at(0).
  const auto results = (*runtime)->block_on(export_::export_all(context, {export_::ExportTable::EvaluateLogs}));
  const double seconds = seconds_since(start);
  // Prints rows, seconds, peak KiB and KiB before, in the order export_in_child's fscanf reads
  // them.
  std::printf("%ld %.3f %ld %ld\n", results.at(0).rows_exported, seconds, peak_rss_kib(), before_kib);
  return results.at(0).rows_exported > 0 ? 0 : 1;
}

// The four figures the child prints, parsed in the same order.
struct ChildRun {
  long rows;
  double seconds;
  long rss_kib;
  long before_kib;  // at the start of the export: libraries, runtime threads
};

// Reruns this executable through /proc/<pid>/exe in --export-only mode. Its peak RSS therefore
// covers the export alone, not the fill or extraction done here. It dies unless all four numbers
// are read.
ChildRun export_in_child(const stdfs::path& dir) {
  const std::string cmd = fmt::format("/proc/{}/exe --export-only '{}'", getpid(), dir.string());
  FILE* pipe = popen(cmd.c_str(), "r");
  ChildRun run{};
  if (pipe == nullptr || std::fscanf(pipe, "%ld %lf %ld %ld", &run.rows, &run.seconds, &run.rss_kib, &run.before_kib) != 4) die("export failed");
  pclose(pipe);
  return run;
}

// `full` false stops after the engine export; that run supplies the 100,000-row memory figure.
void bench(const stdfs::path& root, long rows, bool full) {
  const stdfs::path dir = root / fmt::format("rows-{}", rows);
  stdfs::create_directories(dir);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  const auto fill_start = Clock::now();
  fill(dir, rows);
  std::printf("\n%ld rows (log database filled in %.1f s)\n", rows, seconds_since(fill_start));
  const stdfs::path warehouse = dir / "wh.duckdb";
  // Creates an empty target table before the child exports into it.
  duckdb(warehouse, kTargetDdl);

  // Extraction alone.
  auto store = log::LogStore::open(dir / "logs.db", dir / "logs");
  if (!store) die(store.error().display());
  const stdfs::path jsonl = dir / "by-hand.jsonl";
  {
    std::ofstream out(jsonl, std::ios::binary);
    const auto start = Clock::now();
    // This file is reused by the step timings and the by-hand loads, so all of them load the same
    // bytes.
    auto extracted = store->extract_rows_jsonl("evaluate_logs", 0, out);
    // Flushes before stopping the clock and before reading file_size, so buffered bytes are
    // counted in both.
    out.flush();
    const double s = seconds_since(start);
    if (!extracted) die(extracted.error().display());
    // The rate uses the requested row count, not the count extracted.
    std::printf("  extraction:         %.2f s, %.0f rows/s, %.1f MB\n", s, rows / s, stdfs::file_size(jsonl) / 1e6);
  }

  // The engine, in a process of its own (time and peak RSS).
  const ChildRun run = export_in_child(dir);
  std::printf("  export (engine):    %.2f s for %ld rows, peak RSS %.1f MiB (%.1f MiB before the export began)\n",
              run.seconds, run.rows, run.rss_kib / 1024.0, run.before_kib / 1024.0);
  // Without `full`, the step and by-hand timings are skipped.
  if (!full) return;

  // The steps of the export by themselves, on the same file.
  auto connection = connect(warehouse);
  auto runtime = vesk::rt::call_runtime();
  if (!runtime) die("no runtime");
  auto t = Clock::now();
  // Loads the same JSON-lines file into the staging table using the engine's column list for
  // EvaluateLogs.
  auto loaded = (*runtime)->block_on(connection->load_jsonl("logs", "_staging_evaluate_logs", jsonl,
                                                                      export_::load_columns(export_::ExportTable::EvaluateLogs)));
  if (!loaded) die(loaded.error().display());
  const double load_s = seconds_since(t);
  // Clears the rows the child's export left, so the MERGE runs against an empty target as the
  // by-hand loads do.
  duckdb(warehouse, "DELETE FROM logs.evaluate_logs");
  t = Clock::now();
  auto merged = (*runtime)->block_on(connection->execute_sql(
      export_::build_merge_sql(kind::connection::SqlDialect::DuckDb, "logs", export_::ExportTable::EvaluateLogs,
                               "_staging_evaluate_logs")));
  if (!merged) die(merged.error().display());
  const double merge_s = seconds_since(t);
  std::printf("  steps: load into staging %.2f s, MERGE into empty target %.2f s\n", load_s, merge_s);

  // By hand: the same file into an empty target.
  double insert_best = 1e9, copy_best = 1e9;
  // Every load follows a DELETE, so each one starts on an empty table. The minimum over three
  // rounds is kept for each method.
  for (int i = 0; i < 3; ++i) {
    duckdb(warehouse, "DELETE FROM logs.evaluate_logs");
    insert_best = std::min(insert_best, timed_duckdb(warehouse, fmt::format("INSERT INTO logs.evaluate_logs BY NAME SELECT * "
                                                                            "FROM read_json_auto('{}')",
                                                                            jsonl.string())));
    duckdb(warehouse, "DELETE FROM logs.evaluate_logs");
    copy_best = std::min(copy_best, timed_duckdb(warehouse, fmt::format("COPY logs.evaluate_logs FROM '{}' (FORMAT json)",
                                                                        jsonl.string())));
  }
  // The baseline is the faster of the two best times.
  const double baseline = std::min(insert_best, copy_best);
  std::printf("  by hand: INSERT BY NAME ... read_json_auto %.2f s, COPY (FORMAT json) %.2f s (best of 3)\n", insert_best,
              copy_best);
  // The engine's time excludes its process start and the opening of the store and connection,
  // while the baseline includes the CLI's start-up.
  std::printf("  export / by hand: %.2fx (target <= 1.3x)\n", run.seconds / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode used by export_in_child.
  if (argc == 3 && std::string(argv[1]) == "--export-only") return run_export(argv[2]);
  stdfs::path root;
  // A directory given on the command line is left in place; only the temporary one is removed at
  // the end.
  if (argc > 1) {
    root = argv[1];
  } else {
    char pattern[] = "/tmp/vesk-export-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) die("mkdtemp failed");
    root = pattern;
  }
  // Each size gets its own rows-N subdirectory. Only the 1,000,000-row run also times the steps
  // and the by-hand loads.
  bench(root, 100'000, false);
  bench(root, 1'000'000, true);
  if (argc <= 1) stdfs::remove_all(root);
  return 0;
}
