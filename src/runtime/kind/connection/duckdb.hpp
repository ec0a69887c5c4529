// DuckDB through its command-line program: every statement is one run of
// `duckdb` (looked up on the search path) as a child process,
//   duckdb -init /dev/null [-readonly] <database path> <SQL> [-json]
// with the whole environment and working directory of this process, empty
// standard input, and both outputs read in full. Nothing survives between
// statements: no process, no open file, no cache.
//
// Queries (query_scalar, query_rows) open the file read-only: they cannot
// change the database (a sequence's nextval fails, a checkpoint does nothing),
// and a database file that does not exist is the program's error instead of
// a new empty file. Statements and loads open it read-write. "-init /dev/null"
// keeps the user's ~/.duckdbrc out of every run: its dot commands could run
// shell commands or send the output elsewhere.
//
// Within this process the runs on one database file pass a reader–writer gate
// (file_gate.hpp): the program locks its file, shared when read-only and
// exclusive otherwise, so a run that found it locked the other way would fail.
// Read-only runs go side by side; a read-write run goes alone. A wait for the
// turn is not part of a condition's time-out (see query_scalar_timed).
//
// A query whose caller gives up (a condition's time-out, a cancelled wait)
// ends: its program, read-only and so with nothing to lose, leads a process
// group of its own, and the group is killed. Its turn is given back only once
// the program has exited, so a writer never meets the program's lock; the
// caller returns once that is so (a few milliseconds; at most two seconds).
// A statement that writes is left to run to its end (unless the whole call
// is interrupted), keeping its turn until then; its result is dropped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/connection/file_gate.hpp"

namespace vesk::runtime::kind::connection {

class DuckDbConnection final : public Connection {
 public:
  // `path` exactly as configured; a relative path is the program's to resolve
  // against the working directory. Nothing is checked or opened here.
  explicit DuckDbConnection(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Runs read-only with JSON output; the value of the first row's column
  // whose name sorts first (byte order), not the first column of the SELECT
  // list.
  asio::awaitable<ConnResult<nlohmann::json>> query_scalar(std::string sql) override;
  // Its waits for the file's turn and for room to start the program stand
  // the clock still; a wait for the turn longer than the clock's limit logs
  // WARN "waiting for a DuckDB file's turn" (see GateWaiter).
  asio::awaitable<ConnResult<nlohmann::json>> query_scalar_timed(std::string sql,
                                                                 std::shared_ptr<rt::RunClock> clock) override;
  // SELECT of MAX(column) as UTC text "YYYY-MM-DDTHH:MM:SSZ" (null for an
  // empty table); the table text is one quoted identifier. Without a column:
  // an error, since DuckDB keeps no modification times.
  ConnResult<std::string> freshness_sql(std::string table, std::optional<std::string> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::DuckDb; }
  // Runs read-write without JSON output; success is exit status 0, the output
  // is dropped.
  asio::awaitable<ConnResult<void>> execute_sql(std::string sql) override;
  // One statement at a time per caller.
  std::optional<std::size_t> max_concurrency() const override { return 1; }
  // CREATE OR REPLACE TABLE "dataset"."table" AS SELECT * FROM read_json_auto('path')
  // ("table" alone for an empty dataset); the path must be UTF-8.
  asio::awaitable<ConnResult<void>> load_jsonl(std::string dataset, std::string table, std::filesystem::path path,
                                               std::vector<LoadColumn> columns) override;

  // One run of the program, read-only for Access::Read: its standard output
  // (invalid UTF-8 replaced) on exit status 0; otherwise `Query` with its
  // whole standard error, untrimmed.
  // With `clock`, its waits stand that clock still (see query_scalar_timed).
  asio::awaitable<ConnResult<std::string>> run_cli(std::string sql, bool json, Access access,
                                                   std::shared_ptr<rt::RunClock> clock = nullptr) const;

 private:
  std::string path_;
};

// The program's name, looked up on the search path.
inline constexpr std::string_view kDuckDbProgram = "duckdb";

// The arguments of one run, after the program name: "-init" "/dev/null" (no
// start-up file), "-readonly" for Access::Read unless the database is in
// memory (the program refuses a read-only in-memory database, and nothing else
// can see one), the database path, the SQL text, then "-json" when wanted. The
// program reads any argument that starts with "-" as an option, so a path
// starting with "-" is passed as "./" + path (the same file) and SQL starting
// with "-" (a "--" comment) gets one leading blank (the same statement).
std::vector<std::string> duckdb_arguments(std::string_view path, std::string_view sql, bool json, Access access);

// The scalar of the program's JSON output (an array of row objects). A value
// may hold at most kMaxDuckDbValueDepth levels of lists and objects (as a
// BigQuery cell may): an output nested deeper is refused before it is parsed,
// `Query` "failed to parse JSON output: a value nested deeper than 128 levels".
inline constexpr std::size_t kMaxDuckDbValueDepth = 128;
ConnResult<nlohmann::json> scalar_from_json_output(std::string_view output);

// The statement of load_jsonl: with columns, read_json with each column's
// declared type (VARCHAR, BIGINT, DATE; a time as TIMESTAMPTZ, kept as its
// UTC TIMESTAMP) in a session set to UTC; without, read_json_auto.
std::string load_jsonl_sql(std::string_view dataset, std::string_view table, std::string_view path,
                           const std::vector<LoadColumn>& columns);

// "name" with every double quote inside doubled.
std::string quote_duckdb_identifier(std::string_view name);
// 'text' with every single quote inside doubled.
std::string quote_duckdb_literal(std::string_view text);

}  // namespace vesk::runtime::kind::connection
