#include "runtime/kind/connection/snowflake_request.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "support/record.hpp"

namespace vesk::runtime::kind::connection {
namespace {

std::string base_url_for(std::string_view account) {
  return fmt::format("https://{}.{}", account, kSnowflakeDomain);
}

}  // namespace

std::string snowflake_base_url(std::string_view account) {
  const char* value = std::getenv(std::string(kSnowflakeApiUrlVariable).c_str());
  if (value == nullptr || *value == '\0') return base_url_for(account);
  std::string url(value);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

StatementRequest StatementRequest::make(const SnowflakeConfig& config, std::string sql) {
  std::optional<std::uint32_t> timeout;
  if (config.timeout && config.timeout->secs() <= UINT32_MAX) timeout = static_cast<std::uint32_t>(config.timeout->secs());
  return StatementRequest{std::move(sql), timeout, config.database, config.schema, config.warehouse, config.role};
}

std::string StatementRequest::to_json() const { return to_json_text(*this, JsonLayout::Compact); }

std::string quote_snowflake_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_snowflake_literal(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

std::string snowflake_freshness_sql(std::string_view database, std::string_view schema, std::string_view table,
                                    const std::optional<std::string>& column) {
  constexpr std::string_view kUtcText = R"('YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"')";
  if (column)
    return fmt::format("SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', MAX({})), {}) FROM {}",
                       quote_snowflake_identifier(*column), kUtcText, quote_snowflake_identifier(table));
  std::string_view table_schema = schema;
  std::string_view table_name = table;
  if (const auto dot = table.find('.'); dot != std::string_view::npos) {
    table_schema = table.substr(0, dot);
    table_name = table.substr(dot + 1);
  }
  return fmt::format(
      "SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', LAST_ALTERED), {}) FROM {}.INFORMATION_SCHEMA.TABLES "
      "WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
      kUtcText, quote_snowflake_identifier(database), quote_snowflake_literal(table_schema),
      quote_snowflake_literal(table_name));
}

std::vector<std::string> snowflake_load_statements(std::string_view schema, std::string_view table,
                                                   std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  std::vector<std::string> statements;
  if (lines.empty()) return statements;
  const std::string target = fmt::format("{}.{}", quote_snowflake_identifier(schema), quote_snowflake_identifier(table));
  statements.push_back(fmt::format("CREATE OR REPLACE TABLE {} (data VARIANT)", target));
  for (std::size_t first = 0; first < lines.size(); first += kSnowflakeLoadChunkRows) {
    const std::size_t last = std::min(lines.size(), first + kSnowflakeLoadChunkRows);
    std::string sql = fmt::format("{} {} (data) SELECT PARSE_JSON(column1) FROM VALUES ",
                                  first == 0 ? "INSERT OVERWRITE INTO" : "INSERT INTO", target);
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) sql += ", ";
      sql += '(';
      sql += quote_snowflake_literal(lines[i]);
      sql += ')';
    }
    statements.push_back(std::move(sql));
  }
  return statements;
}

}  // namespace vesk::runtime::kind::connection
