#include "runtime/kind/connection/snowflake.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/out_of_memory.hpp"
#include "support/request_turns.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "vesk_core::runtime::kind::connection::snowflake";
constexpr std::string_view kStatementsPath = "/api/v2/statements";

constexpr auto kFirstPollWait = 500ms;
constexpr auto kLongestPollWait = 5s;
constexpr auto kPollTotal = 60s;
constexpr auto kStatementSlack = 60s;
constexpr auto kStatementTotalWithoutTimeout = 10min;
// Without a time-out, how many polls in a row may fail with 429 or 5xx before
// the last failure is reported.
constexpr int kFailedPollsWithoutTimeout = 20;
// The longest Retry-After honoured; a longer one waits this long.
constexpr auto kLongestRetryAfter = 5min;

// ---- settings in texts that become a URL -------------------------------------------

bool host_label_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

// An account goes into the host name as written: only letters, digits, "-",
// "_" and "." may, or the request would go to another host.
ConnResult<void> check_account(std::string_view account) {
  if (account.empty() || !std::ranges::all_of(account, host_label_byte))
    return std::unexpected(ConnectionError::http("the account is not a valid host name label"));
  return {};
}

// A statement handle goes into a URL path.
ConnResult<std::string> checked_handle(const std::optional<std::string>& handle) {
  if (!handle || handle->empty() || handle->size() > 256 ||
      !std::ranges::all_of(*handle, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
    return std::unexpected(
        ConnectionError::query("failed to parse Snowflake response: a running statement without a valid handle"));
  return *handle;
}

// ---- requests ------------------------------------------------------------------------

std::chrono::milliseconds statement_total(const SnowflakeConfig& config) {
  if (!config.timeout) return kStatementTotalWithoutTimeout;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout->to_nanoseconds());
  constexpr auto kLongest = std::chrono::milliseconds(LONG_MAX / 2);
  return limit >= kLongest - kStatementSlack ? kLongest : limit + kStatementSlack;
}

std::vector<http::Header> auth_headers(std::string token) {
  return {{"Authorization", "Bearer " + std::move(token)},
          {"Accept", "application/json"},
          {"X-Snowflake-Authorization-Token-Type", "KEYPAIR_JWT"}};
}

ConnResult<StatementResponse> read_reply(const http::Response& reply) {
  VESK_TRY(StatementResponse read, read_statement_response(reply.body));
  read.running = reply.status == 202;
  return read;
}

// A reply past 10 MiB is one the reply reader refuses; any other failure is
// the HTTP client's.
ConnectionError transfer_failure(const http::HttpError& error) {
  if (error.kind == http::HttpError::Kind::TooLarge)
    return ConnectionError::query(fmt::format("failed to parse Snowflake response: {}", error.display()));
  return ConnectionError::http(error.display());
}

std::optional<std::chrono::seconds> retry_after(const http::HttpError& error) {
  const auto value = error.header("retry-after");
  if (!value) return std::nullopt;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), secs);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return std::chrono::seconds(std::min<std::uint64_t>(secs, kLongestRetryAfter.count()));
}

// A request sent in its turn (see rt::run_request), with `clocks` still while
// it waits; a body that ends without a result (it threw) is "request
// abandoned". The cancellation of an abandoned caller's wait passes through
// as the exception it is, and the request it was waiting for is given up
// with it (never sent, when it was still waiting for its turn).
template <class T, class F>
asio::awaitable<ConnResult<T>> in_turn(F f, std::vector<std::shared_ptr<rt::RunClock>> clocks) {
  std::optional<ConnResult<T>> out;
  try {
    out.emplace(co_await rt::run_request(std::move(f), std::move(clocks)));
  } catch (const boost::system::system_error&) {
    throw;  // the wait was cancelled: the caller is gone
  } catch (...) {
    pass_out_of_memory();
  }
  if (!out) co_return std::unexpected(ConnectionError::http("request abandoned"));
  co_return std::move(*out);
}

}  // namespace

