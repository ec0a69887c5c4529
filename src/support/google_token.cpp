/*
 * Obtains OAuth access tokens by one of two grants. A service account's key signs an RS256 JWT
 * assertion, which is posted as a form body to the key's token endpoint, or a user's refresh token
 * is posted instead. Both grants go through exchange, which fixes the timeouts, sends the request
 * and parses the reply. TokenCache keys each token by a hash of the credential bytes, scope and
 * endpoint, and serves it until its lifetime less a margin has passed. The lock is not held while
 * fetching, so concurrent misses may each fetch, and the later store overwrites the earlier.
 */
#include "support/google_token.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/crypto.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/record.hpp"

namespace vesk::google_token {
namespace {

constexpr std::string_view kTarget = "vesk_core::support::google_token";
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Auth tags failures before any request is sent (clock, key, signing); Http tags the request and
// its reply, JSON parsing of the reply included.
TokenError auth(std::string text) { return TokenError{TokenError::Kind::Auth, std::move(text)}; }
TokenError http_error(std::string text) { return TokenError{TokenError::Kind::Http, std::move(text)}; }

// These unreserved characters pass through unchanged; every other byte, space included, is
// percent-encoded.
bool form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (form_safe(c)) {
      out.push_back(ch);
    } else {
      // The byte becomes '%' and two upper-case hex digits, high nibble first: a space (0x20)
      // gives "%20", and the UTF-8 bytes 0xC3 0xA9 give "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// The endpoint's reply: only `access_token` is required; other keys are ignored.
struct TokenReply {
  std::string access_token;
};

}  // namespace
}  // namespace vesk::google_token

namespace vesk {
template <>
constexpr auto record_fields<google_token::TokenReply>() {
  return fields("struct TokenResponse", required("access_token", &google_token::TokenReply::access_token));
}
}  // namespace vesk

namespace vesk::google_token {

ReadResult<ServiceAccountKey> read_service_account_key(std::string_view text) {
  return read_json_record<ServiceAccountKey>(text);
}

ReadResult<CredentialsFile> read_credentials_file(std::string_view text) {
  return read_json_record<CredentialsFile>(text);
}

TokenResult<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // The claims carry unsigned seconds, so a clock before the epoch is refused; later times are
  // truncated to whole seconds by duration_cast.
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(auth("system clock reads earlier than the Unix epoch"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string assertion_claims(std::string_view client_email, std::string_view scope, std::string_view token_uri,
                             std::uint64_t iat) {
  // ordered_json keeps insertion order, so the claims serialise as iss, scope, aud, exp, iat, with
  // exp being iat plus kAssertionLifetimeSeconds.
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  claims["iss"] = client_email;
  claims["scope"] = scope;
  claims["aud"] = token_uri;
  claims["exp"] = iat + kAssertionLifetimeSeconds;
  claims["iat"] = iat;
  return dump_json(claims, JsonLayout::Compact);
}

TokenResult<std::string> sign_assertion(const ServiceAccountKey& key, std::string_view scope, std::uint64_t iat) {
  VESK_TRY(const auto private_key, crypto::read_private_key_pem(key.private_key),
           [](const crypto::CryptoError& e) { return auth(fmt::format("invalid private key: {}", e.display())); });
  // RS256 signing needs an RSA key, so any other key type is refused before signing.
  if (!private_key.is_rsa()) return std::unexpected(auth("invalid private key: the key is not an RSA key"));
  // The header never changes, so it is encoded once per process.
  static const std::string header = crypto::base64url_encode(R"({"alg":"RS256","typ":"JWT"})");
  // The signature covers "header.claims", each base64url-encoded; the encoded signature is then
  // appended after a second '.', giving the three-part JWT.
  std::string signing_input =
      header + "." + crypto::base64url_encode(assertion_claims(key.client_email, scope, key.token_uri, iat));
  VESK_TRY(const auto signature, crypto::rs256_sign(private_key, signing_input),
           [](const crypto::CryptoError& e) { return auth(fmt::format("JWT encoding failed: {}", e.display())); });
  signing_input += ".";
  signing_input += crypto::base64url_encode(signature);
  return signing_input;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Pairs are joined in the order given: {{"a","x y"},{"b","1"}} gives "a=x%20y&b=1".
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

TokenResult<Token> read_token_reply(std::string_view body) {
  VESK_TRY(auto reply, read_json_record<TokenReply>(body),
           [](const ReadError& e) { return http_error(fmt::format("json: {}", e.display())); });
  Token token{.access_token = std::move(reply.access_token), .expires_in = std::nullopt};
  // `expires_in` is only a hint for caching: anything but a number leaves it unknown.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    const auto found = doc.find("expires_in");
    if (found != doc.end() && found->is_number()) {
      const double seconds = found->get<double>();
      if (seconds >= 0 && seconds < 1e12) token.expires_in = std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
  }
  return token;
}

TokenResult<Token> exchange(http::Request request) {
  // These assignments override whatever timeouts the caller's request carried.
  request.connect_timeout = std::chrono::seconds(30);
  request.stall_time = std::chrono::seconds(60);
  request.total_timeout = std::chrono::seconds(60);
  request.keep_error_body = false;
  log::trace(kTarget, "requesting an access token", {{"request", http::describe(request.method, request.url)}});
  auto reply = http::send(request);
  if (!reply) {
    const auto& error = reply.error();
    log::trace(kTarget, "access token request failed", {log::quoted("error", error.text)});
    // An oversized reply is reported with the same "json: " prefix as an unreadable one.
    if (error.kind == http::HttpError::Kind::TooLarge) return std::unexpected(http_error("json: " + error.text));
    return std::unexpected(http_error(error.text));
  }
  return read_token_reply(reply->body);
}

TokenResult<Token> service_account_grant(const ServiceAccountKey& key, std::string_view scope, const Clock& clock) {
  // A single clock reading supplies both iat and, through assertion_claims, exp.
  VESK_TRY(const auto iat, unix_seconds(clock()));
  VESK_TRY(const auto assertion, sign_assertion(key, scope, iat));
  return exchange(http::Request{.method = http::Method::Post,
                                .url = key.token_uri,
                                .body = form_body({{"grant_type", kJwtBearerGrant}, {"assertion", assertion}}),
                                .content_type = "application/x-www-form-urlencoded"});
}

TokenResult<Token> refresh_token_grant(const AuthorizedUser& user, std::string_view token_uri) {
  return exchange(http::Request{.method = http::Method::Post,
                                .url = std::string(token_uri),
                                .body = form_body({{"client_id", user.client_id},
                                                   {"client_secret", user.client_secret},
                                                   {"refresh_token", user.refresh_token},
                                                   {"grant_type", "refresh_token"}}),
                                .content_type = "application/x-www-form-urlencoded"});
}

namespace {

// Each part preceded by its length, so no two different triples share a key.
std::string cache_key(std::string_view credential_bytes, std::string_view scope, std::string_view token_uri) {
  // Parts "ab", "c" and "" join as "2:ab1:c0:", which is then hashed with SHA-256.
  std::string joined;
  for (const std::string_view part : {credential_bytes, scope, token_uri}) {
    joined += std::to_string(part.size());
    joined.push_back(':');
    joined += part;
  }
  return crypto::sha256(joined);
}

}  // namespace

TokenResult<std::string> TokenCache::get(std::string_view credential_bytes, std::string_view scope,
                                         std::string_view token_uri,
                                         const std::function<TokenResult<Token>()>& fetch) {
  const std::string key = cache_key(credential_bytes, scope, token_uri);
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      // An entry still within its use_until is returned without fetching; an expired one is erased
      // before a new fetch.
      if (clock_() < found->second.use_until) return found->second.access_token;
      entries_.erase(found);
    }
  }
  // A failed fetch returns its error and stores nothing.
  VESK_TRY(auto token, fetch());
  // Only a lifetime longer than kMargin is cached, and then for expires_in minus kMargin: 3600 s
  // with a 300 s margin is used for 3300 s. A token without a lifetime, or with a shorter one, is
  // returned but not cached.
  if (token.expires_in && *token.expires_in > kMargin) {
    const auto use_until = clock_() + (*token.expires_in - kMargin);
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, Entry{token.access_token, use_until});
  }
  return std::move(token.access_token);
}

std::size_t TokenCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TokenCache& TokenCache::shared() {
  // A function-local static, so the language initialises it once, even when first called from
  // several threads.
  static TokenCache cache;
  return cache;
}

}  // namespace vesk::google_token
