#include "runtime/kind/connection/snowflake.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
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
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "vesk_core::runtime::kind::connection::snowflake";
constexpr std::string_view kStatementsPath = "/api/v2/statements";
constexpr std::string_view kSuccessCode = "090001";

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
constexpr std::size_t kMaxCellDepth = 128;

// ---- reading the reply ---------------------------------------------------------

ReadResult<Json> read_cell(const Value& v, std::size_t depth) {
  // Every node counts against the reading's budget.
  if (v.context().budget == 0) return std::unexpected(v.error("the reply repeats its values too often to be read"));
  --v.context().budget;
  const NodeRef node = v.node();
  if (node.is_null()) return Json(nullptr);
  if (node.is_scalar()) {
    const Scalar s = v.scalar();
    switch (s.type) {
      case Scalar::Type::Null: return Json(nullptr);
      case Scalar::Type::Bool: return Json(s.boolean);
      case Scalar::Type::Int:
        if (!s.negative) return Json(static_cast<Json::number_unsigned_t>(s.magnitude));
        return Json(static_cast<Json::number_integer_t>(-static_cast<std::int64_t>(s.magnitude - 1) - 1));
      case Scalar::Type::Float: return Json(s.number);
      case Scalar::Type::Text: return Json(std::string(s.text));
      case Scalar::Type::Invalid: break;
    }
    return std::unexpected(v.unexpected_scalar(s, "any JSON value"));
  }
  if (depth >= kMaxCellDepth) return std::unexpected(v.error("a cell nested too deeply"));
  if (node.is_sequence()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < node.size(); ++i) {
      VESK_TRY(Json item, read_cell(v.at(node.element(i)), depth + 1));
      out.push_back(std::move(item));
    }
    return out;
  }
  Json out = Json::object();
  for (std::size_t i = 0; i < node.size(); ++i) {
    VESK_TRY(std::string_view key, v.at(node.key(i)).text());
    VESK_TRY(Json item, read_cell(v.at(node.value(i)), depth + 1));
    out[std::string(key)] = std::move(item);
  }
  return out;
}

// `data`: a list of rows, each a list of JSON values.
struct RowsCodec {
  using Rows = std::vector<std::vector<Json>>;
  static ReadResult<Rows> read(const Value& v) {
    const NodeRef rows = v.node();
    if (!rows.is_sequence()) return std::unexpected(v.invalid_type("a list of rows"));
    Rows out;
    out.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Value row = v.at(rows.element(r));
      if (!row.node().is_sequence()) return std::unexpected(row.invalid_type("a row (a list of values)"));
      std::vector<Json> cells;
      cells.reserve(row.node().size());
      for (std::size_t c = 0; c < row.node().size(); ++c) {
        VESK_TRY(Json cell, read_cell(row.at(row.node().element(c)), 1));
        cells.push_back(std::move(cell));
      }
      out.push_back(std::move(cells));
    }
    return out;
  }
  static nlohmann::ordered_json to_json(const Rows& rows) { return nlohmann::ordered_json(Json(rows)); }
};

}  // namespace
}  // namespace vesk::runtime::kind::connection

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::connection::StatementResponse>() {
  using T = vesk::runtime::kind::connection::StatementResponse;
  using vesk::runtime::kind::connection::RowsCodec;
  return fields("struct StatementResponse", optional("code", &T::code), optional("message", &T::message),
                optional("data", &T::data).with_codec<RowsCodec>(),
                optional("statementHandle", &T::statement_handle));
}

namespace vesk::runtime::kind::connection {
namespace {

// ---- keys ----------------------------------------------------------------------

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p8) const noexcept { PKCS8_PRIV_KEY_INFO_free(p8); }
};

// OpenSSL never asks for a passphrase: there is none to give.
int no_passphrase(char*, int, int, void*) { return -1; }

// The reason of the newest OpenSSL error on this thread, the queue emptied.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string("unknown OpenSSL error");
}

ConnectionError key_parse_error(std::string_view why) {
  return ConnectionError::auth(fmt::format("cannot parse PKCS#8 private key: {}", why));
}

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