// ---- the connection ------------------------------------------------------------------

SnowflakeConnection::SnowflakeConnection(SnowflakeConfig config)
    : SnowflakeConnection(config, snowflake_base_url(config.account)) {}

SnowflakeConnection::SnowflakeConnection(SnowflakeConfig config, std::string base_url)
    : settings_(std::make_shared<const Settings>(Settings{std::move(config), std::move(base_url)})) {}

ConnResult<StatementResponse> SnowflakeConnection::submit(const Settings& settings, std::string_view sql) {
  try {
    const SnowflakeConfig& config = settings.config;
    VESK_CHECK(check_account(config.account));
    VESK_TRY(std::string token, snowflake_jwt(config, now_utc()));
    http::Request request{.method = http::Method::Post,
                          .url = settings.base_url + std::string(kStatementsPath),
                          .headers = auth_headers(std::move(token)),
                          .body = StatementRequest::make(config, std::string(sql)).to_json(),
                          .content_type = "application/json",
                          .total_timeout = statement_total(config)};
    log::trace(kTarget, "submitting statement", {{"request", http::describe(request.method, request.url)}});
    VESK_TRY(http::Response reply, http::send(request), transfer_failure);
    return read_reply(reply);
  } catch (...) {
    // Worker threads end every request with a result; an allocation that
    // failed goes on to the waiting coroutine as it is.
    pass_out_of_memory();
    return std::unexpected(ConnectionError::http("request abandoned"));
  }
}

ConnResult<SnowflakeConnection::PollOutcome> SnowflakeConnection::poll(const Settings& settings,
                                                                       std::string_view handle) {
  try {
    const SnowflakeConfig& config = settings.config;
    VESK_CHECK(check_account(config.account));
    VESK_TRY(std::string token, snowflake_jwt(config, now_utc()));
    http::Request request{.method = http::Method::Get,
                          .url = fmt::format("{}{}/{}", settings.base_url, kStatementsPath, handle),
                          .headers = auth_headers(std::move(token)),
                          .total_timeout = kPollTotal};
    log::trace(kTarget, "polling statement", {{"request", http::describe(request.method, request.url)}});
    auto sent = http::send(request);
    if (!sent) {
      const http::HttpError& e = sent.error();
      if (e.kind == http::HttpError::Kind::Status && (e.status == 429 || (e.status >= 500 && e.status <= 599)))
        return TryAgain{retry_after(e), ConnectionError::http(e.display())};
      return std::unexpected(transfer_failure(e));
    }
    VESK_TRY(StatementResponse reply, read_reply(*sent));
    if (reply.running) return StillRunning{};
    return reply;
  } catch (...) {
    // Worker threads end every request with a result; an allocation that
    // failed goes on to the waiting coroutine as it is.
    pass_out_of_memory();
    return std::unexpected(ConnectionError::http("request abandoned"));
  }
}

ConnResult<StatementResponse> SnowflakeConnection::execute_statement_sync(std::string_view sql) const {
  return submit(*settings_, sql);
}

ConnResult<SnowflakeConnection::PollOutcome> SnowflakeConnection::poll_statement_sync(std::string_view handle) const {
  return poll(*settings_, handle);
}

