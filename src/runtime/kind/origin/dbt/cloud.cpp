/*
 * Talks to the dbt Cloud administrative API to map models to jobs and to list running runs. Each
 * public call first turns a credentials file into Credentials through read_token, then
 * parse_credentials with its checks on account-id, account-host and token-value. get<R> then sends
 * one GET built by api_request, decodes the JSON body into a record, and warns when the list was
 * paged. Jobs become a model-to-job-ids map by scanning each execute step for -s/--select
 * arguments, and runs are filtered to the requested job ids. The awaitable forms run the blocking
 * forms off the io threads: one on a given BlockingPool, the others through rt::run_blocking.
 */
#include "runtime/kind/origin/dbt/cloud.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "runtime/config.hpp"
#include "runtime/select.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::kind::origin::dbt::cloud {

namespace asio = boost::asio;

// Wraps detail in its kind's text; Other passes detail through as is. The trailing return covers a
// Kind value outside the enumerators, which the switch does not match.
std::string DbtCloudError::display() const {
  switch (kind) {
    case Kind::ReadCredentials: return fmt::format("failed to read credentials file: {}", detail);
    case Kind::ParseCredentials: return fmt::format("failed to parse credentials file: {}", detail);
    case Kind::MissingField: return fmt::format("missing required field '{}' in credentials file", detail);
    case Kind::InvalidAccountId: return fmt::format("account-id must be numeric, got: {}", detail);
    case Kind::InvalidAccountHost:
      return fmt::format("account-host must be a plain hostname (letters, digits, dots, hyphens), got: {}", detail);
    case Kind::Request: return fmt::format("API request failed: {}", detail);
    case Kind::UnexpectedResponse: return fmt::format("unexpected API response: {}", detail);
    case Kind::Other: return detail;
  }
  return detail;
}

