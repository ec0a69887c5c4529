#include "runtime/kind/connection/bigquery.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/kind/connection/bigquery_auth.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vesk_core::runtime::kind::connection::bigquery";

// Statements may run for the connection's time-out; the exchange gets a minute more.
constexpr auto kStatementSlack = std::chrono::seconds(60);
constexpr auto kStatementWithoutTimeout = std::chrono::minutes(10);
constexpr auto kPollTotal = std::chrono::seconds(60);
// Without a time-out, one poll's retries of 429/5xx stop after this long.
constexpr auto kPollRetryBudget = std::chrono::seconds(60);

// A reply past 10 MiB is one the JSON reader refuses: "json: {}".
ConnectionError http_failure(const http::HttpError& error) {
  if (error.kind == http::HttpError::Kind::TooLarge) return ConnectionError::http("json: " + error.display());
  return ConnectionError::http(error.display());
}

ConnectionError abandoned() { return ConnectionError::http("request abandoned"); }

// --- reading replies: the shapes checked field by field -------------------

std::string type_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return fmt::format("number `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

ConnectionError wrong_type(const json& value, std::string_view expected) {
  return ConnectionError::http(fmt::format("invalid type: {}, expected {}", type_text(value), expected));
}

ConnectionError missing(std::string_view key) { return ConnectionError::http(fmt::format("missing field `{}`", key)); }

// `key` of `object`: nullptr when absent (or, with `null_absent`, null).
const json* member(const json& object, std::string_view key, bool null_absent = false) {
  const auto it = object.find(key);
  if (it == object.end() || (null_absent && it->is_null())) return nullptr;
  return &*it;
}

ConnResult<void> expect_object(const json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, what));
  return {};
}

ConnResult<const json*> optional_list(const json& object, std::string_view key) {
  const json* value = member(object, key, true);
  if (value != nullptr && !value->is_array()) return std::unexpected(wrong_type(*value, "a sequence"));
  return value;
}

ConnResult<std::string> required_text(const json& object, std::string_view key, std::string_view record) {
  VESK_CHECK(expect_object(object, record));
  const json* value = member(object, key);
  if (value == nullptr) return std::unexpected(missing(key));
  if (!value->is_string()) return std::unexpected(wrong_type(*value, "a string"));
  return value->get<std::string>();
}

// The cells of one `Row` ({"f": [{"v": ...}, ...]}), each `v` checked present.
ConnResult<json*> row_cells(json& row) {
  VESK_CHECK(expect_object(row, "struct Row"));
  const auto f = row.find("f");
  if (f == row.end()) return std::unexpected(missing("f"));
  if (!f->is_array()) return std::unexpected(wrong_type(*f, "a sequence"));
  for (const json& cell : *f) {
    VESK_CHECK(expect_object(cell, "struct Cell"));
    if (!cell.contains("v")) return std::unexpected(missing("v"));
  }
  return &*f;
}

// The rows of a query reply, every row checked.
ConnResult<json*> reply_rows(json& reply) {
  VESK_CHECK(expect_object(reply, "struct QueryResponse"));
  VESK_TRY(const json* rows, optional_list(reply, "rows"));
  if (rows == nullptr) return nullptr;
  json& list = reply["rows"];
  for (json& row : list) VESK_CHECK(row_cells(row));
  return &list;
}

ConnResult<std::optional<JobReference>> job_reference(const json& reply) {
  const json* ref = member(reply, "jobReference", true);
  if (ref == nullptr) return std::unexpected(missing("jobReference"));
  VESK_CHECK(expect_object(*ref, "struct JobReference"));
  JobReference job;
  VESK_TRY(job.project_id, required_text(*ref, "projectId", "struct JobReference"));
  VESK_TRY(job.job_id, required_text(*ref, "jobId", "struct JobReference"));
  if (const json* location = member(*ref, "location", true)) {
    if (!location->is_string()) return std::unexpected(wrong_type(*location, "a string"));
    job.location = location->get<std::string>();
  }
  return std::optional<JobReference>(std::move(job));
}

