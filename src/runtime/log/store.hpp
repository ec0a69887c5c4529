// The log database `logs.db`: what serve did, one row per evaluated
// condition (`evaluate_logs`), per executed stage or lock wait (`sync_logs`),
// and the link of a sync to the evaluation after it (`sync_evaluations`).
//
// A store is one SQLite connection, used by one thread at a time; every user
// opens its own. Writers of one evaluation or sync commit it in one
// transaction; another connection's lock is waited on for up to 5 seconds.
// Values are bound by position only; table names come from `kLogTables`.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/evaluate/result.hpp"
#include "runtime/log/date.hpp"
#include "runtime/log/error.hpp"
#include "runtime/log/file.hpp"
#include "runtime/log/sqlite.hpp"
#include "runtime/log/sync.hpp"
#include "runtime/sync/result.hpp"
#include "support/io_error.hpp"

namespace vesk::runtime::log {

// The tables of the log database: the only names `extract_rows_jsonl` takes.
inline constexpr std::array<std::string_view, 3> kLogTables{"evaluate_logs", "sync_logs", "sync_evaluations"};

// Changes one exported row's JSON object in place before it is written.
using RowTransform = std::function<void(nlohmann::json& row)>;
// Takes the next piece of output: one or more whole lines (each a row's JSON
// and "\n").
using LineWriter = std::function<IoResult<void>(std::string_view line)>;

struct ExtractedRows {
  std::int64_t last_rowid = 0;  // of the last row written; `since` when none
  std::int64_t count = 0;
  friend bool operator==(const ExtractedRows&, const ExtractedRows&) = default;
};

// One evaluation for `write_evaluate_logs`; the result outlives the call.
struct EvaluateLogWrite {
  std::string evaluation_id;
  const evaluate::AssetEvalResult* result = nullptr;
  std::string started_at;
  std::string finished_at;
};

class LogStore {
 public:
  // Opens (creating it when missing) the database file read-write; its
  // directory must exist. The path is always a file path, never a URI or
  // ":memory:". Creates the tables (and the index the reads use) when
  // missing. `logs_dir` is where stage output files go; it is not created.
  static LogResult<LogStore> open(const std::filesystem::path& db_path, std::filesystem::path logs_dir);

  // Logs one sync: its stage output files, then one `sync_logs` row per
  // stage, in one transaction. Returns the files of each stage in order. On
  // failure no row of the execution stays (files already written do).
  LogResult<std::vector<SyncLogFilePaths>> write_sync_log(const sync::SyncExecutionResult& result);

  // One `evaluate_logs` row per condition of `result`, in one transaction.
  LogResult<void> write_evaluate_log(std::string_view evaluation_id, const evaluate::AssetEvalResult& result,
                                     std::string_view started_at, std::string_view finished_at);

  // Many evaluations in one transaction (one commit): per write, its
  // outcome. A write that fails leaves none of its rows and keeps the others;
  // when the commit fails, every write has failed.
  std::vector<LogResult<void>> write_evaluate_logs(std::span<const EvaluateLogWrite> writes);

  // A wait for a sync lock: stage "lock_retry_{attempt}", `status` ("waiting",
  // "skipped") in `sync_type`, the timestamp as start and finish.
  LogResult<void> write_sync_lock_log(std::string_view execution_id, std::string_view asset_name,
                                      std::uint32_t attempt, std::string_view status, std::string_view timestamp);

  // Links a sync execution to the evaluation that followed it.
  LogResult<void> write_sync_evaluation(std::string_view execution_id, std::string_view evaluation_id);

  // The rows of the asset's latest execution (the one of its latest-starting
  // row), by start time; empty when the asset has none.
  LogResult<std::vector<SyncLogEntry>> latest_sync_log(std::string_view asset_name);

  // Every row of `table` (one of `kLogTables`) after `since`, in rowid order,
  // as one compact JSON object per line: keys are the column names in byte
  // order; NULL null, INTEGER and REAL numbers (a non-finite REAL null), TEXT
  // a string (bytes that are not UTF-8 replaced), BLOB standard base64.
  LogResult<ExtractedRows> extract_rows_jsonl(std::string_view table, std::int64_t since, const LineWriter& write,
                                              const RowTransform& transform = {});
  LogResult<ExtractedRows> extract_rows_jsonl(std::string_view table, std::int64_t since, std::ostream& out,
                                              const RowTransform& transform = {});
  // The same for the rows with since < rowid <= upper only: a reader that
  // read the table's highest rowid first sees no row committed after that.
  LogResult<ExtractedRows> extract_rows_jsonl(std::string_view table, std::int64_t since, std::int64_t upper,
                                              const LineWriter& write, const RowTransform& transform = {});

  // The highest rowid of `table` (one of `kLogTables`), 0 when it is empty.
  LogResult<std::int64_t> max_rowid(std::string_view table);

  // Runs one read-only query with ?1 bound to `since` and returns the first
  // column of its first row.
  LogResult<std::int64_t> count_rows(std::string_view sql, std::int64_t since);

  // The open connection, for queries of the export's own (same thread only).
  sqlite3* handle() const { return db_.get(); }
  const std::filesystem::path& logs_dir() const { return logs_dir_; }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  LogStore(std::unique_ptr<sqlite3, Close> db, std::filesystem::path logs_dir)
      : db_(std::move(db)),
        statements_(std::make_unique<sqlite::StatementCache>(db_.get())),
        logs_dir_(std::move(logs_dir)) {}

  std::unique_ptr<sqlite3, Close> db_;
  // The writes' statements; finalized before the connection closes.
  std::unique_ptr<sqlite::StatementCache> statements_;
  std::filesystem::path logs_dir_;
};

}  // namespace vesk::runtime::log
