// A thin owner of SQLite statements and transactions for the log database:
// statements are prepared, bound by position and stepped; a transaction
// that is not committed is rolled back when it goes out of scope.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/log/error.hpp"

namespace vesk::runtime::log::sqlite {

// SQLite's own text for the connection's last failure.
LogError last_error(sqlite3* db);

class Statement {
 public:
  // One statement; text after it (other than blanks) is refused.
  static LogResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  LogResult<void> bind(int index, std::string_view text);
  LogResult<void> bind(int index, std::int64_t value);
  LogResult<void> bind_optional(int index, const std::optional<std::string_view>& text);
  LogResult<void> bind_null(int index);

  // true: a row is ready; false: done.
  LogResult<bool> step();
  // Steps to the end; for statements that return no rows.
  LogResult<void> run();
  // Ready for the next set of parameters.
  void reset();

  sqlite3_stmt* get() const { return stmt_; }
  bool read_only() const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  LogResult<void> check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement of a `StatementCache`, reset and unbound when the lease ends,
// so that it holds no lock between uses.
class StatementLease {
 public:
  explicit StatementLease(Statement* statement) : statement_(statement) {}
  StatementLease(StatementLease&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  StatementLease& operator=(StatementLease&&) = delete;
  ~StatementLease() {
    if (statement_) statement_->reset();
  }
  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  Statement* statement_;
};

// The statements a connection runs over and over (an insert per evaluation,
// BEGIN, COMMIT), prepared on first use and kept: parsing one costs more
// than running it. Used by the connection's one thread at a time; one lease
// per text at a time.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  LogResult<StatementLease> lease(std::string_view sql);
  // Steps a statement without parameters or rows to its end.
  LogResult<void> run(std::string_view sql);
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> statements_;
};

// BEGIN DEFERRED ... COMMIT (the cache's statements); rolled back unless
// committed.
class Transaction {
 public:
  static LogResult<Transaction> begin(StatementCache& cache);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  LogResult<void> commit();

 private:
  explicit Transaction(StatementCache* cache) : db_(cache->db()), cache_(cache) {}
  sqlite3* db_ = nullptr;  // none once committed or moved from
  StatementCache* cache_ = nullptr;
};

// Runs a batch of statements without parameters.
LogResult<void> exec(sqlite3* db, const char* sql);

}  // namespace vesk::runtime::log::sqlite
