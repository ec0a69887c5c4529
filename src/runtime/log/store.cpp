#include "runtime/log/store.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/log/sqlite.hpp"
#include "support/fs.hpp"

namespace vesk::runtime::log {
namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS evaluate_logs (
  evaluation_id TEXT NOT NULL,
  condition_name TEXT NOT NULL,
  asset_name TEXT NOT NULL,
  condition_type TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL,
  result TEXT NOT NULL,
  detail TEXT DEFAULT '',
  date TEXT NOT NULL,
  PRIMARY KEY (evaluation_id, condition_name)
);
CREATE TABLE IF NOT EXISTS sync_logs (
  execution_id TEXT NOT NULL,
  stage TEXT NOT NULL,
  asset_name TEXT NOT NULL,
  sync_type TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL,
  exit_code INTEGER,
  stdout_path TEXT,
  stderr_path TEXT,
  date TEXT NOT NULL,
  PRIMARY KEY (execution_id, stage)
);
CREATE TABLE IF NOT EXISTS sync_evaluations (
  execution_id TEXT NOT NULL,
  evaluation_id TEXT NOT NULL,
  PRIMARY KEY (execution_id, evaluation_id)
);
CREATE INDEX IF NOT EXISTS sync_logs_asset_started ON sync_logs (asset_name, started_at);
)sql";

// The name SQLite is given: a relative path gets "./" in front, so no path
// is ever taken for ":memory:", the empty temporary database or a URI.
std::string file_name_for_sqlite(const std::filesystem::path& path) {
  if (path.is_absolute()) return path.native();
  return "./" + path.native();
}

// The connection's page cache, at most 1 MiB (SQLite's default is about
// 2 MB). The log is written at its end, where a transaction touches a few
// pages of each table and index, and read from the start in one pass; a
// long-lived writer (serve) would otherwise fill the whole default with
// pages it never reads again as the file grows past it, a few megabytes of
// its memory at ten thousand assets.
constexpr const char* kPageCacheLimit = "PRAGMA cache_size=-1024";

// The write-ahead log: a commit appends to the "-wal" file beside the
// database and, with synchronous=NORMAL, does not wait for the disk. A
// committed transaction survives a crash of the process (the log is in the
// OS's hands); a power loss may lose the last commits but never corrupts the
// database, since the log is flushed before it is copied back into it.
//
// Switching needs write access to the file and its directory. A database
// that cannot be written here keeps the journal mode it has (and SQLite's
// full sync for it): it is read as before, and a write fails with SQLite's
// own text as it always did.
LogResult<void> use_write_ahead_log(sqlite3* db) {
  VESK_TRY(auto pragma, sqlite::Statement::prepare(db, "PRAGMA journal_mode=WAL"));
  const LogResult<bool> answered = pragma.step();  // one row: the mode now in force
  if (!answered) {
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_READONLY) return {};
    return std::unexpected(answered.error());
  }
  const auto* mode = *answered ? sqlite3_column_text(pragma.get(), 0) : nullptr;
  const bool wal = mode != nullptr && std::string_view(reinterpret_cast<const char*>(mode)) == "wal";
  pragma.reset();
  if (!wal) return {};
  return sqlite::exec(db, "PRAGMA synchronous=NORMAL");
}

LogResult<void> set_up(sqlite3* db) {
  VESK_CHECK(use_write_ahead_log(db));
  VESK_CHECK(sqlite::exec(db, kPageCacheLimit));
  return sqlite::exec(db, kSchema);
}

// The set-up of a database that others open at the same moment (two
// services started together on a new state directory): SQLite's busy
// handler does not cover every lock it takes there (reading a schema that
// another connection is creating, switching the journal mode), and answers
// "database is locked" at once. The set-up is then tried again, as a write
// waits for a held lock, until the same 5 seconds have passed; each step of
// it may be repeated (IF NOT EXISTS, and the journal mode is switched once).
LogResult<void> set_up_waiting_for_others(sqlite3* db) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto done = set_up(db);
    if (done) return done;
    const int code = sqlite3_errcode(db) & 0xff;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || Clock::now() + pause >= deadline) return done;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

LogResult<LogStore> LogStore::open(const std::filesystem::path& db_path, std::filesystem::path logs_dir) {
  VESK_CHECK(fs::refuse_nul(db_path.native(), "database path"), [](const IoError& e) { return LogError::sqlite(e.message); });
  const std::string name = file_name_for_sqlite(db_path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  std::unique_ptr<sqlite3, Close> db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::last_error(db.get()));
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(sqlite::last_error(db.get()));
  VESK_CHECK(set_up_waiting_for_others(db.get()));
  return LogStore(std::move(db), std::move(logs_dir));
}

LogResult<void> LogStore::write_sync_evaluation(std::string_view execution_id, std::string_view evaluation_id) {
  VESK_TRY(auto insert,
           statements_->lease("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (?1, ?2)"));
  VESK_CHECK(insert->bind(1, execution_id));
  VESK_CHECK(insert->bind(2, evaluation_id));
  return insert->run();
}

LogResult<std::int64_t> LogStore::count_rows(std::string_view sql, std::int64_t since) {
  VESK_TRY(auto query, sqlite::Statement::prepare(db_.get(), sql));
  if (!query.read_only()) return std::unexpected(LogError::sqlite("a row count must be a read-only query"));
  VESK_CHECK(query.bind(1, since));
  VESK_TRY(const bool row, query.step());
  if (!row) return std::unexpected(LogError::sqlite("query returned no rows"));
  return static_cast<std::int64_t>(sqlite3_column_int64(query.get(), 0));
}

}  // namespace vesk::runtime::log
