/*
 * Runs BigQuery queries and JSON-lines loads as blocking HTTP bodies on the pool, then follows any
 * unfinished job from a coroutine. A public operation copies the shared context. submit_and_follow
 * then sends the submitting body once through rt::run_request, under the condition clock and a
 * statement clock. follow_job then loops: it asks unfinished_query_job or unfinished_load_job
 * whether a job reference remains, waits on an asio timer and polls with poll_sync. It stops when
 * the job ends, the statement clock runs out or a poll fails for good. The token fetched for the
 * submission is reused by every poll of that operation, and the setters replace the context rather
 * than change it.
 */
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
#include "support/out_of_memory.hpp"
#include "support/request_turns.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Log target of every trace and debug line written here.
constexpr std::string_view kTarget = "vesk_core::runtime::kind::connection::bigquery";

// Statements may run for the connection's time-out; the exchange gets a minute more.
constexpr auto kStatementSlack = std::chrono::seconds(60);
// Whole-exchange limit of a statement request when the connection has no time-out.
constexpr auto kStatementWithoutTimeout = std::chrono::minutes(10);
// Whole-exchange limit of each single poll request, apart from the statement's own time-out.
constexpr auto kPollTotal = std::chrono::seconds(60);
// Without a time-out, one poll's retries of 429/5xx stop after this long.
constexpr auto kPollRetryBudget = std::chrono::seconds(60);

// A reply past 10 MiB is one the JSON reader refuses: "json: {}".
ConnectionError http_failure(const http::HttpError& error) {
  // Only the TooLarge kind gains the prefix; every other HTTP error keeps its own display text.
  if (error.kind == http::HttpError::Kind::TooLarge) return ConnectionError::http("json: " + error.display());
  return ConnectionError::http(error.display());
}

// One shared error for a thrown exception, a cancelled wait or a dropped request; the text is the
// same in each case.
ConnectionError abandoned() { return ConnectionError::http("request abandoned"); }

// --- requests -----------------------------------------------------------

ConnResult<void> refuse_nul(std::string_view text, std::string_view what) {
  // A NUL in the project is refused as a Query error before any URL or request is built from it.
  VESK_CHECK(fs::refuse_nul(text, what), [](const IoError& e) { return ConnectionError::query(e.display()); });
  return {};
}

// The token goes only into this header; the trace lines in send_for_json log the method, URL and
// status, not the headers.
std::vector<http::Header> bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Sends one request and parses its body; transport and status failures map through http_failure,
// body failures keep parse_reply's errors.
ConnResult<json> send_for_json(const http::Request& request) {
  log::trace(kTarget, "bigquery request", {{"request", http::describe(request.method, request.url)}});
  VESK_TRY(http::Response reply, http::send(request), http_failure);
  log::trace(kTarget, "bigquery reply", {{"status", std::to_string(reply.status)}});
  return parse_reply(reply.body);
}

// Whole-exchange limit of a submission: the time-out's whole seconds plus kStatementSlack plus its
// sub-second part in milliseconds. For example, a 30.25 s time-out gives 30 s + 60 s + 250 ms = 90
// 250 ms.
std::chrono::milliseconds statement_total(const BigQueryConfig& config) {
  if (!config.timeout) return kStatementWithoutTimeout;
  // Capping the seconds keeps the conversion to milliseconds within range however large the
  // configured time-out is.
  const auto secs = std::min<std::uint64_t>(config.timeout->secs(), 100ULL * 365 * 24 * 3600);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(secs) + kStatementSlack) +
         std::chrono::milliseconds(config.timeout->subsec_nanos() / 1'000'000);
}

// Runs a blocking body; any exception it throws, or the runtime dropping it,
// is "request abandoned".
template <class F>
ConnResult<BigQueryReply> guarded(F&& body) {
  // A throw inside the pool task comes back as a value instead of escaping the request.
  try {
    return body();
  } catch (...) {
    // pass_out_of_memory sees the exception first; whatever it leaves ends as the abandoned error.
    pass_out_of_memory();
    return std::unexpected(abandoned());
  }
}

// Poll URL of a job: the "jobs" collection for a load, "queries" for a query. For example, project
// p, job j and location EU for a query give
// {endpoint}/bigquery/v2/projects/p/queries/j?location=EU.
std::string job_url(const BigQueryContext& context, const JobReference& job, bool load) {
  std::string url = fmt::format("{}/bigquery/v2/projects/{}/{}/{}", context.endpoint,
                                percent_encode_segment(job.project_id), load ? "jobs" : "queries",
                                percent_encode_segment(job.job_id));
  // The location query parameter is added only when the reply's job reference carried one.
  if (job.location) url += "?location=" + percent_encode_segment(*job.location);
  return url;
}

