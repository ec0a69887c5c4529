/*
 * Wraps SQLite statements, a per-connection cache of prepared statements and a deferred
 * transaction, all reporting failures as LogError. Statements are prepared once per distinct SQL
 * text and leased out by pointer; Transaction runs BEGIN and COMMIT through the same cache and
 * rolls back in its destructor unless committed or moved from.
 */
#include "runtime/log/sqlite.hpp"

#include <string>
#include <utility>

#include "support/async.hpp"

namespace vesk::runtime::log::sqlite {

LogError last_error(sqlite3* db) { return LogError::sqlite(db ? sqlite3_errmsg(db) : "out of memory"); }

LogResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  rt::assert_not_io_thread("a log database statement");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db));
  // Wrapped before the checks below so the statement is finalized when the multiple-statement
  // check refuses it.
  Statement out(db, stmt);
  if (stmt == nullptr) return std::unexpected(LogError::sqlite("empty SQL statement"));
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  // Only whitespace and semicolons may follow the first statement: "BEGIN; COMMIT" leaves "
  // COMMIT" and is refused.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    return std::unexpected(LogError::sqlite("multiple statements provided"));
  return out;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

LogResult<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_));
  return {};
}

LogResult<void> Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL: an empty text must stay a text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

LogResult<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

LogResult<void> Statement::bind_optional(int index, const std::optional<std::string_view>& text) {
  return text ? bind(index, *text) : bind_null(index);
}

LogResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

LogResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_));
}

LogResult<void> Statement::run() {
  for (;;) {
    VESK_TRY(const bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing bindings makes any parameter not bound next time NULL rather than the previous row's
  // value.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

LogResult<StatementLease> StatementCache::lease(std::string_view sql) {
  // Linear search by exact SQL text; the unique_ptr keeps each Statement at a fixed address as the
  // vector grows, so earlier leases stay valid.
  for (auto& [text, statement] : statements_)
    if (text == sql) return StatementLease(statement.get());
  VESK_TRY(auto prepared, Statement::prepare(db_, sql));
  statements_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(prepared)));
  return StatementLease(statements_.back().second.get());
}

LogResult<void> StatementCache::run(std::string_view sql) {
  VESK_TRY(auto statement, lease(sql));
  return statement->run();
}

LogResult<Transaction> Transaction::begin(StatementCache& cache) {
  // DEFERRED takes no lock until the first read or write inside the transaction.
  VESK_CHECK(cache.run("BEGIN DEFERRED"));
  return Transaction(&cache);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(other.cache_) {}

Transaction::~Transaction() {
  // A failed statement may have ended the transaction already; ROLLBACK then
  // fails harmlessly.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

LogResult<void> Transaction::commit() {
  VESK_CHECK(cache_->run("COMMIT"));
  // Cleared only after COMMIT succeeds; a failed COMMIT leaves db_ set so the destructor can still
  // roll back.
  db_ = nullptr;
  return {};
}

LogResult<void> exec(sqlite3* db, const char* sql) {
  rt::assert_not_io_thread("a log database statement");
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite's own message, when given, is copied into the error and then freed with sqlite3_free.
    LogError e = LogError::sqlite(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace vesk::runtime::log::sqlite
