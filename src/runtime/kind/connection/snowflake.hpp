// Snowflake through its SQL REST API with key-pair authentication. Every
// statement is one POST to /api/v2/statements, made on the blocking pool and
// signed with a token made for that request alone: the key file is read again
// and a JWT valid for 60 seconds signed. No token survives a request; only the
// parsing of the last few keys read is kept (see snowflake_auth.hpp).
//
// The host is "{account}.snowflakecomputing.com" with the account exactly as
// configured (dots kept, case kept), over HTTPS; VESK_SNOWFLAKE_API_URL, when
// set, replaces "https://{account}.snowflakecomputing.com" (a local stand-in).
//
// A statement the service has not finished within its first reply (HTTP 202
// with a `statementHandle`) is polled with GET /api/v2/statements/{handle}:
// the waits (0.5 s doubling up to 5 s) happen in the awaiting coroutine, each
// GET on the blocking pool. Polling ends with the statement, when the caller
// abandons the operation, or at the connection's time-out ("statement did not
// finish within {duration}"); a connection without a time-out polls until the
// statement ends. The POST and each GET are sent in their turns
// (rt::run_request): the time-out, and the clock of a condition that asked
// (query_scalar_timed), count from the POST's send and stand still while a
// request waits for its turn. A poll answered 429 or 5xx is tried again (after the
// reply's Retry-After when it gives one); a submitting POST never is, since a
// MERGE sent twice could apply twice.
//
// A caller that stops waiting (a condition's time-out) ends the request it
// waited for: the transfer is given up on the pool within a tenth of a
// second, so a service that never answers holds no pool thread past the
// caller's deadline.
//
// HTTP limits: connect 30 s; a transfer moving less than 1 byte/s for 60 s is
// aborted; a whole exchange may last the connection's time-out + 60 s for a
// statement (10 minutes without a time-out) and 60 s for a poll.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/duration.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/connection/snowflake_auth.hpp"
#include "runtime/kind/connection/snowflake_reply.hpp"
#include "runtime/kind/connection/snowflake_request.hpp"

namespace vesk::runtime::kind::connection {

class SnowflakeConnection final : public Connection {
 public:
  // The address from snowflake_base_url.
  explicit SnowflakeConnection(SnowflakeConfig config);
  SnowflakeConnection(SnowflakeConfig config, std::string base_url);

  const SnowflakeConfig& config() const { return settings_->config; }
  const std::string& base_url() const { return settings_->base_url; }

  // One statement to its end; the first cell of the first row as the reply
  // gives it (Snowflake gives texts), the reply's code not checked.
  asio::awaitable<ConnResult<nlohmann::json>> query_scalar(std::string sql) override;
  // Its waits for a request's turn stand the clock still.
  asio::awaitable<ConnResult<nlohmann::json>> query_scalar_timed(std::string sql,
                                                                 std::shared_ptr<rt::RunClock> clock) override;
  ConnResult<std::string> freshness_sql(std::string table, std::optional<std::string> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::Snowflake; }
  // One statement to its end; a code other than "090001" is an error.
  asio::awaitable<ConnResult<void>> execute_sql(std::string sql) override;
  // The file read on the blocking pool, then the statements of
  // snowflake_load_statements one after another, each to its end; the first
  // failure stops the load (what ran stays in effect). An empty dataset means
  // the connection's schema.
  asio::awaitable<ConnResult<void>> load_jsonl(std::string dataset, std::string table, std::filesystem::path path,
                                               std::vector<LoadColumn> columns) override;

  // The single submitting request: POST the statement and read the first
  // reply. Blocking.
  ConnResult<StatementResponse> execute_statement_sync(std::string_view sql) const;

  // The statement submitted in its turn on the blocking pool and, while it
  // runs, polled; with `clock`, its waits for a turn stand that clock still.
  asio::awaitable<ConnResult<StatementResponse>> run_statement(std::string sql,
                                                               std::shared_ptr<rt::RunClock> clock = nullptr) const;

  // What one poll found.
  struct StillRunning {};
  struct TryAgain {
    std::optional<std::chrono::seconds> retry_after;
    ConnectionError error;  // the answer's error, reported if no later poll succeeds
  };
  using PollOutcome = std::variant<StatementResponse, StillRunning, TryAgain>;
  // One GET of a running statement. Blocking.
  ConnResult<PollOutcome> poll_statement_sync(std::string_view handle) const;

 private:
  struct Settings {
    SnowflakeConfig config;
    std::string base_url;
  };
  // Immutable; blocking work holds its own reference.
  std::shared_ptr<const Settings> settings_;

  static ConnResult<StatementResponse> submit(const Settings& settings, std::string_view sql);
  static ConnResult<PollOutcome> poll(const Settings& settings, std::string_view handle);
};

}  // namespace vesk::runtime::kind::connection