asio::awaitable<ConnResult<StatementResponse>> SnowflakeConnection::run_statement(
    std::string sql, std::shared_ptr<rt::RunClock> clock) const {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<const Settings> settings = settings_;
  const std::optional<Duration>& timeout = settings->config.timeout;
  // The statement's time-out counts from the submission's send; its waits
  // for a turn, the submission's and the polls', stand it still.
  const auto statement =
      timeout ? std::make_shared<rt::RunClock>(std::string(), timeout->to_nanoseconds()) : nullptr;
  VESK_CO_TRY(StatementResponse first,
              co_await in_turn<StatementResponse>([settings, sql = std::move(sql)] { return submit(*settings, sql); },
                                                  {clock, statement}));
  if (!first.running) co_return first;
  VESK_CO_TRY(std::string handle, checked_handle(first.statement_handle));

  const auto timed_out = [&] {
    return ConnectionError::query(fmt::format("statement did not finish within {}", timeout->text()));
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::duration wait = kFirstPollWait;
  int failed_polls = 0;
  for (;;) {
    if (statement) {
      const auto left = statement->remaining();
      if (left <= Clock::duration::zero()) co_return std::unexpected(timed_out());
      wait = std::min<Clock::duration>(wait, left);
    }
    // A cancelled wait throws: the caller has abandoned the statement.
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    VESK_CO_TRY(PollOutcome outcome,
                co_await in_turn<PollOutcome>([settings, handle] { return poll(*settings, handle); }, {clock, statement}));
    if (auto* done = std::get_if<StatementResponse>(&outcome)) co_return std::move(*done);
    Clock::duration next = std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait) * 2,
                                                     kLongestPollWait);
    next = std::max<Clock::duration>(next, kFirstPollWait);
    if (auto* again = std::get_if<TryAgain>(&outcome)) {
      if (!statement && ++failed_polls >= kFailedPollsWithoutTimeout) co_return std::unexpected(again->error);
      log::trace(kTarget, "statement poll answered with an error; trying again", {{"error", again->error.display()}});
      if (again->retry_after) next = std::max<Clock::duration>(next, *again->retry_after);
    } else {
      failed_polls = 0;
    }
    if (statement && statement->remaining() <= Clock::duration::zero()) co_return std::unexpected(timed_out());
    wait = next;
  }
}

asio::awaitable<ConnResult<Json>> SnowflakeConnection::query_scalar(std::string sql) {
  return query_scalar_timed(std::move(sql), nullptr);
}

asio::awaitable<ConnResult<Json>> SnowflakeConnection::query_scalar_timed(std::string sql,
                                                                          std::shared_ptr<rt::RunClock> clock) {
  VESK_CO_TRY(StatementResponse reply, co_await run_statement(std::move(sql), std::move(clock)));
  co_return first_cell(reply);
}

ConnResult<std::string> SnowflakeConnection::freshness_sql(std::string table, std::optional<std::string> column) const {
  return snowflake_freshness_sql(config().database, config().schema, table, column);
}

asio::awaitable<ConnResult<void>> SnowflakeConnection::execute_sql(std::string sql) {
  VESK_CO_TRY(StatementResponse reply, co_await run_statement(std::move(sql)));
  co_return check_statement_code(reply);
}

// The rows go into one VARIANT column, whatever their declared columns.
asio::awaitable<ConnResult<void>> SnowflakeConnection::load_jsonl(std::string dataset, std::string table,
                                                                  std::filesystem::path path,
                                                                  std::vector<LoadColumn>) {
  const std::string schema = dataset.empty() ? config().schema : std::move(dataset);
  std::optional<ConnResult<std::vector<std::string>>> read;
  try {
    read.emplace(co_await rt::run_blocking(
        [path = std::move(path), schema, table = std::move(table)]() -> ConnResult<std::vector<std::string>> {
          VESK_TRY(std::string text, fs::read_file(path), [](const IoError& e) {
            return ConnectionError::query(fmt::format("cannot read JSONL file: {}", e.display()));
          });
          return snowflake_load_statements(schema, table, text);
        }));
  } catch (const boost::system::system_error&) {
    throw;  // the wait was cancelled: the caller is gone
  } catch (...) {
    read.emplace(std::unexpected(ConnectionError::http("request abandoned")));
  }
  VESK_CO_TRY(std::vector<std::string> statements, std::move(*read));
  for (std::string& statement : statements) VESK_CO_CHECK(co_await run_statement(std::move(statement)));
  co_return ConnResult<void>{};
}

}  // namespace vesk::runtime::kind::connection
