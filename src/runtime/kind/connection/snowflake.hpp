// Snowflake through its SQL REST API with key-pair authentication. Every
// statement is one POST to /api/v2/statements, made on the blocking pool and
// signed with a token made for that request alone: the key file is read again,
// its public key's fingerprint computed and a JWT valid for 60 seconds signed.
// Nothing survives a request: no key, no token.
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
// statement ends. A poll answered 429 or 5xx is tried again (after the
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
//
// Quoting: identifiers are "name" with `"` doubled; string literals are
// 'text' with `\` and `'` both doubled, since Snowflake reads backslash
// escapes inside literals (a lone `\"` or `\\` in a JSON line would otherwise
// reach PARSE_JSON changed, and a trailing `\` would escape the closing quote).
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
#include "support/crypto.hpp"
#include "support/record_table.hpp"
#include "support/time.hpp"

namespace vesk::runtime::kind::connection {

// The connection's settings, from a Connection or a dbt output.
struct SnowflakeConfig {
  std::string account;
  std::string user;
  std::string database;
  std::string schema;
  std::string warehouse;
  std::optional<std::string> role;
  std::string private_key_path;
  std::optional<Duration> timeout;
  friend bool operator==(const SnowflakeConfig&, const SnowflakeConfig&) = default;
};

// The setting that replaces the service's address.
inline constexpr std::string_view kSnowflakeApiUrlVariable = "VESK_SNOWFLAKE_API_URL";
inline constexpr std::string_view kSnowflakeDomain = "snowflakecomputing.com";

// "https://{account}.snowflakecomputing.com", or the value of
// VESK_SNOWFLAKE_API_URL (without a trailing "/") when it is set and not empty.
std::string snowflake_base_url(std::string_view account);

// The token's claims, written in this key order.
struct SnowflakeJwtClaims {
  std::string iss;
  std::string sub;
  std::int64_t iat = 0;
  std::int64_t exp = 0;  // iat + 60
  friend bool operator==(const SnowflakeJwtClaims&, const SnowflakeJwtClaims&) = default;
};

inline constexpr std::int64_t kSnowflakeJwtSeconds = 60;

// The account as the token names it: upper-cased, every "." replaced by "-".
std::string snowflake_token_account(std::string_view account);

// iss "{ACCOUNT}.{USER}.SHA256:{fingerprint}", sub "{ACCOUNT}.{USER}", issued
// at `now` in whole seconds. A clock before the Unix epoch is `Auth`.
ConnResult<SnowflakeJwtClaims> snowflake_jwt_claims(std::string_view account, std::string_view user,
                                                    std::string_view fingerprint, SystemTime now);

// An unencrypted PKCS#8 PEM RSA private key ("-----BEGIN PRIVATE KEY-----").
// A PKCS#1 ("RSA PRIVATE KEY") or encrypted key is refused with OpenSSL's
// reason ("cannot parse PKCS#8 private key: no start line"); no passphrase is
// ever asked for.
ConnResult<crypto::PrivateKey> read_snowflake_private_key(std::string_view pem);

// The signed token for `config` at `now`: the key file read and parsed, the
// claims made and signed (RS256). Errors are `Auth` and never hold key bytes.
ConnResult<std::string> snowflake_jwt(const SnowflakeConfig& config, SystemTime now);

// The request body.
struct StatementRequest {
  std::string statement;
  std::optional<std::uint32_t> timeout;  // whole seconds; only when they fit
  std::string database;
  std::string schema;
  std::string warehouse;
  std::optional<std::string> role;

  static StatementRequest make(const SnowflakeConfig& config, std::string sql);
  // Compact JSON, keys in the order above, absent optionals left out.
  std::string to_json() const;
};

// The reply as read; other keys are ignored, every key may be missing or null.
struct StatementResponse {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::vector<std::vector<nlohmann::json>>> data;
  std::optional<std::string> statement_handle;  // "statementHandle"
  // Set from the HTTP status, not the body: 202, the statement is still running.
  bool running = false;
};

// The body of a reply; "failed to parse Snowflake response: {}" as `Query`.
ConnResult<StatementResponse> read_statement_response(std::string_view body);

// "Snowflake error {code}: {message}" for a code other than "090001".
ConnResult<void> check_statement_code(const StatementResponse& reply);
// The first cell of the first row; "query returned no rows" otherwise.
ConnResult<nlohmann::json> first_cell(const StatementResponse& reply);

// "name" with every `"` doubled.
std::string quote_snowflake_identifier(std::string_view name);
// 'text' with every `\` and every `'` doubled.
std::string quote_snowflake_literal(std::string_view text);

// The freshness query: MAX(column) of the table, or without a column the
// table's LAST_ALTERED from INFORMATION_SCHEMA (the table text split at its
// first "." into schema and name, else `schema` and the whole text), as UTC
// text with milliseconds and a "Z".
std::string snowflake_freshness_sql(std::string_view database, std::string_view schema, std::string_view table,
                                    const std::optional<std::string>& column);

// Rows per INSERT of load_jsonl.
inline constexpr std::size_t kSnowflakeLoadChunkRows = 10000;

// The statements of load_jsonl for the file's text: none when it holds no
// line, else the CREATE OR REPLACE TABLE and one INSERT per chunk of
// kSnowflakeLoadChunkRows lines (INSERT OVERWRITE INTO for the first).
std::vector<std::string> snowflake_load_statements(std::string_view schema, std::string_view table,
                                                   std::string_view text);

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

  // The statement submitted on the blocking pool and, while it runs, polled.
  asio::awaitable<ConnResult<StatementResponse>> run_statement(std::string sql) const;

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

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::connection::SnowflakeJwtClaims>() {
  using T = vesk::runtime::kind::connection::SnowflakeJwtClaims;
  return fields("struct SnowflakeJwtClaims", required("iss", &T::iss), required("sub", &T::sub),
                required("iat", &T::iat), required("exp", &T::exp));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::connection::StatementRequest>() {
  using T = vesk::runtime::kind::connection::StatementRequest;
  return fields("struct StatementRequest", required("statement", &T::statement), optional("timeout", &T::timeout),
                required("database", &T::database), required("schema", &T::schema),
                required("warehouse", &T::warehouse), optional("role", &T::role));
}
