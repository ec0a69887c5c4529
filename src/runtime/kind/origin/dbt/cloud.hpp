// The dbt Cloud client: the account's jobs, mapped by the models their steps
// select (for compilation), and the account's running runs (for the sync's
// check that no dbt Cloud job is building the asset right now).
//
// Both read the account and the token from a credentials file:
//
//   account-id: "12345"
//   account-host: cloud.getdbt.com
//   token-value: dbtc_...
//
// and send one GET to the administrative API, version 2, on that host:
//   https://{host}/api/v2/accounts/{id}/jobs/
//   https://{host}/api/v2/accounts/{id}/runs/?status=3     (3: running)
// with "Authorization: Token {token}" and "Content-Type: application/json",
// and no other header but Host. The file is read as UTF-8 text: other bytes
// fail its read (`ReadCredentials`), before any parsing.
// Requests give up after kConnectTimeout to connect and kTotalTimeout in all;
// a failure before the reply's headers (or an error status) is `Request`, one
// while reading or decoding its body `UnexpectedResponse`. Only the first
// page of a list is read. The token never reaches an error text or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "support/blocking_pool.hpp"

#include "support/record_table.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::origin::dbt::cloud {

struct DbtCloudError {
  // In this order; each kind's display text beside it.
  enum class Kind {
    ReadCredentials,     // "failed to read credentials file: {}"   detail: "{path}: {system error}"
    ParseCredentials,    // "failed to parse credentials file: {}"
    MissingField,        // "missing required field '{}' in credentials file"
    InvalidAccountId,    // "account-id must be numeric, got: {}"
    InvalidAccountHost,  // "account-host must be a plain hostname (letters, digits, dots, hyphens), got: {}"
    Request,             // "API request failed: {}"
    UnexpectedResponse,  // "unexpected API response: {}"
    Other,               // "{}"
  };
  Kind kind = Kind::Other;
  std::string detail;

  std::string display() const;
  friend bool operator==(const DbtCloudError&, const DbtCloudError&) = default;
};

template <class T>
using DbtCloudResult = Result<T, DbtCloudError>;

// Every request's limits: to connect, and for the whole exchange.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTotalTimeout{120};

// The target of this client's log events.
inline constexpr std::string_view kLogTarget = "vesk_core::runtime::kind::origin::dbt::cloud";

// The credentials file as written: each key optional; every scalar is read
// as its source text (a plain 007 stays "007"), a null form counts as absent.
struct RawCredentials {
  std::optional<std::string> account_id;
  std::optional<std::string> token_value;
  std::optional<std::string> account_host;
};

// What a request needs. Holds the token: never shown.
struct Credentials {
  std::string account_id;    // ASCII digits
  std::string account_host;  // ASCII letters, digits, "." and "-"
  std::string token;
};

struct JobData {
  std::int64_t id = 0;
  std::vector<std::string> execute_steps;
};

struct JobsResponse {
  std::vector<JobData> data;
};

struct RunData {
  std::int64_t id = 0;
  std::int64_t job_id = 0;  // 0 when the service gives none
  std::string status_humanized;
};

struct RunsResponse {
  std::vector<RunData> data;
};

using JobIds = std::set<std::int64_t>;
// A dbt model name to the ids of the jobs whose steps select it.
using ModelJobMap = std::unordered_map<std::string, JobIds>;

// A running run of one of an asset's jobs.
struct RunningJob {
  std::string status;  // the run's status_humanized
  std::int64_t run_id = 0;
  std::int64_t job_id = 0;
  friend bool operator==(const RunningJob&, const RunningJob&) = default;
};

// The credentials in `text` (a credentials file's content), checked in the
// order account-id, account-host, token-value; the first failure is returned.
DbtCloudResult<Credentials> parse_credentials(std::string text);

// Reads and checks the credentials file. A leading "~" or "~/" stands for the
// home directory; nothing else is expanded. Errors show the path as given.
// Blocking.
DbtCloudResult<Credentials> read_token(std::string_view credentials_file);

// The model names one job step selects: the token after each "-s" or
// "--select" (tokens split at Unicode white space, no quoting), read as a
// selector; method selectors (with ":") and invalid ones name none.
std::vector<std::string> extract_model_names_from_command(std::string_view command);

// Every model each job's steps select, to the ids of those jobs.
ModelJobMap build_model_job_mapping(const std::vector<JobData>& jobs);

// The blocking forms: one request each, on the calling thread (never an io thread).
DbtCloudResult<ModelJobMap> fetch_job_model_mapping_blocking(std::string_view credentials_file);
DbtCloudResult<std::vector<RunningJob>> check_running_jobs_blocking(const Credentials& credentials,
                                                                    const JobIds& job_ids);
DbtCloudResult<std::vector<RunningJob>> preflight_check_blocking(std::string_view credentials_file,
                                                                 const JobIds& job_ids);

// The credentials read, the jobs listed and mapped, as one task on `pool`.
boost::asio::awaitable<DbtCloudResult<ModelJobMap>> fetch_job_model_mapping(rt::BlockingPool& pool,
                                                                            std::string credentials_file);

// The runs of `job_ids` that are running now, in the service's order; the
// request runs on the blocking pool of the awaiting task's runtime.
boost::asio::awaitable<DbtCloudResult<std::vector<RunningJob>>> check_running_jobs_for_asset(Credentials credentials,
                                                                                            JobIds job_ids);

// read_token, then check_running_jobs_for_asset, as one task on the blocking
// pool: the awaiting task touches neither the file nor the network. An empty
// list: none of the jobs is running.
boost::asio::awaitable<DbtCloudResult<std::vector<RunningJob>>> preflight_check(std::string credentials_file,
                                                                               JobIds job_ids);

}  // namespace vesk::runtime::kind::origin::dbt::cloud

namespace vesk {

template <>
constexpr auto record_fields<runtime::kind::origin::dbt::cloud::RawCredentials>() {
  using T = runtime::kind::origin::dbt::cloud::RawCredentials;
  return fields("struct RawCredentials", optional("account-id", &T::account_id),
                optional("token-value", &T::token_value), optional("account-host", &T::account_host));
}

template <>
constexpr auto record_fields<runtime::kind::origin::dbt::cloud::JobData>() {
  using T = runtime::kind::origin::dbt::cloud::JobData;
  return fields("struct JobData", required("id", &T::id), with_default("execute_steps", &T::execute_steps));
}

template <>
constexpr auto record_fields<runtime::kind::origin::dbt::cloud::JobsResponse>() {
  using T = runtime::kind::origin::dbt::cloud::JobsResponse;
  return fields("struct JobsResponse", required("data", &T::data));
}

template <>
constexpr auto record_fields<runtime::kind::origin::dbt::cloud::RunData>() {
  using T = runtime::kind::origin::dbt::cloud::RunData;
  return fields("struct RunData", required("id", &T::id), with_default("job_id", &T::job_id),
                with_default("status_humanized", &T::status_humanized));
}

template <>
constexpr auto record_fields<runtime::kind::origin::dbt::cloud::RunsResponse>() {
  using T = runtime::kind::origin::dbt::cloud::RunsResponse;
  return fields("struct RunsResponse", required("data", &T::data));
}

}  // namespace vesk
