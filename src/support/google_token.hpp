// OAuth 2.0 access tokens from Google's token endpoints: the JWT bearer grant
// (RFC 7523) for a service account, whose assertion is signed with the
// account's RSA key, and the refresh-token grant (RFC 6749) for a user's
// credentials. Also the readers of Google's two credential file formats and a
// token cache for clients that keep tokens between requests.
//
//   VESK_TRY(auto key, google_token::read_service_account_key(text), ...);
//   VESK_TRY(auto token, google_token::service_account_grant(key, scope), ...);
//   request.headers.push_back({"Authorization", "Bearer " + token.access_token});
//
// Where credentials are looked up (environment variables, well-known paths,
// a metadata server) is the callers' business; nothing here reads the
// environment. No error text and no log line ever holds a private key, an
// assertion, a token, a refresh token or a client secret. Blocking: call from
// a blocking-pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/http.hpp"
#include "support/record_table.hpp"
#include "support/result.hpp"
#include "support/tree.hpp"

namespace vesk::google_token {

// Google's OAuth 2.0 token endpoint, for user credentials that name none.
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

// An assertion is valid for one hour after it is made.
inline constexpr std::uint64_t kAssertionLifetimeSeconds = 3600;

// A service account's key, as its key file holds it (three required texts;
// other keys of the file are ignored).
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM, PKCS#8 as Google issues it
  std::string token_uri;    // the assertion's audience and where it is sent
};

// A user's credentials, as the application-default-credentials file holds
// them after a user login. `token_uri` is optional in the file; the caller
// decides the endpoint when it is absent.
struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::optional<std::string> token_uri;
};

// A credentials file tagged by its `type`: "service_account" or "authorized_user".
struct CredentialsFile : std::variant<ServiceAccountKey, AuthorizedUser> {
  using variant::variant;
};

struct Token {
  std::string access_token;
  std::optional<std::chrono::seconds> expires_in;  // when the endpoint said (a number)
};

struct TokenError {
  enum class Kind {
    Auth,  // the credentials cannot be used: a bad key, a clock before 1970
    Http,  // the exchange failed: transport, a 4xx/5xx status, an unusable reply
  };
  Kind kind = Kind::Auth;
  std::string text;

  const std::string& display() const { return text; }
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

template <class T>
using TokenResult = Result<T, TokenError>;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// ---- credential files ------------------------------------------------------

// A service-account key file: a JSON object with `client_email`,
// `private_key` and `token_uri` texts; its `type` is not looked at.
ReadResult<ServiceAccountKey> read_service_account_key(std::string_view text);
// A credentials file of either kind, by its `type`.
ReadResult<CredentialsFile> read_credentials_file(std::string_view text);

// ---- the pieces of an exchange (each testable alone) ------------------------

// Whole seconds since the Unix epoch, the fraction dropped; Auth "system clock
// reads earlier than the Unix epoch" before 1970.
TokenResult<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point now);

// The assertion's claims: {"iss","scope","aud","exp","iat"} in this order, exp = iat + 3600.
std::string assertion_claims(std::string_view client_email, std::string_view scope, std::string_view token_uri,
                             std::uint64_t iat);

// The signed assertion (header {"alg":"RS256","typ":"JWT"}, no key id).
// Auth "invalid private key: {}" or "JWT encoding failed: {}".
TokenResult<std::string> sign_assertion(const ServiceAccountKey& key, std::string_view scope, std::uint64_t iat);

// application/x-www-form-urlencoded pairs, in the given order.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// Sends a prepared token request (its time-outs set here: connect 30 s,
// stall 60 s, total 60 s) and reads the reply: a transport failure or a status
// of 400 to 599 is Http with the HTTP client's text ("http status: 401", the
// body unread); otherwise the body is JSON (at most 10 MiB) with a text
// `access_token`, else Http "json: {reader's message}"; a numeric
// `expires_in` is kept.
TokenResult<Token> exchange(http::Request request);

// Reads a token endpoint's reply body as `exchange` does.
TokenResult<Token> read_token_reply(std::string_view body);

// ---- the grants --------------------------------------------------------------

// The JWT bearer grant: POST to `key.token_uri`, as given, with
// grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer then assertion=....
TokenResult<Token> service_account_grant(const ServiceAccountKey& key, std::string_view scope,
                                         const Clock& clock = std::chrono::system_clock::now);

// The refresh-token grant: POST to `token_uri` with client_id, client_secret,
// refresh_token, then grant_type=refresh_token.
TokenResult<Token> refresh_token_grant(const AuthorizedUser& user, std::string_view token_uri);

// ---- caching -----------------------------------------------------------------

// Tokens kept between requests, keyed by the credentials' bytes, the scope and
// the token endpoint. A token is used until 5 minutes before its `expires_in`
// runs out; one without `expires_in` is never kept. Thread-safe; two threads
// missing at once both fetch, the later answer replacing the earlier.
class TokenCache {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kMargin = std::chrono::minutes(5);

  explicit TokenCache(SteadyClock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // The kept token for this key, or the one `fetch` gives (kept when it may be).
  TokenResult<std::string> get(std::string_view credential_bytes, std::string_view scope,
                               std::string_view token_uri, const std::function<TokenResult<Token>()>& fetch);

  // How many tokens are kept (expired ones included until next looked up).
  std::size_t size() const;

  // The cache of this process.
  static TokenCache& shared();

 private:
  struct Entry {
    std::string access_token;
    std::chrono::steady_clock::time_point use_until;
  };

  SteadyClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // key: SHA-256 of the three parts
};

}  // namespace vesk::google_token

namespace vesk {

template <>
constexpr auto record_fields<google_token::ServiceAccountKey>() {
  using T = google_token::ServiceAccountKey;
  return fields("struct Credentials", required("client_email", &T::client_email),
                required("private_key", &T::private_key), required("token_uri", &T::token_uri));
}

template <>
constexpr auto record_fields<google_token::AuthorizedUser>() {
  using T = google_token::AuthorizedUser;
  return fields("struct AuthorizedUser", required("client_id", &T::client_id),
                required("client_secret", &T::client_secret), required("refresh_token", &T::refresh_token),
                optional("token_uri", &T::token_uri));
}

template <>
constexpr auto record_variants<google_token::CredentialsFile>() {
  return tagged("internally tagged enum AdcFile", "type",
                alternative<google_token::ServiceAccountKey>("service_account"),
                alternative<google_token::AuthorizedUser>("authorized_user"));
}

}  // namespace vesk