// One poll of an unfinished job; the error keeps the HTTP status and the
// Retry-After it came with, to judge whether to try again.
struct PollFailure {
  ConnectionError error;
  // True only for an HTTP status of 429 or 500 and above; transport, body and parse failures stay
  // false.
  bool retryable = false;
  // Set only from a Retry-After that is a plain count of seconds, capped at one hour.
  std::optional<std::chrono::milliseconds> retry_after{};
};

// Blocking body of one poll, run on the pool; it does not throw, since any exception becomes an
// abandoned, non-retryable failure.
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
        // Retry-After must parse fully as a decimal number: "120" gives 120 s and "99999" is
        // capped to 3600 s. Values such as "12s", "" or "-1" leave retry_after unset.
        const long secs = std::strtol(e.retry_after->c_str(), &end, 10);
        if (end != e.retry_after->c_str() && *end == '\0' && secs >= 0)
          failure.retry_after = std::chrono::seconds(std::min(secs, 3600L));
      }
      return std::unexpected(std::move(failure));
    }
    auto body = parse_reply(reply->body);
    // A reply that arrives but fails to parse is not retried.
    if (!body) return std::unexpected(PollFailure{std::move(body).error()});
    return std::move(*body);
  } catch (...) {
    pass_out_of_memory();
    return std::unexpected(PollFailure{abandoned()});
  }
}

// The Query error for any expiry of the statement clock, used by pause and when the run time-out
// ends a poll's wait.
ConnectionError did_not_finish(const BigQueryConfig& config) {
  return ConnectionError::query(
      fmt::format("statement did not finish within {}", config.timeout ? config.timeout->text() : ""));
}

// Waits `delay`, cut short by the statement's clock; once it has run out the
// time-out error.
asio::awaitable<ConnResult<void>> pause(std::chrono::milliseconds delay, const rt::RunClock* statement,
                                        const BigQueryConfig& config) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (statement) {
    const auto left = statement->remaining();
    // A clock already run out fails at once, without arming the timer.
    if (left <= Clock::duration::zero()) co_return std::unexpected(did_not_finish(config));
    // The wait is clipped to what the statement has left, so a 5 s delay with 2 s left wakes after
    // 2 s.
    timer.expires_after(std::min<Clock::duration>(delay, left));
  } else {
    timer.expires_after(delay);
  }
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Any error from the wait, such as the timer being cancelled when the operation is dropped, ends
  // the operation as abandoned.
  if (ec) co_return std::unexpected(abandoned());
  // Checked again after waking, so a clipped wait turns into the time-out error instead of one
  // more poll.
  if (statement && statement->remaining() <= Clock::duration::zero()) co_return std::unexpected(did_not_finish(config));
  co_return ConnResult<void>{};
}

// The clock of a statement's time-out (the connection's `timeout`), counted
// from the submission's send; none without a time-out.
std::shared_ptr<rt::RunClock> statement_clock(const BigQueryConfig& config) {
  // There is no clock without a time-out, or for one of at least 100 × 365 days. The submission is
  // then bounded only by statement_total, and polling goes on until the job ends.
  if (!config.timeout || config.timeout->secs() >= 100ULL * 365 * 24 * 3600) return nullptr;
  // Shared, so the submission and every poll of one operation count down a single time-out.
  return std::make_shared<rt::RunClock>(std::string(), config.timeout->to_nanoseconds());
}

