// BigQuery over its REST API (v2). Queries and statements go through
// jobs.query (POST /bigquery/v2/projects/{p}/queries); JSON-lines files are
// loaded by a multipart upload that creates a load job (POST
// /upload/bigquery/v2/projects/{p}/jobs?uploadType=multipart). Each operation
// takes a fresh access token from the connection's credential source, so every
// operation costs a token request plus its API requests; nothing is cached.
//
// The host is https://bigquery.googleapis.com, or BIGQUERY_EMULATOR_HOST when
// set ("http://" put in front when it names no scheme). The project in a path
// is percent-encoded.
//
// Work still running when the first reply comes back is followed to its end:
// a query whose reply says `jobComplete: false` is read again with
// jobs.getQueryResults, a load job not yet `DONE` with jobs.get, both naming
// the reply's `jobReference` (its location included). The waits between those
// reads are timers in the calling coroutine (0.5 s, doubling up to 5 s), each
// read a blocking request on the pool; abandoning the operation stops them.
// With a time-out, the polling ends at it: `Query` "statement did not finish
// within {duration}"; without one it goes on until the job ends. A submitting
// POST is never sent twice (a MERGE could apply twice); a poll that meets 429
// or 5xx is tried again, after the reply's Retry-After when it gives one.
//
// A caller that stops waiting (a condition's time-out) ends the operation's
// request with it, the token request included: the transfer is given up on
// the pool within a tenth of a second, so a warehouse that never answers
// holds no pool thread past the caller's deadline.
//
// HTTP time-outs: connecting 30 s; a transfer moving less than a byte a second
// for 60 s is aborted; whole exchange 60 s for polls, the connection's
// time-out + 60 s (10 min without one) for statements, none for uploads.
//
// No access token reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/duration.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/connection/dbt.hpp"
#include "runtime/subprocess.hpp"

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

// The blocking source of access tokens an operation asks once.
using BigQueryTokenSource = std::function<ConnResult<std::string>()>;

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

// Reply readers. A reply body is one JSON value of at most 10 MiB ("json: "
// and the reader's message otherwise); the records read from it are checked
// field by field, a wrong shape being `Http` with the reader's message. A
// cell's value may hold at most kMaxBigQueryCellDepth levels of lists and objects
// below the reply's own (reply, rows, row, cells, cell): a body nested deeper
// anywhere is refused before it is parsed, `Query` "reply nested too deeply:
// more than 128 levels in a cell", so nothing downstream recurses deeper.
inline constexpr std::size_t kMaxBigQueryCellDepth = 128;
inline constexpr std::size_t kMaxBigQueryReplyDepth = kMaxBigQueryCellDepth + 5;
ConnResult<nlohmann::json> parse_reply(std::string_view body);
// The first cell of the first row, as the reply holds it (null included);
// `Query` "query returned no rows" when there is none.
ConnResult<nlohmann::json> extract_scalar_from_query_response(nlohmann::json reply);
// One object per row, the cells under the schema's field names (keys sorted;
// a later column of the same name wins; the shorter of the two lists counts).
ConnResult<std::vector<nlohmann::json>> extract_rows_from_query_response(nlohmann::json reply);
// `Query` "execute_sql error: {}" with the first entry of a non-empty `errors`.
ConnResult<void> check_dml_response(const nlohmann::json& reply);
// `Query` "load job failed: {}" with `status.errorResult.message`.
ConnResult<void> check_load_response(const nlohmann::json& reply);

// A job to read again.
struct JobReference {
  std::string project_id;
  std::string job_id;
  std::optional<std::string> location;
  friend bool operator==(const JobReference&, const JobReference&) = default;
};
// The job of a jobs.query or getQueryResults reply whose `jobComplete` is
// false; nullopt when the query has finished (or the reply does not say).
ConnResult<std::optional<JobReference>> unfinished_query_job(const nlohmann::json& reply);
// The job of a load job reply whose `status.state` is not "DONE"; nullopt when
// it is done (or the reply has no state).
ConnResult<std::optional<JobReference>> unfinished_load_job(const nlohmann::json& reply);