namespace {

DbtCloudError error_of(DbtCloudError::Kind kind, std::string detail) { return DbtCloudError{kind, std::move(detail)}; }

// ---- credentials ------------------------------------------------------------------

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "~" and "~/rest" from the home directory; any other text (and these when no
// home directory is known) as written.
std::filesystem::path expand_home(std::string_view file) {
  // Example: "~user/x" and "a/~" come back unchanged; only an exact "~" or a "~/" prefix is
  // expanded.
  if (file != "~" && !file.starts_with("~/")) return std::filesystem::path(std::string(file));
  const auto home = home_dir();
  if (!home) return std::filesystem::path(std::string(file));
  if (file == "~") return *home;
  // substr(2) drops the "~/", so "~/creds.yml" becomes the home directory joined with "creds.yml".
  return *home / std::string(file.substr(2));
}

// ---- responses --------------------------------------------------------------------

DbtCloudError from_http(const http::HttpError& error) {
  // An oversized body is a fault of the reply, not of the request, so it maps to
  // UnexpectedResponse with the byte limit in the text.
  if (error.kind == http::HttpError::Kind::TooLarge)
    return error_of(DbtCloudError::Kind::UnexpectedResponse,
                    fmt::format("response body exceeds {} bytes", http::kMaxReplyBytes));
  // A transport failure that happens while the body is being read also counts as a bad response;
  // every other HTTP failure is Request.
  if (error.kind == http::HttpError::Kind::Transport && error.reading_body)
    return error_of(DbtCloudError::Kind::UnexpectedResponse, error.display());
  return error_of(DbtCloudError::Kind::Request, error.display());
}

DbtCloudError undecodable(const ReadError& error) {
  return error_of(DbtCloudError::Kind::UnexpectedResponse,
                  fmt::format("error decoding response body: {}", error.display()));
}

// The child of `node` under `key`: the first entry so named, none when
// `node` is not a mapping.
std::optional<NodeRef> member(NodeRef node, std::string_view key) {
  // Keys that are not scalars are skipped rather than compared.
  if (!node.is_mapping()) return std::nullopt;
  for (std::size_t e = 0; e < node.size(); ++e)
    if (node.key(e).is_scalar() && node.key(e).text() == key) return node.value(e);
  return std::nullopt;
}

// Lists come one page at a time and only the first is read: say so when the
// service counts more items than it sent. `extra.pagination.total_count` in
// any other shape says nothing.
void warn_when_paged(NodeRef root, std::size_t received) {
  std::optional<NodeRef> at = member(root, "extra");
  if (at) at = member(*at, "pagination");
  if (at) at = member(*at, "total_count");
  // A missing step anywhere along extra.pagination.total_count, or a non-scalar at its end, means
  // no warning.
  if (!at || !at->is_scalar()) return;
  const Scalar total = resolve_scalar(*at, ScalarMode::Typed);
  // Only a non-negative integer above the received count warns. Example: total 250 with 100
  // received logs "returned 100 of 250 items". A total of 100 with 100 received stays silent, as
  // does a string or a float.
  if (total.type != Scalar::Type::Int || total.negative || total.magnitude <= received) return;
  vesk::log::warn(kLogTarget,
                  fmt::format("dbt Cloud returned {} of {} items; the rest are not read", received, total.magnitude));
}

http::Request api_request(const Credentials& credentials, std::string_view path) {
  return http::Request{
      .method = http::Method::Get,
      .url = fmt::format("https://{}/api/v2/accounts/{}/{}", credentials.account_host, credentials.account_id, path),
      .headers = {{"Authorization", "Token " + credentials.token}, {"Content-Type", "application/json"}},
      // Exactly these two headers (and Host): not even libcurl's "Accept: */*".
      .omit_headers = {"Accept"},
      .connect_timeout = kConnectTimeout,
      // No earlier stall rule: the total time-out alone ends a slow exchange.
      .stall_time = kTotalTimeout,
      .total_timeout = kTotalTimeout,
  };
}

// One GET of `path` under the account, its body read as R.
template <class R>
DbtCloudResult<R> get(const Credentials& credentials, std::string_view path) {
  // Each step maps its own failure: transport and status through from_http; a non-JSON body and a
  // body that does not fit R both through undecodable.
  VESK_TRY(const http::Response reply, http::send(api_request(credentials, path)), from_http);
  VESK_TRY(const Document doc, read_json_tree(reply.body), undecodable);
  VESK_TRY(R parsed, read_record<R>(doc.root()), undecodable);
  // R must carry a `data` list; its length is the received count compared with the service's
  // total.
  warn_when_paged(doc.root(), parsed.data.size());
  return parsed;
}

}  // namespace

// ---- credentials ------------------------------------------------------------------

DbtCloudResult<Credentials> parse_credentials(std::string text) {
  // Any YAML or record-shape failure becomes ParseCredentials carrying the reader's message.
  const auto parse_error = [](const ReadError& e) { return error_of(DbtCloudError::Kind::ParseCredentials, e.display()); };
  VESK_TRY(const std::optional<Document> doc, read_single_yaml_document(std::move(text)), parse_error);
  RawCredentials raw;
  // An empty file, or one holding only null, names none of the keys.
  if (doc && !doc->root().is_null()) {
    VESK_TRY(raw, read_record<RawCredentials>(doc->root(), ScalarMode::Direct), parse_error);
  }
  const auto missing = [](std::string_view key) { return error_of(DbtCloudError::Kind::MissingField, std::string(key)); };

  // An absent key and an empty value both report MissingField.
  if (!raw.account_id || raw.account_id->empty()) return std::unexpected(missing("account-id"));
  // Digits only: "12a" or "-5" give InvalidAccountId, while leading zeros pass, as in "007".
  if (!std::ranges::all_of(*raw.account_id, is_ascii_digit))
    return std::unexpected(error_of(DbtCloudError::Kind::InvalidAccountId, *raw.account_id));

  if (!raw.account_host || raw.account_host->empty()) return std::unexpected(missing("account-host"));
  // No colon, slash or at-sign passes, so the host cannot carry a port, a path or a user part into
  // the URL.
  if (!std::ranges::all_of(*raw.account_host, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-'; }))
    return std::unexpected(error_of(DbtCloudError::Kind::InvalidAccountHost, *raw.account_host));

  if (!raw.token_value || raw.token_value->empty()) return std::unexpected(missing("token-value"));
  // The token becomes a header line.
  if (has_control_character(*raw.token_value))
    return std::unexpected(
        error_of(DbtCloudError::Kind::ParseCredentials, "token-value must not contain control characters"));

  return Credentials{std::move(*raw.account_id), std::move(*raw.account_host), std::move(*raw.token_value)};
}

DbtCloudResult<Credentials> read_token(std::string_view credentials_file) {
  // Every read failure shows the path as given, not the expanded one.
  const auto read_error = [&](const IoError& e) {
    return error_of(DbtCloudError::Kind::ReadCredentials, fmt::format("{}: {}", credentials_file, e.display()));
  };
  VESK_CHECK(fs::refuse_nul(credentials_file, "path"), read_error);
  VESK_TRY(std::string text, fs::read_credential_file(expand_home(credentials_file)), read_error);
  // Bytes that are not UTF-8 are reported as a read failure with EILSEQ, before the parser ever
  // sees the text.
  if (!is_valid_utf8(text))
    return std::unexpected(read_error(IoError{EILSEQ, "stream did not contain valid UTF-8"}));
  return parse_credentials(std::move(text));
}

// ---- jobs -------------------------------------------------------------------------

std::vector<std::string> extract_model_names_from_command(std::string_view command) {
  std::vector<std::string> models;
  // Example: "dbt run -s orders --full-refresh" splits into five tokens. The token after "-s" is
  // "orders", which extract_model_name turns into a model name when it is a plain selector.
  const std::vector<std::string_view> tokens = split_unicode_whitespace(command);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // A flag that is the last token has no argument and is skipped.
    if ((tokens[i] != "-s" && tokens[i] != "--select") || i + 1 == tokens.size()) continue;
    if (auto model = select::extract_model_name(tokens[i + 1])) models.push_back(std::move(*model));
    // The argument is consumed whether or not it named a model, so it is never itself tested as a
    // flag.
    ++i;
  }
  return models;
}

ModelJobMap build_model_job_mapping(const std::vector<JobData>& jobs) {
  ModelJobMap map;
  for (const JobData& job : jobs)
    for (const std::string& step : job.execute_steps)
      for (std::string& model : extract_model_names_from_command(step)) map[std::move(model)].insert(job.id);
  return map;
}

DbtCloudResult<ModelJobMap> fetch_job_model_mapping_blocking(std::string_view credentials_file) {
  VESK_TRY(const Credentials credentials, read_token(credentials_file));
  // Only the first page of jobs is mapped; get logs a warning when the service counts more.
  VESK_TRY(const JobsResponse jobs, get<JobsResponse>(credentials, "jobs/"));
  return build_model_job_mapping(jobs.data);
}

// ---- running runs -----------------------------------------------------------------

DbtCloudResult<std::vector<RunningJob>> check_running_jobs_blocking(const Credentials& credentials,
                                                                    const JobIds& job_ids) {
  // status=3 asks the service for running runs only; the filtering by job id happens below.
  VESK_TRY(RunsResponse runs, get<RunsResponse>(credentials, "runs/?status=3"));
  std::vector<RunningJob> running;
  for (RunData& run : runs.data)
    if (job_ids.contains(run.job_id)) running.push_back(RunningJob{std::move(run.status_humanized), run.id, run.job_id});
  return running;
}

DbtCloudResult<std::vector<RunningJob>> preflight_check_blocking(std::string_view credentials_file,
                                                                 const JobIds& job_ids) {
  // The credentials are read on the same blocking thread as the request.
  VESK_TRY(const Credentials credentials, read_token(credentials_file));
  return check_running_jobs_blocking(credentials, job_ids);
}

asio::awaitable<DbtCloudResult<ModelJobMap>> fetch_job_model_mapping(rt::BlockingPool& pool,
                                                                     std::string credentials_file) {
  // The path is moved into the task, so the caller's string need not outlive the await.
  co_return co_await rt::spawn_blocking(
      pool, [file = std::move(credentials_file)] { return fetch_job_model_mapping_blocking(file); });
}

asio::awaitable<DbtCloudResult<std::vector<RunningJob>>> check_running_jobs_for_asset(Credentials credentials,
                                                                                     JobIds job_ids) {
  // The credentials and ids are moved into the closure, so the blocking task owns its own copies
  // of both.
  co_return co_await rt::run_blocking([credentials = std::move(credentials), job_ids = std::move(job_ids)] {
    return check_running_jobs_blocking(credentials, job_ids);
  });
}

asio::awaitable<DbtCloudResult<std::vector<RunningJob>>> preflight_check(std::string credentials_file, JobIds job_ids) {
  co_return co_await rt::run_blocking([file = std::move(credentials_file), job_ids = std::move(job_ids)] {
    return preflight_check_blocking(file, job_ids);
  });
}

}  // namespace vesk::runtime::kind::origin::dbt::cloud
