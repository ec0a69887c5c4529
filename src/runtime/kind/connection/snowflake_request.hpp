// What a Snowflake statement request is made of, computed without sending
// anything: the connection's settings, the service's address, the request
// body, names and texts quoted for SQL, the freshness query and the
// statements that load a JSON-lines file. The connection (snowflake.hpp)
// sends them.
//
// Quoting: identifiers are "name" with `"` doubled; string literals are
// 'text' with `\` and `'` both doubled, since Snowflake reads backslash
// escapes inside literals (a lone `\"` or `\\` in a JSON line would otherwise
// reach PARSE_JSON changed, and a trailing `\` would escape the closing quote).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.hpp"
#include "support/record_table.hpp"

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

}  // namespace vesk::runtime::kind::connection

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::connection::StatementRequest>() {
  using T = vesk::runtime::kind::connection::StatementRequest;
  return fields("struct StatementRequest", required("statement", &T::statement), optional("timeout", &T::timeout),
                required("database", &T::database), required("schema", &T::schema),
                required("warehouse", &T::warehouse), optional("role", &T::role));
}
