// Access tokens from Google's token endpoints: the assertion's exact shape,
// the form bodies, the reply reader, the epoch rule and the cache's expiry.
// The exchanges themselves run against the local token endpoint in
// tests/python/test_google_auth.py.
#include "support/google_token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/crypto.hpp"

namespace vesk::google_token {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

const std::string& rsa_pem() {
  static const std::string pem = pem_of(EVP_RSA_gen(2048));
  return pem;
}

std::chrono::system_clock::time_point at_unix(std::int64_t seconds, std::chrono::nanoseconds extra = 0ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) + extra));
}

// ---------------------------------------------------------------- the clock

struct EpochCase {
  std::chrono::system_clock::time_point now;
  std::optional<std::uint64_t> seconds;  // nullopt: the epoch error
};
class UnixSeconds : public ::testing::TestWithParam<EpochCase> {};

TEST_P(UnixSeconds, DropsTheFractionAndRefusesTimesBefore1970) {
  const auto got = unix_seconds(GetParam().now);
  if (GetParam().seconds) {
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, *GetParam().seconds);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (TokenError{TokenError::Kind::Auth, "system clock reads earlier than the Unix epoch"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UnixSeconds,
                         ::testing::Values(EpochCase{at_unix(0), 0}, EpochCase{at_unix(1, 999'999'000ns), 1},
                                           EpochCase{at_unix(1'700'000'000, 500ms), 1'700'000'000},
                                           EpochCase{at_unix(0, -1000ns), std::nullopt},
                                           EpochCase{at_unix(-86400), std::nullopt}));

TEST(ServiceAccountGrant, AClockBefore1970FailsBeforeAnyRequest) {
  const ServiceAccountKey key{"sa@p.iam.gserviceaccount.com", rsa_pem(), "http://127.0.0.1:1/token"};
  const auto got = service_account_grant(key, "scope", [] { return at_unix(-5); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (TokenError{TokenError::Kind::Auth, "system clock reads earlier than the Unix epoch"}));
}

// ---------------------------------------------------------------- the assertion

TEST(Assertion, ClaimsInTheirOrderAndExpOneHourAfterIat) {
  EXPECT_EQ(assertion_claims("sa@p.iam.gserviceaccount.com", "https://www.googleapis.com/auth/bigquery",
                             "https://oauth2.googleapis.com/token?x=1", 1'700'000'000),
            R"({"iss":"sa@p.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/bigquery",)"
            R"("aud":"https://oauth2.googleapis.com/token?x=1","exp":1700003600,"iat":1700000000})");
  EXPECT_EQ(assertion_claims("a\"b", "s", "u", 0), R"({"iss":"a\"b","scope":"s","aud":"u","exp":3600,"iat":0})");
}

TEST(Assertion, SignedWithRs256UnderAHeaderWithoutKeyId) {
  const ServiceAccountKey key{"sa@p.iam.gserviceaccount.com", rsa_pem(), "https://example.test/token"};
  const auto jwt = sign_assertion(key, "the-scope", 1'700'000'123);
  ASSERT_TRUE(jwt.has_value()) << jwt.error().text;
  const auto first = jwt->find('.');
  const auto second = jwt->find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(jwt->find('.', second + 1), std::string::npos);
  EXPECT_EQ(crypto::base64url_decode(jwt->substr(0, first)).value(), R"({"alg":"RS256","typ":"JWT"})");
  const auto claims = nlohmann::ordered_json::parse(crypto::base64url_decode(jwt->substr(first + 1, second - first - 1)).value());
  std::vector<std::string> keys;
  for (const auto& [name, value] : claims.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"iss", "scope", "aud", "exp", "iat"}));
  EXPECT_EQ(claims["exp"].get<std::uint64_t>() - claims["iat"].get<std::uint64_t>(), 3600u);
  EXPECT_EQ(claims["aud"], key.token_uri);

  const auto private_key = crypto::read_private_key_pem(rsa_pem()).value();
  const auto public_key = crypto::public_key_of(private_key).value();
  const auto signature = crypto::base64url_decode(jwt->substr(second + 1)).value();
  EXPECT_TRUE(crypto::rs256_verify(public_key, jwt->substr(0, second), signature));
  EXPECT_FALSE(crypto::rs256_verify(public_key, jwt->substr(0, second) + "x", signature));
}

TEST(Assertion, KeyFailuresNameTheReaderNeverTheKey) {
  const std::string secretish = "-----BEGIN PRIVATE KEY-----\nTOPSECRETKEYMATERIAL\n-----END PRIVATE KEY-----\n";
  const auto bad = sign_assertion({"sa@p", secretish, "u"}, "s", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, TokenError::Kind::Auth);
  EXPECT_THAT(bad.error().text, StartsWith("invalid private key: "));
  EXPECT_THAT(bad.error().text, ::testing::Not(HasSubstr("TOPSECRET")));

  const auto ec = sign_assertion({"sa@p", pem_of(EVP_EC_gen("P-256")), "u"}, "s", 1);
  ASSERT_FALSE(ec.has_value());
  EXPECT_EQ(ec.error().kind, TokenError::Kind::Auth);
  EXPECT_THAT(ec.error().text, StartsWith("JWT encoding failed: "));
}

// ---------------------------------------------------------------- forms

TEST(FormBody, PairsInOrderEveryReservedByteEncoded) {
  EXPECT_EQ(form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", "a.b-c_d"}}),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b-c_d");
  EXPECT_EQ(form_body({{"client_id", "1.apps"}, {"client_secret", "s e&c=r/e+t%"}, {"refresh_token", "1//x"},
                       {"grant_type", "refresh_token"}}),
            "client_id=1.apps&client_secret=s%20e%26c%3Dr%2Fe%2Bt%25&refresh_token=1%2F%2Fx&grant_type=refresh_token");
  EXPECT_EQ(form_body({{"k", std::string_view("\0\xff~", 3)}}), "k=%00%FF~");
}

// ---------------------------------------------------------------- replies

struct ReplyCase {
  std::string body;
  std::string token;                          // empty: an error
  std::optional<std::int64_t> expires_in;     // with a token
  std::string error;                          // the whole text of the error
};
class TokenReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TokenReply, NeedsATextAccessTokenAndKeepsANumericExpiry) {
  const auto& c = GetParam();
  const auto got = read_token_reply(c.body);
  if (c.token.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, TokenError::Kind::Http);
    EXPECT_EQ(got.error().text, c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->access_token, c.token);
  EXPECT_EQ(got->expires_in, c.expires_in ? std::optional<std::chrono::seconds>(*c.expires_in) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenReply,
    ::testing::Values(
        ReplyCase{R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer"})", "ya29.a", 3599, ""},
        ReplyCase{R"({"token_type":"Bearer","access_token":"t"})", "t", std::nullopt, ""},
        ReplyCase{R"({"access_token":"t","expires_in":"3599"})", "t", std::nullopt, ""},
        ReplyCase{R"({"access_token":"t","expires_in":3599.7})", "t", 3599, ""},
        ReplyCase{R"({"access_token":"t","expires_in":-5})", "t", std::nullopt, ""},
        ReplyCase{R"({"expires_in":3599})", "", std::nullopt, "json: missing field `access_token` at line 1 column 1"},
        ReplyCase{R"({"access_token":null})", "", std::nullopt,
                  "json: invalid type: unit value, expected a string at line 1 column 17"},
        ReplyCase{R"({"access_token":5})", "", std::nullopt,
                  "json: invalid type: integer `5`, expected a string at line 1 column 17"},
        ReplyCase{"[]", "", std::nullopt, "json: invalid type: sequence, expected struct TokenResponse at line 1 column 1"}));

TEST(TokenReplyText, NotJsonIsAJsonError) {
  for (const std::string body : {"", "<html>", R"({"access_token":"t")"}) {
    const auto got = read_token_reply(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().kind, TokenError::Kind::Http);
    EXPECT_THAT(got.error().text, StartsWith("json: ")) << body;
  }
}

TEST(Exchange, TransportFailuresAreHttpErrorsWithTheClientsText) {
  const auto refused = refresh_token_grant({"id", "secret-XYZ", "refresh-XYZ", std::nullopt}, "http://127.0.0.1:1/token");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TokenError::Kind::Http);
  EXPECT_THAT(refused.error().text, ::testing::Not(HasSubstr("XYZ")));
  const auto nul = refresh_token_grant({"id", "s", "r", std::nullopt}, std::string_view("http://127.0.0.1:1/t\0x", 23));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, TokenError::Kind::Http);
}

// ---------------------------------------------------------------- credential files

TEST(CredentialsFile, EitherKindByItsType) {
  const auto sa = read_credentials_file(
      R"({"type":"service_account","client_email":"e","private_key":"k","token_uri":"u","project_id":"p"})");
  ASSERT_TRUE(sa.has_value()) << sa.error().display();
  ASSERT_TRUE(std::holds_alternative<ServiceAccountKey>(*sa));
  EXPECT_EQ(std::get<ServiceAccountKey>(*sa).token_uri, "u");
  const auto user = read_credentials_file(
      R"({"client_id":"i","client_secret":"s","refresh_token":"r","type":"authorized_user","quota_project_id":"q"})");
  ASSERT_TRUE(user.has_value()) << user.error().display();
  ASSERT_TRUE(std::holds_alternative<AuthorizedUser>(*user));
  EXPECT_EQ(std::get<AuthorizedUser>(*user).token_uri, std::nullopt);
  const auto with_uri = read_credentials_file(
      R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r","token_uri":"t"})");
  ASSERT_TRUE(with_uri.has_value());
  EXPECT_EQ(std::get<AuthorizedUser>(*with_uri).token_uri, "t");
}

// ---------------------------------------------------------------- the cache

class Cache : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  TokenCache cache_{[this] { return now_; }};
  int fetches_ = 0;

  TokenResult<std::string> get(std::optional<std::chrono::seconds> expires_in, std::string_view bytes = "creds",
                               std::string_view scope = "scope", std::string_view uri = "uri") {
    return cache_.get(bytes, scope, uri, [&]() -> TokenResult<Token> {
      ++fetches_;
      return Token{"token-" + std::to_string(fetches_), expires_in};
    });
  }
};

TEST_F(Cache, KeptUntilFiveMinutesBeforeExpiry) {
  EXPECT_EQ(get(3600s).value(), "token-1");
  now_ += 3600s - 300s - 1s;
  EXPECT_EQ(get(3600s).value(), "token-1") << "still 1 s of use left";
  now_ += 1s;
  EXPECT_EQ(get(3600s).value(), "token-2") << "5 minutes before expiry: fetched again";
  now_ += 10s;
  EXPECT_EQ(get(3600s).value(), "token-2");
  EXPECT_EQ(fetches_, 2);
}

TEST_F(Cache, ShortLivedOrUndatedTokensAreNeverKept) {
  for (const auto expires_in : {std::optional<std::chrono::seconds>(300s), std::optional<std::chrono::seconds>(0s),
                                std::optional<std::chrono::seconds>()})
    EXPECT_EQ(get(expires_in).value(), "token-" + std::to_string(fetches_));
  EXPECT_EQ(fetches_, 3);
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(get(301s).value(), "token-4");
  EXPECT_EQ(get(301s).value(), "token-4") << "1 s of use";
  now_ += 1s;
  EXPECT_EQ(get(301s).value(), "token-5");
}

TEST_F(Cache, KeyedByCredentialsScopeAndEndpoint) {
  EXPECT_EQ(get(3600s, "a", "s", "u").value(), "token-1");
  EXPECT_EQ(get(3600s, "b", "s", "u").value(), "token-2");
  EXPECT_EQ(get(3600s, "a", "t", "u").value(), "token-3");
  EXPECT_EQ(get(3600s, "a", "s", "v").value(), "token-4");
  EXPECT_EQ(get(3600s, "a", "s:", "u").value(), "token-5") << "no two triples share a key by concatenation";
  EXPECT_EQ(get(3600s, "a:", "s", "u").value(), "token-6");
  EXPECT_EQ(get(3600s, "a", "s", "u").value(), "token-1");
  EXPECT_EQ(fetches_, 6);
}

TEST_F(Cache, AFailedFetchIsReturnedAndNothingKept) {
  const auto failed = cache_.get("c", "s", "u", [] {
    return TokenResult<Token>(std::unexpected(TokenError{TokenError::Kind::Http, "http status: 429"}));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "http status: 429");
  EXPECT_EQ(cache_.size(), 0u);
}

TEST(CacheThreads, ManyThreadsOneKey) {
  TokenCache cache;
  std::atomic<int> fetches{0};
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = cache.get("c", "s", "u", [&] {
          ++fetches;
          return TokenResult<Token>(Token{"tok", std::chrono::seconds(3600)});
        });
        if (got && *got == "tok") ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 1600);
  EXPECT_LE(fetches.load(), 8) << "once kept, no thread fetches again";
}

}  // namespace
}  // namespace vesk::google_token