// "vesk_boundary_{nanoseconds since the epoch, lower-case hex}".
std::string multipart_boundary(std::uint64_t unix_nanos);
// The load job's configuration, compact, keys sorted: the columns as an
// explicit schema (STRING, INTEGER, TIMESTAMP, DATE; every field NULLABLE),
// or `autodetect` when there are none.
std::string load_job_configuration(std::string_view project, std::string_view dataset, std::string_view table,
                                   const std::vector<LoadColumn>& columns);
// The multipart/related body: the configuration part, then the file's bytes.
std::string multipart_body(std::string_view boundary, std::string_view configuration, std::string_view file_bytes);

// What a blocking body needs, owned: handed to the pool as a shared_ptr.
struct BigQueryContext {
  BigQueryConfig config;
  std::optional<subprocess::EnvMap> identity_env;
  std::string endpoint;
  BigQueryTokenSource token;
};

// One submitted request's reply, with the token that authorised it (used
// again by the polls of the same operation).
struct BigQueryReply {
  std::string token;
  nlohmann::json body;
};

// Blocking bodies, run on the pool.
ConnResult<BigQueryReply> query_sync(const BigQueryContext& context, const std::string& sql);
ConnResult<BigQueryReply> load_jsonl_sync(const BigQueryContext& context, const std::string& dataset,
                                          const std::string& table, const std::filesystem::path& path,
                                          const std::vector<LoadColumn>& columns);

// Waiting between polls: 0.5 s doubling to 5 s.
inline constexpr std::chrono::milliseconds kFirstPollDelay{500};
inline constexpr std::chrono::milliseconds kMaxPollDelay{5000};

class BigQueryConnection final : public Connection {
 public:
  // A Connection of type bigquery. The method (default "oauth") is compared
  // exactly: "oauth" drops the key file; "service-account" needs one
  // (`MissingField` "keyfile"); anything else is `UnsupportedAdapter`
  // "bigquery auth method '{}'".
  static ConnResult<std::unique_ptr<BigQueryConnection>> from_resolved(
      std::string project, std::string dataset, std::optional<std::string> execution_project,
      std::optional<std::string> method, std::optional<std::string> keyfile, Duration timeout,
      std::optional<subprocess::EnvMap> identity_env);
  // From settings alone (a dbt output): no identity environment.
  static std::unique_ptr<BigQueryConnection> create(BigQueryConfig config);

  BigQueryConnection(BigQueryConfig config, std::optional<subprocess::EnvMap> identity_env);

  const BigQueryConfig& config() const { return context_->config; }
  const std::optional<subprocess::EnvMap>& identity_env() const { return context_->identity_env; }
  const std::string& endpoint() const { return context_->endpoint; }

  // Tests point a connection at a stand-in and its own token source.
  void set_endpoint(std::string endpoint);
  void set_token_source(BigQueryTokenSource token);

  // Blocking: a token from the identity's credentials, the key file or the
  // user's default credentials.
  ConnResult<std::string> access_token() const;

  asio::awaitable<ConnResult<nlohmann::json>> query_scalar(std::string sql) override;
  ConnResult<std::string> freshness_sql(std::string table, std::optional<std::string> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::BigQuery; }
  asio::awaitable<ConnResult<void>> execute_sql(std::string sql) override;
  asio::awaitable<ConnResult<void>> load_jsonl(std::string dataset, std::string table, std::filesystem::path path,
                                               std::vector<LoadColumn> columns) override;
  asio::awaitable<ConnResult<std::vector<nlohmann::json>>> query_rows(std::string sql) override;

 private:
  // jobs.query, followed to the query's end.
  asio::awaitable<ConnResult<nlohmann::json>> run_query(std::string sql);
  std::shared_ptr<BigQueryContext> context_;
};

}  // namespace vesk::runtime::kind::connection
