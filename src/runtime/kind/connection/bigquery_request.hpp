// What a BigQuery request is made of, computed without sending anything: the
// connection's settings, the API's address, the jobs.query body, names and
// texts quoted for SQL, the freshness query, and the multipart body of a load
// job. The connection (bigquery.hpp) sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/duration.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/connection/dbt.hpp"

namespace vesk::runtime::kind::connection {

inline constexpr std::string_view kBigQueryHost = "https://bigquery.googleapis.com";

// The settings of one connection.
struct BigQueryConfig {
  std::string project;                           // owns the dataset; never the execution project
  std::string dataset;                           // the default dataset of queries
  std::optional<std::string> keyfile{};          // only with method "service-account"
  std::optional<std::string> execution_project{};  // the project in request paths, else `project`
  std::optional<Duration> timeout{};             // `timeoutMs` of queries, and the polling limit

  // A dbt output of type "bigquery": `project`, `dataset` required texts;
  // `method` "oauth" (also when absent or not a text), "oauth-secrets" or
  // "service-account" (then a text `keyfile`); `job_execution_timeout_seconds`
  // when a non-negative whole number; `execution_project` when a text.
  static ConnResult<BigQueryConfig> from_output(const AdapterConfig& output);

  const std::string& job_project() const { return execution_project ? *execution_project : project; }
  friend bool operator==(const BigQueryConfig&, const BigQueryConfig&) = default;
};

// The API's base URL for an emulator host setting (nullopt or empty: the
// public host).
std::string bigquery_endpoint(std::optional<std::string_view> emulator_host);
// The same from the process environment's BIGQUERY_EMULATOR_HOST.
std::string bigquery_endpoint();

// The query's `timeoutMs`: whole milliseconds of the time-out, when below 2^32.
std::optional<std::uint32_t> query_timeout_ms(const std::optional<Duration>& timeout);

// The jobs.query body: `query`, `useLegacySql` false, `defaultDataset`
// {`projectId`, `datasetId`}, then `timeoutMs` when there is one.
nlohmann::ordered_json build_query_request(const BigQueryConfig& config, std::string sql);

// `name` with `\`, backquote and `'` escaped by a backslash (line breaks as
// \n and \r), so no text can end the quotes early.
std::string quote_bigquery_identifier(std::string_view name);
// 'text' escaped the same way.
std::string quote_bigquery_literal(std::string_view text);

// With a column: SELECT MAX(`column`) FROM `table`. Without: the table's
// last-modified time from INFORMATION_SCHEMA.PARTITIONS of the dataset before
// the table text's first "." (the connection's `dataset` when it has none).
std::string bigquery_freshness_sql(std::string_view dataset, std::string_view table,
                                   const std::optional<std::string>& column);

// A path segment: everything but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_segment(std::string_view text);

// "vesk_boundary_{nanoseconds since the epoch, lower-case hex}".
std::string multipart_boundary(std::uint64_t unix_nanos);
// The load job's configuration, compact, keys sorted: the columns as an
// explicit schema (STRING, INTEGER, TIMESTAMP, DATE; every field NULLABLE),
// or `autodetect` when there are none.
std::string load_job_configuration(std::string_view project, std::string_view dataset, std::string_view table,
                                   const std::vector<LoadColumn>& columns);
// The multipart/related body: the configuration part, then the file's bytes.
std::string multipart_body(std::string_view boundary, std::string_view configuration, std::string_view file_bytes);

}  // namespace vesk::runtime::kind::connection