// Whether the lists and objects of a JSON text nest deeper than `limit`,
// judged on the bytes alone (brackets inside strings do not count), so a
// hostile reply is refused before any recursive reader sees it.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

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

// --- requests -----------------------------------------------------------

ConnResult<void> refuse_nul(std::string_view text, std::string_view what) {
  VESK_CHECK(fs::refuse_nul(text, what), [](const IoError& e) { return ConnectionError::query(e.display()); });
  return {};
}

std::vector<http::Header> bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

ConnResult<json> send_for_json(const http::Request& request) {
  log::trace(kTarget, "bigquery request", {{"request", http::describe(request.method, request.url)}});
  VESK_TRY(http::Response reply, http::send(request), http_failure);
  log::trace(kTarget, "bigquery reply", {{"status", std::to_string(reply.status)}});
  return parse_reply(reply.body);
}

std::chrono::milliseconds statement_total(const BigQueryConfig& config) {
  if (!config.timeout) return kStatementWithoutTimeout;
  const auto secs = std::min<std::uint64_t>(config.timeout->secs(), 100ULL * 365 * 24 * 3600);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(secs) + kStatementSlack) +
         std::chrono::milliseconds(config.timeout->subsec_nanos() / 1'000'000);
}

// Runs a blocking body; any exception it throws, or the runtime dropping it,
// is "request abandoned".
template <class F>
ConnResult<BigQueryReply> guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(abandoned());
  }
}

std::string job_url(const BigQueryContext& context, const JobReference& job, bool load) {
  std::string url = fmt::format("{}/bigquery/v2/projects/{}/{}/{}", context.endpoint,
                                percent_encode_segment(job.project_id), load ? "jobs" : "queries",
                                percent_encode_segment(job.job_id));
  if (job.location) url += "?location=" + percent_encode_segment(*job.location);
  return url;
}

// One poll of an unfinished job; the error keeps the HTTP status and the
// Retry-After it came with, to judge whether to try again.
struct PollFailure {
  ConnectionError error;
  bool retryable = false;
  std::optional<std::chrono::milliseconds> retry_after{};
};

Result<json, PollFailure> poll_sync(const BigQueryContext& context, const std::string& token,
                                    const JobReference& job, bool load) {
  try {
    http::Request request{.method = http::Method::Get, .url = job_url(context, job, load), .headers = bearer(token),
                          .total_timeout = kPollTotal};
    log::trace(kTarget, "bigquery poll", {{"request", http::describe(request.method, request.url)}});
    auto reply = http::send(request);
    if (!reply) {
      const http::HttpError& e = reply.error();
      PollFailure failure{http_failure(e)};
      failure.retryable = e.kind == http::HttpError::Kind::Status && (e.status == 429 || e.status >= 500);
      if (e.retry_after) {
        char* end = nullptr;
        const long secs = std::strtol(e.retry_after->c_str(), &end, 10);
        if (end != e.retry_after->c_str() && *end == '\0' && secs >= 0)
          failure.retry_after = std::chrono::seconds(std::min(secs, 3600L));
      }
      return std::unexpected(std::move(failure));
    }
    auto body = parse_reply(reply->body);
    if (!body) return std::unexpected(PollFailure{std::move(body).error()});
    return std::move(*body);
  } catch (...) {
    return std::unexpected(PollFailure{abandoned()});
  }
}

ConnectionError did_not_finish(const BigQueryConfig& config) {
  return ConnectionError::query(
      fmt::format("statement did not finish within {}", config.timeout ? config.timeout->text() : ""));
}