std::string base_url_for(std::string_view account) {
  return fmt::format("https://{}.{}", account, kSnowflakeDomain);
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

// Reading a PEM key and taking its fingerprint cost about as much as the
// signature itself, so the last few keys read are kept by the SHA-256 of their
// file's exact bytes. The file is still read for every statement, so a changed
// key takes effect at the next one; only the parsing is saved.
struct ReadKey {
  std::string pem_sha256;
  crypto::PrivateKey key;
  std::string fingerprint;
};

class ReadKeys {
 public:
  static ReadKeys& shared() {
    static ReadKeys* keys = new ReadKeys();  // never destroyed: statements may run during exit
    return *keys;
  }

  ConnResult<ReadKey> get(std::string_view pem) {
    const std::string digest = crypto::sha256(pem);
    {
      std::lock_guard lock(mutex_);
      for (const ReadKey& k : entries_)
        if (k.pem_sha256 == digest) return k;
    }
    VESK_TRY(crypto::PrivateKey key, read_snowflake_private_key(pem));
    VESK_TRY(std::string fingerprint, crypto::spki_sha256_base64(key), [](const crypto::CryptoError& e) {
      return ConnectionError::auth(fmt::format("cannot encode public key: {}", e.display()));
    });
    ReadKey read{digest, std::move(key), std::move(fingerprint)};
    std::lock_guard lock(mutex_);
    if (entries_.size() == kKept) entries_.erase(entries_.begin());
    entries_.push_back(read);
    return read;
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::vector<ReadKey> entries_;
};

// A blocking step run on the pool; a body that ends without a result (it
// threw) is "request abandoned". The cancellation of an abandoned caller's
// wait passes through as the exception it is, and the request it was
// waiting for is given up with it.
template <class T, class F>
asio::awaitable<ConnResult<T>> on_pool(F f) {
  std::optional<ConnResult<T>> out;
  try {
    out.emplace(co_await rt::run_blocking(std::move(f), rt::OnAbandon::GiveUp));
  } catch (const boost::system::system_error&) {
    throw;  // the wait was cancelled: the caller is gone
  } catch (...) {
  }
  if (!out) co_return std::unexpected(ConnectionError::http("request abandoned"));
  co_return std::move(*out);
}

}  // namespace

// ---- free functions ------------------------------------------------------------------

std::string snowflake_base_url(std::string_view account) {
  const char* value = std::getenv(std::string(kSnowflakeApiUrlVariable).c_str());
  if (value == nullptr || *value == '\0') return base_url_for(account);
  std::string url(value);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string snowflake_token_account(std::string_view account) {
  std::string out(account);
  for (char& c : out) c = c == '.' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

ConnResult<SnowflakeJwtClaims> snowflake_jwt_claims(std::string_view account, std::string_view user,
                                                    std::string_view fingerprint, SystemTime now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::nanoseconds::zero())
    return std::unexpected(ConnectionError::auth("system clock reads earlier than the Unix epoch"));
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string user_part(user);
  for (char& c : user_part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string account_part = snowflake_token_account(account);
  return SnowflakeJwtClaims{.iss = fmt::format("{}.{}.SHA256:{}", account_part, user_part, fingerprint),
                            .sub = fmt::format("{}.{}", account_part, user_part),
                            .iat = iat,
                            .exp = iat + kSnowflakeJwtSeconds};
}

ConnResult<crypto::PrivateKey> read_snowflake_private_key(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(key_parse_error("the file is too large"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(key_parse_error(openssl_reason()));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, no_passphrase, nullptr));
  if (!info) return std::unexpected(key_parse_error(openssl_reason()));
  crypto::detail::PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(key_parse_error(openssl_reason()));
  ERR_clear_error();
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(key_parse_error("not an RSA key"));
  return crypto::PrivateKey(std::move(key));
}

ConnResult<std::string> snowflake_jwt(const SnowflakeConfig& config, SystemTime now) {
  VESK_CHECK(fs::refuse_nul(config.private_key_path, "private key path"),
             [](const IoError& e) { return ConnectionError::auth(fmt::format("cannot read private key file: {}", e.display())); });
  VESK_TRY(std::string pem, fs::read_credential_file(config.private_key_path), [](const IoError& e) {
    return ConnectionError::auth(fmt::format("cannot read private key file: {}", e.display()));
  });
  VESK_TRY(ReadKey read, ReadKeys::shared().get(pem));
  const crypto::PrivateKey& key = read.key;
  VESK_TRY(SnowflakeJwtClaims claims, snowflake_jwt_claims(config.account, config.user, read.fingerprint, now));
  const std::string signing_input = crypto::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                                    crypto::base64url_encode(to_json_text(claims, JsonLayout::Compact));
  VESK_TRY(std::string signature, crypto::rs256_sign(key, signing_input), [](const crypto::CryptoError& e) {
    if (e.kind == crypto::CryptoError::Kind::UnsupportedKey)
      return ConnectionError::auth(fmt::format("invalid RSA key for JWT: {}", e.display()));
    return ConnectionError::auth(fmt::format("JWT encoding failed: {}", e.display()));
  });
  return signing_input + "." + crypto::base64url_encode(signature);
}

StatementRequest StatementRequest::make(const SnowflakeConfig& config, std::string sql) {
  std::optional<std::uint32_t> timeout;
  if (config.timeout && config.timeout->secs() <= UINT32_MAX) timeout = static_cast<std::uint32_t>(config.timeout->secs());
  return StatementRequest{std::move(sql), timeout, config.database, config.schema, config.warehouse, config.role};
}

std::string StatementRequest::to_json() const { return to_json_text(*this, JsonLayout::Compact); }

ConnResult<StatementResponse> read_statement_response(std::string_view body) {
  const auto parse_error = [](const auto& e) {
    return ConnectionError::query(fmt::format("failed to parse Snowflake response: {}", e.display()));
  };
  if (body.size() > http::kMaxReplyBytes)
    return std::unexpected(ConnectionError::query("failed to parse Snowflake response: the reply passes 10 MiB"));
  VESK_TRY(StatementResponse reply, read_json_record<StatementResponse>(body), parse_error);
  return reply;
}

ConnResult<void> check_statement_code(const StatementResponse& reply) {
  if (!reply.code || *reply.code == kSuccessCode) return {};
  return std::unexpected(
      ConnectionError::query(fmt::format("Snowflake error {}: {}", *reply.code, reply.message.value_or(""))));
}

ConnResult<Json> first_cell(const StatementResponse& reply) {
  if (!reply.data || reply.data->empty() || reply.data->front().empty())
    return std::unexpected(ConnectionError::query("query returned no rows"));
  return reply.data->front().front();
}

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
    // Worker threads end every request with a result (bad_alloc included).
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
    // Worker threads end every request with a result (bad_alloc included).
    return std::unexpected(ConnectionError::http("request abandoned"));
  }
}

ConnResult<StatementResponse> SnowflakeConnection::execute_statement_sync(std::string_view sql) const {
  return submit(*settings_, sql);
}

ConnResult<SnowflakeConnection::PollOutcome> SnowflakeConnection::poll_statement_sync(std::string_view handle) const {
  return poll(*settings_, handle);
}

asio::awaitable<ConnResult<StatementResponse>> SnowflakeConnection::run_statement(std::string sql) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::shared_ptr<const Settings> settings = settings_;
  VESK_CO_TRY(StatementResponse first, co_await on_pool<StatementResponse>([settings, sql = std::move(sql)] {
                return submit(*settings, sql);
              }));
  if (!first.running) co_return first;
  VESK_CO_TRY(std::string handle, checked_handle(first.statement_handle));

  const std::optional<Duration>& timeout = settings->config.timeout;
  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional(timeout->deadline_after(start)) : std::nullopt;
  const auto timed_out = [&] {
    return ConnectionError::query(fmt::format("statement did not finish within {}", timeout->text()));
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::duration wait = kFirstPollWait;
  int failed_polls = 0;
  for (;;) {
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) co_return std::unexpected(timed_out());
      wait = std::min<Clock::duration>(wait, *deadline - now);
    }
    // A cancelled wait throws: the caller has abandoned the statement.
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    VESK_CO_TRY(PollOutcome outcome, co_await on_pool<PollOutcome>([settings, handle] {
                  return poll(*settings, handle);
                }));
    if (auto* done = std::get_if<StatementResponse>(&outcome)) co_return std::move(*done);
    Clock::duration next = std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait) * 2,
                                                     kLongestPollWait);
    next = std::max<Clock::duration>(next, kFirstPollWait);
    if (auto* again = std::get_if<TryAgain>(&outcome)) {
      if (!deadline && ++failed_polls >= kFailedPollsWithoutTimeout) co_return std::unexpected(again->error);
      log::trace(kTarget, "statement poll answered with an error; trying again", {{"error", again->error.display()}});
      if (again->retry_after) next = std::max<Clock::duration>(next, *again->retry_after);
    } else {
      failed_polls = 0;
    }
    if (deadline && Clock::now() >= *deadline) co_return std::unexpected(timed_out());
    wait = next;
  }
}

asio::awaitable<ConnResult<Json>> SnowflakeConnection::query_scalar(std::string sql) {
  VESK_CO_TRY(StatementResponse reply, co_await run_statement(std::move(sql)));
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
  VESK_CO_TRY(std::vector<std::string> statements,
              co_await on_pool<std::vector<std::string>>(
                  [path = std::move(path), schema, table = std::move(table)]() -> ConnResult<std::vector<std::string>> {
                    VESK_TRY(std::string text, fs::read_file(path), [](const IoError& e) {
                      return ConnectionError::query(fmt::format("cannot read JSONL file: {}", e.display()));
                    });
                    return snowflake_load_statements(schema, table, text);
                  }));
  for (std::string& statement : statements) VESK_CO_CHECK(co_await run_statement(std::move(statement)));
  co_return ConnResult<void>{};
}

}  // namespace vesk::runtime::kind::connection