// Reads the job of `reply` again until it has finished; the last reply. Each
// poll waits for its turn as the submission did, with both clocks still.
asio::awaitable<ConnResult<json>> follow_job(std::shared_ptr<const BigQueryContext> context, std::string token,
                                             json reply, bool load, std::shared_ptr<rt::RunClock> clock,
                                             std::shared_ptr<rt::RunClock> statement) {
  const BigQueryConfig& config = context->config;
  // The delay carries across polls and jobs of one operation: the waits go 500, 1000, 2000, 4000
  // and then 5000 ms each.
  auto delay = std::chrono::milliseconds(kFirstPollDelay);
  for (;;) {
    // Each reply, starting with the submission's, decides whether a job is still running; a
    // malformed reply ends the operation with its error.
    VESK_CO_TRY(std::optional<JobReference> job, load ? unfinished_load_job(reply) : unfinished_query_job(reply));
    if (!job) co_return reply;
    // The retry budget restarts with every reply that still names an unfinished job, and it limits
    // retries only when there is no statement clock.
    const auto retries_until = Clock::now() + kPollRetryBudget;
    for (;;) {
      // The wait comes before each poll, so the first poll is sent 500 ms after the submission's
      // reply.
      VESK_CO_CHECK(co_await pause(delay, statement.get(), config));
      delay = std::min(delay * 2, std::chrono::milliseconds(kMaxPollDelay));
      // The pool body captures its own copies of the context pointer, token and job reference
      // instead of referring to this coroutine's locals.
      auto poll = [context, token, job = *job, load] { return poll_sync(*context, token, job, load); };
      std::optional<Result<json, PollFailure>> polled;
      try {
        // With a statement clock, with_run_timeout bounds the turn-wait and request together and
        // leaves polled empty once the clock runs out. The condition clock is passed in both
        // branches.
        if (statement)
          polled = co_await rt::with_run_timeout(rt::run_request(std::move(poll), {clock, statement}), statement);
        else
          polled = co_await rt::run_request(std::move(poll), {clock});
      } catch (...) {
        pass_out_of_memory();
        co_return std::unexpected(abandoned());
      }
      // An empty result means the statement clock ended the wait.
      if (!polled) co_return std::unexpected(did_not_finish(config));
      if (polled->has_value()) {
        // A successful poll replaces the reply and leaves the inner loop, so the outer loop checks
        // whether the job is now finished.
        reply = std::move(**polled);
        break;
      }
      PollFailure& failure = polled->error();
      // Non-retryable failures end at once. Retryable ones stop after kPollRetryBudget when there
      // is no statement clock, and with one they go on until pause reports the time-out.
      if (!failure.retryable || (!statement && Clock::now() >= retries_until)) co_return std::unexpected(failure.error);
      log::debug(kTarget, "bigquery poll to be tried again", {{"error", failure.error.display()}});
      // Retry-After only lengthens the next wait. For example, 120 s makes the next pause 120 s,
      // clipped by the statement clock, after which doubling brings it back to the 5 s ceiling.
      if (failure.retry_after) delay = std::max(delay, *failure.retry_after);
    }
  }
}

// Runs a submitting body in its turn, then follows its job. The statement's
// time-out counts from the send; `clock` (a condition's) stands still while
// the requests wait for their turns.
template <class F>
asio::awaitable<ConnResult<json>> submit_and_follow(std::shared_ptr<const BigQueryContext> context, F body, bool load,
                                                    std::shared_ptr<rt::RunClock> clock) {
  // Created before the submission, so one clock bounds the send and every later poll.
  auto statement = statement_clock(context->config);
  // Starts as the abandoned error so the result holds a value even if run_request throws.
  ConnResult<BigQueryReply> submitted = std::unexpected(abandoned());
  try {
    // The submitting POST is sent once; no path here sends it again.
    submitted = co_await rt::run_request([body = std::move(body)]() mutable { return guarded(body); },
                                         {clock, statement});
  } catch (...) {
    pass_out_of_memory();
    co_return std::unexpected(abandoned());
  }
  // A failed submission, including a failed token request inside it, ends the operation before any
  // poll.
  VESK_CO_TRY(BigQueryReply reply, std::move(submitted));
  // The token that authorised the submission is handed on to every poll.
  co_return co_await follow_job(std::move(context), std::move(reply.token), std::move(reply.body), load,
                                std::move(clock), std::move(statement));
}

}  // namespace

// --- blocking bodies ------------------------------------------------------

