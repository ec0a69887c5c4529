/*
 * Builds the parts of BigQuery requests as plain values: the settings read from a dbt output, the
 * API's base URL, the jobs.query body, SQL quoting, the freshness query and a load job's multipart
 * body. The two quoting functions share one escaping loop, and the freshness query uses both. A
 * load request is put together by passing the compact JSON from load_job_configuration and a
 * boundary from multipart_boundary into multipart_body. Only the argument-less bigquery_endpoint
 * reads outside state, the process environment.
 */
#include "runtime/kind/connection/bigquery_request.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "support/json_tree.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using json = nlohmann::json;

// Backslash, single quote and backquote each get a leading backslash, so neither quote character
// can close the surrounding quotes, and a line break becomes a backslash and n or r; every other
// byte, multi-byte UTF-8 included, is copied unchanged.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '`': out += "\\`"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

}  // namespace

// --- settings -------------------------------------------------------------

ConnResult<BigQueryConfig> BigQueryConfig::from_output(const AdapterConfig& output) {
  // The type must match exactly; anything else is refused with the type text itself.
  if (output.type != "bigquery") return std::unexpected(ConnectionError::unsupported_adapter(output.type));
  BigQueryConfig config;
  VESK_TRY(config.project, require_str(output, "project"));
  VESK_TRY(config.dataset, require_str(output, "dataset"));
  // With no method the oauth default applies; only service-account adds a requirement (a keyfile),
  // and any method outside the three is refused by name.
  const std::string method = optional_str(output, "method").value_or("oauth");
  if (method == "service-account") {
    VESK_TRY(config.keyfile, require_str(output, "keyfile"));
  } else if (method != "oauth" && method != "oauth-secrets") {
    return std::unexpected(ConnectionError::unsupported_adapter(fmt::format("bigquery auth method '{}'", method)));
  }
  config.timeout = optional_seconds(output, "job_execution_timeout_seconds");
  config.execution_project = optional_str(output, "execution_project");
  return config;
}

std::string bigquery_endpoint(std::optional<std::string_view> emulator_host) {
  if (!emulator_host || emulator_host->empty()) return std::string(kBigQueryHost);
  std::string host(*emulator_host);
  while (host.ends_with('/')) host.pop_back();
  if (host.find("://") == std::string::npos) host = "http://" + host;
  return host;
}

std::string bigquery_endpoint() {
  // An unset variable gives nullopt; a set but empty one reaches the empty check in the other
  // overload, so both give the public host.
  const char* value = std::getenv("BIGQUERY_EMULATOR_HOST");
  return bigquery_endpoint(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::optional<std::uint32_t> query_timeout_ms(const std::optional<Duration>& timeout) {
  if (!timeout) return std::nullopt;
  // 2^32 / 1000 rounds down to 4294967, so once secs is at most that, secs * 1000 plus at most 999
  // ms cannot wrap the 64-bit sum.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  if (timeout->secs() > kLimit / 1000) return std::nullopt;  // no overflow below
  const std::uint64_t ms = timeout->secs() * 1000 + timeout->subsec_nanos() / 1'000'000;
  // The sum can still reach 2^32 (4294967 s and 999 ms gives 4294967999), which a uint32 cannot
  // hold, so it is dropped and the request then carries no timeoutMs. Example: 90.5 s gives 90 *
  // 1000 + 500 = 90500.
  if (ms >= kLimit) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

nlohmann::ordered_json build_query_request(const BigQueryConfig& config, std::string sql) {
  // ordered_json writes the keys in the order they are set here, not sorted; the default dataset
  // uses `project`, never the execution project.
  nlohmann::ordered_json body;
  body["query"] = std::move(sql);
  body["useLegacySql"] = false;
  body["defaultDataset"] = {{"projectId", config.project}, {"datasetId", config.dataset}};
  if (auto ms = query_timeout_ms(config.timeout)) body["timeoutMs"] = *ms;
  return body;
}

std::string quote_bigquery_identifier(std::string_view name) {
  std::string out = "`";
  append_escaped(out, name);
  out += '`';
  return out;
}

std::string quote_bigquery_literal(std::string_view text) {
  std::string out = "'";
  append_escaped(out, text);
  out += '\'';
  return out;
}

// With a column, the whole table text is quoted as one identifier, dots included, and `dataset` is
// unused. Without one, only the first dot splits: "raw.events" gives dataset raw and name events,
// and "a.b.c" gives dataset a and name "b.c".
std::string bigquery_freshness_sql(std::string_view dataset, std::string_view table,
                                   const std::optional<std::string>& column) {
  if (column)
    return fmt::format("SELECT MAX({}) FROM {}", quote_bigquery_identifier(*column), quote_bigquery_identifier(table));
  std::string_view name = table;
  if (const auto dot = table.find('.'); dot != std::string_view::npos) {
    dataset = table.substr(0, dot);
    name = table.substr(dot + 1);
  }
  return fmt::format("SELECT MAX(last_modified_time) FROM {}.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = {}",
                     quote_bigquery_identifier(dataset), quote_bigquery_literal(name));
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Read as unsigned so that bytes above 0x7F give the right hex digits: a space becomes %20 and
    // the byte 0xC3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// --- the load job's request -----------------------------------------------

std::string multipart_boundary(std::uint64_t unix_nanos) { return fmt::format("vesk_boundary_{:x}", unix_nanos); }

std::string load_job_configuration(std::string_view project, std::string_view dataset, std::string_view table,
                                   const std::vector<LoadColumn>& columns) {
  json load = json::object();  // keys sorted
  if (columns.empty()) {
    load["autodetect"] = true;
  } else {
    json fields = json::array();
    for (const LoadColumn& column : columns) {
      // STRING stays as the value if the switch matches none of the cases.
      std::string_view type = "STRING";
      switch (column.type) {
        case ColumnType::Text: type = "STRING"; break;
        case ColumnType::Integer: type = "INTEGER"; break;
        case ColumnType::Timestamp: type = "TIMESTAMP"; break;
        case ColumnType::Date: type = "DATE"; break;
      }
      // The fields keep the order of `columns`, which is the column order of the loaded table.
      fields.push_back({{"mode", "NULLABLE"}, {"name", column.name}, {"type", type}});
    }
    load["schema"] = {{"fields", std::move(fields)}};
  }
  load["destinationTable"] = {{"datasetId", dataset}, {"projectId", project}, {"tableId", table}};
  load["sourceFormat"] = "NEWLINE_DELIMITED_JSON";
  // WRITE_TRUNCATE makes the load replace the table's rows instead of adding to them.
  load["writeDisposition"] = "WRITE_TRUNCATE";
  json configuration = {{"configuration", {{"load", std::move(load)}}}};
  return dump_json(configuration, JsonLayout::Compact);
}

// The layout is the opening boundary, the JSON part, a separating boundary, the raw file bytes as
// octet-stream, then the closing boundary with its trailing "--", every line ending in CRLF. The
// fixed text comes to about 109 bytes besides the payloads and three boundaries, so the reserve is
// large enough that appending never reallocates.
std::string multipart_body(std::string_view boundary, std::string_view configuration, std::string_view file_bytes) {
  std::string body;
  body.reserve(file_bytes.size() + configuration.size() + 3 * boundary.size() + 128);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Type: application/json; charset=UTF-8\r\n\r\n");
  body.append(configuration);
  body.append("\r\n--").append(boundary).append("\r\n");
  body.append("Content-Type: application/octet-stream\r\n\r\n");
  body.append(file_bytes);
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

}  // namespace vesk::runtime::kind::connection