// Waits `delay`, cut short by the deadline; past the deadline the time-out error.
asio::awaitable<ConnResult<void>> pause(std::chrono::milliseconds delay, std::optional<Clock::time_point> deadline,
                                        const BigQueryConfig& config) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (deadline) {
    const auto now = Clock::now();
    if (now >= *deadline) co_return std::unexpected(did_not_finish(config));
    timer.expires_after(std::min<Clock::duration>(delay, *deadline - now));
  } else {
    timer.expires_after(delay);
  }
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(abandoned());
  if (deadline && Clock::now() >= *deadline) co_return std::unexpected(did_not_finish(config));
  co_return ConnResult<void>{};
}

// Reads the job of `reply` again until it has finished; the last reply.
asio::awaitable<ConnResult<json>> follow_job(std::shared_ptr<const BigQueryContext> context, std::string token,
                                             json reply, bool load, Clock::time_point started) {
  const BigQueryConfig& config = context->config;
  std::optional<Clock::time_point> deadline;
  if (config.timeout && config.timeout->secs() < 100ULL * 365 * 24 * 3600)
    deadline = started + std::chrono::seconds(config.timeout->secs()) +
               std::chrono::nanoseconds(config.timeout->subsec_nanos());
  auto delay = std::chrono::milliseconds(kFirstPollDelay);
  for (;;) {
    VESK_CO_TRY(std::optional<JobReference> job, load ? unfinished_load_job(reply) : unfinished_query_job(reply));
    if (!job) co_return reply;
    const auto retries_until = Clock::now() + kPollRetryBudget;
    for (;;) {
      VESK_CO_CHECK(co_await pause(delay, deadline, config));
      delay = std::min(delay * 2, std::chrono::milliseconds(kMaxPollDelay));
      auto poll = [context, token, job = *job, load] { return poll_sync(*context, token, job, load); };
      std::optional<Result<json, PollFailure>> polled;
      try {
        if (deadline)
          polled = co_await rt::with_timeout(rt::run_blocking(std::move(poll), rt::OnAbandon::GiveUp),
                                             *deadline - Clock::now());
        else
          polled = co_await rt::run_blocking(std::move(poll), rt::OnAbandon::GiveUp);
      } catch (...) {
        co_return std::unexpected(abandoned());
      }
      if (!polled) co_return std::unexpected(did_not_finish(config));
      if (polled->has_value()) {
        reply = std::move(**polled);
        break;
      }
      PollFailure& failure = polled->error();
      if (!failure.retryable || (!deadline && Clock::now() >= retries_until)) co_return std::unexpected(failure.error);
      log::debug(kTarget, "bigquery poll to be tried again", {{"error", failure.error.display()}});
      if (failure.retry_after) delay = std::max(delay, *failure.retry_after);
    }
  }
}

// Runs a submitting body on the pool, then follows its job.
template <class F>
asio::awaitable<ConnResult<json>> submit_and_follow(std::shared_ptr<const BigQueryContext> context, F body,
                                                    bool load) {
  const auto started = Clock::now();
  ConnResult<BigQueryReply> submitted = std::unexpected(abandoned());
  try {
    submitted = co_await rt::run_blocking([body = std::move(body)]() mutable { return guarded(body); },
                                          rt::OnAbandon::GiveUp);
  } catch (...) {
    co_return std::unexpected(abandoned());
  }
  VESK_CO_TRY(BigQueryReply reply, std::move(submitted));
  co_return co_await follow_job(std::move(context), std::move(reply.token), std::move(reply.body), load, started);
}

}  // namespace

// --- settings -------------------------------------------------------------

