/*
 * Implements the LogStore writes and read for `sync_logs`. `write_sync_log` writes each stage's
 * output files and then inserts one row per stage through a cached insert leased inside a
 * transaction, which commits only after the last stage; an early return leaves the transaction to
 * roll back in its destructor. `write_sync_lock_log` inserts a single row outside any explicit
 * transaction. `latest_sync_log` prepares its query on each call and decodes every text column
 * with non-UTF-8 bytes replaced.
 */
#include "runtime/log/sync.hpp"

#include <fmt/format.h>

#include "runtime/log/sqlite.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/names.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::log {
namespace {

constexpr std::string_view kInsertStage =
    "INSERT INTO sync_logs (execution_id, stage, asset_name, sync_type, started_at, finished_at, exit_code, "
    "stdout_path, stderr_path, date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// exit_code, stdout_path and stderr_path are left out, so lock-wait rows store NULL there, since
// the schema gives those columns no default.
constexpr std::string_view kInsertLockWait =
    "INSERT INTO sync_logs (execution_id, stage, asset_name, sync_type, started_at, finished_at, date) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The asset's rows of the execution of its latest-starting row. The subquery
// walks the (asset_name, started_at) index backwards; the outer query finds
// the execution's rows by the primary key (the "+" keeps it off the asset
// index, which would scan every row of the asset).
constexpr std::string_view kLatestSync =
    "SELECT execution_id, stage, asset_name, sync_type, started_at, finished_at, exit_code, stdout_path, "
    "stderr_path, date FROM sync_logs "
    "WHERE execution_id = (SELECT execution_id FROM sync_logs WHERE asset_name = ?1 "
    "ORDER BY started_at DESC, rowid DESC LIMIT 1) AND +asset_name = ?1 "
    "ORDER BY started_at, rowid";

// The text pointer is fetched before the byte count, and the count is used as the length, so
// embedded NUL bytes are kept; a NULL column reads as "".
std::string column_text(sqlite3_stmt* stmt, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return utf8_lossy(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
}

// Separates a NULL column, returned as nullopt, from stored empty text, returned as "".
std::optional<std::string> column_optional_text(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return column_text(stmt, i);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace

LogResult<std::vector<SyncLogFilePaths>> LogStore::write_sync_log(const sync::SyncExecutionResult& result) {
  const std::string& asset = result.asset_name;
  // A bad asset name is refused before any transaction begins or any file is written.
  if (!storage::is_valid_asset_dir_name(asset)) return std::unexpected(LogError::invalid_asset_name(asset));

  VESK_TRY(auto transaction, sqlite::Transaction::begin(*statements_));
  // The lease is declared after the transaction, so it is destroyed first: the insert is reset
  // before the transaction's destructor rolls back.
  VESK_TRY(auto insert, statements_->lease(kInsertStage));
  const std::string_view sync_type = sync::sync_type_text(result.sync_type);
  std::vector<SyncLogFilePaths> written;
  written.reserve(result.stages.size());
  for (const sync::StageResult& stage : result.stages) {
    // The date comes from the stage's start; a start that fails the check stops the write before
    // that stage's files exist.
    VESK_TRY(const std::string date, parse_date(stage.started_at));
    if (!is_safe_stage_time(stage.started_at, date))
      return std::unexpected(LogError::invalid_timestamp(stage.started_at));
    // The files are written before the row, and a later failure rolls back the rows but leaves
    // these files on disk; the IoError is mapped through LogError::io.
    VESK_TRY(auto paths,
             write_stage_logs(logs_dir_, asset, stage.started_at, date, stage.stage, stage.stdout_text,
                              stage.stderr_text),
             LogError::io);
    const std::string stdout_path = path_text(paths.stdout_path);
    const std::string stderr_path = path_text(paths.stderr_path);
    // The reset clears the previous stage's stepping; all ten parameters are bound again below, so
    // no value carries over.
    insert->reset();
    VESK_CHECK(insert->bind(1, result.execution_id));
    VESK_CHECK(insert->bind(2, sync::stage_text(stage.stage)));
    VESK_CHECK(insert->bind(3, asset));
    VESK_CHECK(insert->bind(4, sync_type));
    VESK_CHECK(insert->bind(5, stage.started_at));
    VESK_CHECK(insert->bind(6, stage.finished_at));
    VESK_CHECK(insert->bind(7, static_cast<std::int64_t>(stage.exit_code)));
    VESK_CHECK(insert->bind(8, stdout_path));
    VESK_CHECK(insert->bind(9, stderr_path));
    VESK_CHECK(insert->bind(10, date));
    VESK_CHECK(insert->run());
    // Paths are recorded only after their row is inserted, so `written` matches the rows in order.
    written.push_back(std::move(paths));
  }
  // A failing commit returns its error, and the destructor then rolls back every stage row.
  VESK_CHECK(transaction.commit());
  return written;
}

LogResult<void> LogStore::write_sync_lock_log(std::string_view execution_id, std::string_view asset_name,
                                              std::uint32_t attempt, std::string_view status,
                                              std::string_view timestamp) {
  // For example, attempt 3 gives the stage "lock_retry_3".
  const std::string stage = fmt::format("lock_retry_{}", attempt);
  // An unparsable timestamp stops the write before any statement is leased.
  VESK_TRY(const std::string date, parse_date(timestamp));
  VESK_TRY(auto insert, statements_->lease(kInsertLockWait));
  VESK_CHECK(insert->bind(1, execution_id));
  VESK_CHECK(insert->bind(2, stage));
  VESK_CHECK(insert->bind(3, asset_name));
  VESK_CHECK(insert->bind(4, status));
  // One timestamp serves as both start and finish, since a lock wait is recorded as a single
  // moment.
  VESK_CHECK(insert->bind(5, timestamp));
  VESK_CHECK(insert->bind(6, timestamp));
  VESK_CHECK(insert->bind(7, date));
  // With no transaction open, this single insert commits by itself.
  return insert->run();
}

LogResult<std::vector<SyncLogEntry>> LogStore::latest_sync_log(std::string_view asset_name) {
  VESK_TRY(auto query, sqlite::Statement::prepare(db_.get(), kLatestSync));
  VESK_CHECK(query.bind(1, asset_name));
  std::vector<SyncLogEntry> rows;
  for (;;) {
    VESK_TRY(const bool row, query.step());
    if (!row) break;
    sqlite3_stmt* s = query.get();
    SyncLogEntry entry;
    entry.execution_id = column_text(s, 0);
    entry.stage = column_text(s, 1);
    entry.asset_name = column_text(s, 2);
    entry.sync_type = column_text(s, 3);
    entry.started_at = column_text(s, 4);
    entry.finished_at = column_text(s, 5);
    // Lock-wait rows hold NULL here, so their entry's exit_code stays unset.
    if (sqlite3_column_type(s, 6) != SQLITE_NULL) entry.exit_code = static_cast<std::int32_t>(sqlite3_column_int64(s, 6));
    entry.stdout_path = column_optional_text(s, 7);
    entry.stderr_path = column_optional_text(s, 8);
    entry.date = column_text(s, 9);
    rows.push_back(std::move(entry));
  }
  return rows;
}

}  // namespace vesk::runtime::log
