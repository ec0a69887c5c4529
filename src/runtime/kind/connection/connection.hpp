// The live link to one warehouse. The rest of the engine holds a connection
// only as a `std::unique_ptr<Connection>` that `connect` (connect.hpp) built
// from a compiled connection, and never names an implementation.
//
// A connection carries only immutable settings, so it may move between the
// runtime's threads; its operations may run at the same time (nothing in it
// is locked). `max_concurrency` is a limit that callers enforce, not the
// connection. The object must outlive every pending operation it started.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/kind/connection/error.hpp"
#include "support/run_clock.hpp"

namespace vesk::runtime::kind::connection {

namespace asio = boost::asio;

// The SQL-parser dialect a warehouse speaks; the read-only check of SQL
// conditions parses with it.
enum class SqlDialect { DuckDb, BigQuery, Snowflake };

// The type a column of a loaded JSON-lines file is declared with, so that no
// value is re-typed by a guess: texts stay texts byte for byte.
enum class ColumnType { Text, Integer, Timestamp, Date };

struct LoadColumn {
  std::string name;
  ColumnType type = ColumnType::Text;
  friend bool operator==(const LoadColumn&, const LoadColumn&) = default;
};

class Connection {
 public:
  virtual ~Connection() = default;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The operations, in the order of the interface's table.

  // One cell of the first row of the result, exactly as the warehouse gave it;
  // "query returned no rows" when there is none.
  virtual asio::awaitable<ConnResult<nlohmann::json>> query_scalar(std::string sql) = 0;

  // The same under a time-out counted on `clock`: the connection stands the
  // clock still while it queues for this process's own bounds (see
  // rt::RunClock). The default queues for none.
  virtual asio::awaitable<ConnResult<nlohmann::json>> query_scalar_timed(std::string sql,
                                                                         std::shared_ptr<rt::RunClock> clock) {
    return query_scalar(std::move(sql));
  }

  // SQL whose single value is the table's last-modified time.
  virtual ConnResult<std::string> freshness_sql(std::string table, std::optional<std::string> column) const = 0;

  virtual SqlDialect sql_dialect() const = 0;

  virtual asio::awaitable<ConnResult<void>> execute_sql(std::string sql) = 0;

  // How many operations may use this connection at once; nullopt: no limit.
  virtual std::optional<std::size_t> max_concurrency() const { return std::nullopt; }

  // Replaces `dataset`.`table` by the rows of the JSON-lines file at `path`,
  // with the declared `columns` in their order (every key of a row among
  // them); with no columns the warehouse infers them from the rows.
  virtual asio::awaitable<ConnResult<void>> load_jsonl(std::string dataset, std::string table,
                                                       std::filesystem::path path, std::vector<LoadColumn> columns) = 0;

  // One JSON value per row. The default awaits `query_scalar` with the same
  // SQL: an error as it is, null as no rows, any other value as one row.
  virtual asio::awaitable<ConnResult<std::vector<nlohmann::json>>> query_rows(std::string sql);
};

}  // namespace vesk::runtime::kind::connection
