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
// within {duration}"; without one it goes on until the job ends. Each request
// (the submission with its token request, each poll) is sent in its turn
// (rt::run_request): the statement's time-out, and the clock of a condition
// that asked (query_scalar_timed), count from the send and stand still while
// a request waits for its turn. A submitting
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
#include "runtime/kind/connection/bigquery_reply.hpp"
#include "runtime/kind/connection/bigquery_request.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/subprocess.hpp"

namespace vesk::runtime::kind::connection {

// The blocking source of access tokens an operation asks once.
using BigQueryTokenSource = std::function<ConnResult<std::string>()>;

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
  // Its waits for a request's turn stand the clock still.
  asio::awaitable<ConnResult<nlohmann::json>> query_scalar_timed(std::string sql,
                                                                 std::shared_ptr<rt::RunClock> clock) override;
  ConnResult<std::string> freshness_sql(std::string table, std::optional<std::string> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::BigQuery; }
  asio::awaitable<ConnResult<void>> execute_sql(std::string sql) override;
  asio::awaitable<ConnResult<void>> load_jsonl(std::string dataset, std::string table, std::filesystem::path path,
                                               std::vector<LoadColumn> columns) override;
  asio::awaitable<ConnResult<std::vector<nlohmann::json>>> query_rows(std::string sql) override;

 private:
  // jobs.query, followed to the query's end.
  asio::awaitable<ConnResult<nlohmann::json>> run_query(std::string sql, std::shared_ptr<rt::RunClock> clock = nullptr);
  std::shared_ptr<BigQueryContext> context_;
};

}  // namespace vesk::runtime::kind::connection