ConnResult<BigQueryConfig> BigQueryConfig::from_output(const AdapterConfig& output) {
  if (output.type != "bigquery") return std::unexpected(ConnectionError::unsupported_adapter(output.type));
  BigQueryConfig config;
  VESK_TRY(config.project, require_str(output, "project"));
  VESK_TRY(config.dataset, require_str(output, "dataset"));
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
  const char* value = std::getenv("BIGQUERY_EMULATOR_HOST");
  return bigquery_endpoint(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::optional<std::uint32_t> query_timeout_ms(const std::optional<Duration>& timeout) {
  if (!timeout) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  if (timeout->secs() > kLimit / 1000) return std::nullopt;  // no overflow below
  const std::uint64_t ms = timeout->secs() * 1000 + timeout->subsec_nanos() / 1'000'000;
  if (ms >= kLimit) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

nlohmann::ordered_json build_query_request(const BigQueryConfig& config, std::string sql) {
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

// --- replies ----------------------------------------------------------------

ConnResult<json> parse_reply(std::string_view body) {
  if (body.size() > http::kMaxReplyBytes)
    return std::unexpected(ConnectionError::http("json: reply body larger than 10 MiB"));
  if (nested_deeper_than(body, kMaxBigQueryReplyDepth))
    return std::unexpected(ConnectionError::query("reply nested too deeply: more than 128 levels in a cell"));
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(ConnectionError::http(fmt::format("json: {}", e.what())));
  }
}

ConnResult<json> extract_scalar_from_query_response(json reply) {
  VESK_TRY(json* rows, reply_rows(reply));
  if (rows == nullptr || rows->empty()) return std::unexpected(ConnectionError::query("query returned no rows"));
  json& cells = rows->front()["f"];
  if (cells.empty()) return std::unexpected(ConnectionError::query("query returned no rows"));
  return std::move(cells.front()["v"]);
}

ConnResult<std::vector<json>> extract_rows_from_query_response(json reply) {
  VESK_TRY(json* rows, reply_rows(reply));
  std::vector<std::string> names;
  if (const json* schema = member(reply, "schema", true)) {
    VESK_CHECK(expect_object(*schema, "struct Schema"));
    const json* fields = member(*schema, "fields");
    if (fields == nullptr) return std::unexpected(missing("fields"));
    if (!fields->is_array()) return std::unexpected(wrong_type(*fields, "a sequence"));
    for (const json& field : *fields) {
      VESK_TRY(std::string name, required_text(field, "name", "struct Field"));
      names.push_back(std::move(name));
    }
  }
  std::vector<json> out;
  if (rows == nullptr) return out;
  out.reserve(rows->size());
  for (json& row : *rows) {
    json object = json::object();  // keys held sorted; a later column of one name wins
    json& cells = row["f"];
    const std::size_t n = std::min(names.size(), cells.size());
    for (std::size_t k = 0; k < n; ++k) object[names[k]] = std::move(cells[k]["v"]);
    out.push_back(std::move(object));
  }
  return out;
}

ConnResult<void> check_dml_response(const json& reply) {
  VESK_CHECK(expect_object(reply, "struct DmlResponse"));
  VESK_TRY(const json* errors, optional_list(reply, "errors"));
  if (errors == nullptr || errors->empty()) return {};
  VESK_TRY(std::string message, required_text(errors->front(), "message", "struct DmlError"));
  return std::unexpected(ConnectionError::query(fmt::format("execute_sql error: {}", message)));
}

ConnResult<void> check_load_response(const json& reply) {
  const auto json_error = [](ConnectionError e) {
    e.text = "json: " + e.text;
    return e;
  };
  VESK_CHECK(expect_object(reply, "struct LoadJobResponse"), json_error);
  const json* status = member(reply, "status", true);
  if (status == nullptr) return {};
  VESK_CHECK(expect_object(*status, "struct LoadJobStatus"), json_error);
  const json* error = member(*status, "errorResult", true);
  if (error == nullptr) return {};
  VESK_TRY(std::string message, required_text(*error, "message", "struct LoadJobError"), json_error);
  return std::unexpected(ConnectionError::query(fmt::format("load job failed: {}", message)));
}

ConnResult<std::optional<JobReference>> unfinished_query_job(const json& reply) {
  VESK_CHECK(expect_object(reply, "struct QueryResponse"));
  const json* complete = member(reply, "jobComplete", true);
  if (complete == nullptr) return std::nullopt;
  if (!complete->is_boolean()) return std::unexpected(wrong_type(*complete, "a boolean"));
  if (complete->get<bool>()) return std::nullopt;
  return job_reference(reply);
}

ConnResult<std::optional<JobReference>> unfinished_load_job(const json& reply) {
  VESK_CHECK(expect_object(reply, "struct LoadJobResponse"));
  const json* status = member(reply, "status", true);
  if (status == nullptr) return std::nullopt;
  VESK_CHECK(expect_object(*status, "struct LoadJobStatus"));
  const json* state = member(*status, "state", true);
  if (state == nullptr) return std::nullopt;
  if (!state->is_string()) return std::unexpected(wrong_type(*state, "a string"));
  if (state->get<std::string>() == "DONE") return std::nullopt;
  return job_reference(reply);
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
      std::string_view type = "STRING";
      switch (column.type) {
        case ColumnType::Text: type = "STRING"; break;
        case ColumnType::Integer: type = "INTEGER"; break;
        case ColumnType::Timestamp: type = "TIMESTAMP"; break;
        case ColumnType::Date: type = "DATE"; break;
      }
      fields.push_back({{"mode", "NULLABLE"}, {"name", column.name}, {"type", type}});
    }
    load["schema"] = {{"fields", std::move(fields)}};
  }
  load["destinationTable"] = {{"datasetId", dataset}, {"projectId", project}, {"tableId", table}};
  load["sourceFormat"] = "NEWLINE_DELIMITED_JSON";
  load["writeDisposition"] = "WRITE_TRUNCATE";
  json configuration = {{"configuration", {{"load", std::move(load)}}}};
  return dump_json(configuration, JsonLayout::Compact);
}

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

// --- blocking bodies ------------------------------------------------------

ConnResult<BigQueryReply> query_sync(const BigQueryContext& context, const std::string& sql) {
  VESK_TRY(std::string token, context.token());
  const BigQueryConfig& config = context.config;
  VESK_CHECK(refuse_nul(config.job_project(), "project"));
  http::Request request{.method = http::Method::Post,
                        .url = fmt::format("{}/bigquery/v2/projects/{}/queries", context.endpoint,
                                           percent_encode_segment(config.job_project())),
                        .headers = bearer(token),
                        .body = dump_json(build_query_request(config, sql), JsonLayout::Compact),
                        .content_type = "application/json; charset=utf-8",
                        .total_timeout = statement_total(config)};
  VESK_TRY(json body, send_for_json(request));
  return BigQueryReply{std::move(token), std::move(body)};
}

ConnResult<BigQueryReply> load_jsonl_sync(const BigQueryContext& context, const std::string& dataset,
                                          const std::string& table, const std::filesystem::path& path,
                                          const std::vector<LoadColumn>& columns) {
  VESK_TRY(std::string token, context.token());
  VESK_TRY(std::string bytes, fs::read_file(path), [](const IoError& e) {
    return ConnectionError::query(fmt::format("cannot read JSONL file: {}", e.display()));
  });
  const BigQueryConfig& config = context.config;
  VESK_CHECK(refuse_nul(config.job_project(), "project"));
  const auto since_epoch = now_utc().time_since_epoch().count();
  const std::string boundary = multipart_boundary(since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0);
  http::Request request{
      .method = http::Method::Post,
      .url = fmt::format("{}/upload/bigquery/v2/projects/{}/jobs?uploadType=multipart", context.endpoint,
                         percent_encode_segment(config.job_project())),
      .headers = bearer(token),
      .body = multipart_body(boundary, load_job_configuration(config.project, dataset, table, columns), bytes),
      .content_type = "multipart/related; boundary=" + boundary,
      .total_timeout = std::nullopt};
  bytes.clear();
  log::trace(kTarget, "bigquery request", {{"request", http::describe(request.method, request.url)}});
  VESK_TRY(http::Response reply, http::send(request), http_failure);
  VESK_TRY(json body, parse_reply(reply.body));
  return BigQueryReply{std::move(token), std::move(body)};
}

// --- the connection -------------------------------------------------------

ConnResult<std::unique_ptr<BigQueryConnection>> BigQueryConnection::from_resolved(
    std::string project, std::string dataset, std::optional<std::string> execution_project,
    std::optional<std::string> method, std::optional<std::string> keyfile, Duration timeout,
    std::optional<subprocess::EnvMap> identity_env) {
  const std::string how = method.value_or("oauth");
  if (how == "oauth") {
    keyfile.reset();
  } else if (how == "service-account") {
    if (!keyfile) return std::unexpected(ConnectionError::missing_field("keyfile"));
  } else {
    return std::unexpected(ConnectionError::unsupported_adapter(fmt::format("bigquery auth method '{}'", how)));
  }
  BigQueryConfig config{std::move(project), std::move(dataset), std::move(keyfile), std::move(execution_project),
                        std::move(timeout)};
  return std::make_unique<BigQueryConnection>(std::move(config), std::move(identity_env));
}

std::unique_ptr<BigQueryConnection> BigQueryConnection::create(BigQueryConfig config) {
  return std::make_unique<BigQueryConnection>(std::move(config), std::nullopt);
}

BigQueryConnection::BigQueryConnection(BigQueryConfig config, std::optional<subprocess::EnvMap> identity_env)
    : context_(std::make_shared<BigQueryContext>()) {
  context_->config = std::move(config);
  context_->identity_env = std::move(identity_env);
  context_->endpoint = bigquery_endpoint();
  context_->token = [source = BigQueryCredentialSource{context_->config.keyfile, context_->identity_env}] {
    return bigquery_access_token(source);
  };
}

void BigQueryConnection::set_endpoint(std::string endpoint) {
  auto next = std::make_shared<BigQueryContext>(*context_);
  next->endpoint = std::move(endpoint);
  context_ = std::move(next);
}

void BigQueryConnection::set_token_source(BigQueryTokenSource token) {
  auto next = std::make_shared<BigQueryContext>(*context_);
  next->token = std::move(token);
  context_ = std::move(next);
}

ConnResult<std::string> BigQueryConnection::access_token() const { return context_->token(); }

asio::awaitable<ConnResult<json>> BigQueryConnection::run_query(std::string sql) {
  std::shared_ptr<const BigQueryContext> context = context_;
  co_return co_await submit_and_follow(
      context, [context, sql = std::move(sql)] { return query_sync(*context, sql); }, false);
}

asio::awaitable<ConnResult<json>> BigQueryConnection::query_scalar(std::string sql) {
  VESK_CO_TRY(json reply, co_await run_query(std::move(sql)));
  co_return extract_scalar_from_query_response(std::move(reply));
}

asio::awaitable<ConnResult<std::vector<json>>> BigQueryConnection::query_rows(std::string sql) {
  VESK_CO_TRY(json reply, co_await run_query(std::move(sql)));
  co_return extract_rows_from_query_response(std::move(reply));
}

asio::awaitable<ConnResult<void>> BigQueryConnection::execute_sql(std::string sql) {
  VESK_CO_TRY(json reply, co_await run_query(std::move(sql)));
  co_return check_dml_response(reply);
}

asio::awaitable<ConnResult<void>> BigQueryConnection::load_jsonl(std::string dataset, std::string table,
                                                                 std::filesystem::path path,
                                                                 std::vector<LoadColumn> columns) {
  std::shared_ptr<const BigQueryContext> context = context_;
  VESK_CO_TRY(json reply,
              co_await submit_and_follow(
                  context,
                  [context, dataset = std::move(dataset), table = std::move(table), path = std::move(path),
                   columns = std::move(columns)] { return load_jsonl_sync(*context, dataset, table, path, columns); },
                  true));
  co_return check_load_response(reply);
}

ConnResult<std::string> BigQueryConnection::freshness_sql(std::string table, std::optional<std::string> column) const {
  return bigquery_freshness_sql(context_->config.dataset, table, column);
}

}  // namespace vesk::runtime::kind::connection