ConnResult<BigQueryReply> query_sync(const BigQueryContext& context, const std::string& sql) {
  // The token is fetched first, inside the pool body, so a credential failure stops the operation
  // before any BigQuery request.
  VESK_TRY(std::string token, context.token());
  const BigQueryConfig& config = context.config;
  VESK_CHECK(refuse_nul(config.job_project(), "project"));
  // jobs.query request whose exchange may last the statement time-out plus the slack; the SQL
  // travels only inside the compact JSON body.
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
  // The whole file is read into memory before the upload is built; a read failure becomes a Query
  // error carrying the file error's text.
  VESK_TRY(std::string bytes, fs::read_file(path), [](const IoError& e) {
    return ConnectionError::query(fmt::format("cannot read JSONL file: {}", e.display()));
  });
  const BigQueryConfig& config = context.config;
  VESK_CHECK(refuse_nul(config.job_project(), "project"));
  // A negative time since the epoch is clamped to 0 before it seeds the multipart boundary.
  const auto since_epoch = now_utc().time_since_epoch().count();
  const std::string boundary = multipart_boundary(since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0);
  // The URL names job_project() while the load configuration is given config.project. Uploads get
  // no whole-exchange limit.
  http::Request request{
      .method = http::Method::Post,
      .url = fmt::format("{}/upload/bigquery/v2/projects/{}/jobs?uploadType=multipart", context.endpoint,
                         percent_encode_segment(config.job_project())),
      .headers = bearer(token),
      .body = multipart_body(boundary, load_job_configuration(config.project, dataset, table, columns), bytes),
      .content_type = "multipart/related; boundary=" + boundary,
      .total_timeout = std::nullopt};
  // The file copy is emptied once the multipart body holds its bytes.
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
    // Without a key file, tokens come from the identity's credentials file or the default ADC
    // file.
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

// The token source captures copies of the key file and identity environment taken here, and reads
// the credentials again on every call.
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
  // Copy-then-swap: operations already running hold their own pointer to the old context and keep
  // its endpoint; only later operations see the new one.
  auto next = std::make_shared<BigQueryContext>(*context_);
  next->endpoint = std::move(endpoint);
  context_ = std::move(next);
}

// The same copy-then-swap as set_endpoint, applied to the token source.
void BigQueryConnection::set_token_source(BigQueryTokenSource token) {
  auto next = std::make_shared<BigQueryContext>(*context_);
  next->token = std::move(token);
  context_ = std::move(next);
}

// Blocking: it runs the token source on the calling thread.
ConnResult<std::string> BigQueryConnection::access_token() const { return context_->token(); }

asio::awaitable<ConnResult<json>> BigQueryConnection::run_query(std::string sql, std::shared_ptr<rt::RunClock> clock) {
  // Copied once, so the submission and all polls use one endpoint and token source even if a
  // setter runs meanwhile.
  std::shared_ptr<const BigQueryContext> context = context_;
  co_return co_await submit_and_follow(
      context, [context, sql = std::move(sql)] { return query_sync(*context, sql); }, false, std::move(clock));
}

asio::awaitable<ConnResult<json>> BigQueryConnection::query_scalar(std::string sql) {
  // No condition clock is passed, so only the statement time-out applies.
  return query_scalar_timed(std::move(sql), nullptr);
}

asio::awaitable<ConnResult<json>> BigQueryConnection::query_scalar_timed(std::string sql,
                                                                         std::shared_ptr<rt::RunClock> clock) {
  VESK_CO_TRY(json reply, co_await run_query(std::move(sql), std::move(clock)));
  // The reply is already finished here; only the first cell of the first row is returned.
  co_return extract_scalar_from_query_response(std::move(reply));
}

asio::awaitable<ConnResult<std::vector<json>>> BigQueryConnection::query_rows(std::string sql) {
  VESK_CO_TRY(json reply, co_await run_query(std::move(sql)));
  co_return extract_rows_from_query_response(std::move(reply));
}

asio::awaitable<ConnResult<void>> BigQueryConnection::execute_sql(std::string sql) {
  VESK_CO_TRY(json reply, co_await run_query(std::move(sql)));
  // Only the final reply's errors list is checked, after the job has been followed to its end.
  co_return check_dml_response(reply);
}

asio::awaitable<ConnResult<void>> BigQueryConnection::load_jsonl(std::string dataset, std::string table,
                                                                 std::filesystem::path path,
                                                                 std::vector<LoadColumn> columns) {
  std::shared_ptr<const BigQueryContext> context = context_;
  // load is true, so unfinished load jobs are followed through the "jobs" URL; no condition clock
  // is passed.
  VESK_CO_TRY(json reply,
              co_await submit_and_follow(
                  context,
                  [context, dataset = std::move(dataset), table = std::move(table), path = std::move(path),
                   columns = std::move(columns)] { return load_jsonl_sync(*context, dataset, table, path, columns); },
                  true, nullptr));
  // Reports the finished job's errorResult, if it has one.
  co_return check_load_response(reply);
}

ConnResult<std::string> BigQueryConnection::freshness_sql(std::string table, std::optional<std::string> column) const {
  // Uses the connection's configured dataset; the table and column pass through unchanged.
  return bigquery_freshness_sql(context_->config.dataset, table, column);
}

}  // namespace vesk::runtime::kind::connection
