#include "runtime/storage/object_store/sigv4.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using vesk::SystemTime;
using vesk::runtime::storage::object_store::canonical_header_value;
using vesk::runtime::storage::object_store::canonical_query;
using vesk::runtime::storage::object_store::encode_key_path;
using vesk::runtime::storage::object_store::HeaderList;
using vesk::runtime::storage::object_store::PayloadSigning;
using vesk::runtime::storage::object_store::QueryList;
using vesk::runtime::storage::object_store::S3Credentials;
using vesk::runtime::storage::object_store::sign_s3_request;
using vesk::runtime::storage::object_store::SignedS3Request;
using vesk::runtime::storage::object_store::uri_encode;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

S3Credentials example_credentials(std::optional<std::string> token = std::nullopt) {
  return {std::string(kAccessKey), std::string(kSecret), std::move(token)};
}

SystemTime example_time() { return SystemTime{std::chrono::sys_days{std::chrono::year{2013} / 5 / 24}}; }

std::optional<std::string> header(const SignedS3Request& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// ---- AWS's published S3 examples, byte for byte --------------------------------
// The four single-chunk examples of the S3 API reference (bucket examplebucket,
// us-east-1, 20130524T000000Z): canonical request, string to sign, signature.

struct AwsExample {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  QueryList query;
  HeaderList headers;
  std::string_view payload;
  std::string_view canonical_request;
  std::string_view string_to_sign;
  std::string_view signed_headers;
  std::string_view signature;
};

void PrintTo(const AwsExample& c, std::ostream* os) { *os << c.name; }

class AwsS3Examples : public ::testing::TestWithParam<AwsExample> {};

TEST_P(AwsS3Examples, SignsByteForByte) {
  const AwsExample& ex = GetParam();
  auto signed_request = sign_s3_request(example_credentials(), "us-east-1", ex.method,
                                        "examplebucket.s3.amazonaws.com", ex.path, ex.query, ex.headers,
                                        ex.payload, example_time());
  ASSERT_TRUE(signed_request.has_value()) << signed_request.error().display();
  EXPECT_EQ(signed_request->canonical_request, ex.canonical_request);
  EXPECT_EQ(signed_request->string_to_sign, ex.string_to_sign);
  EXPECT_EQ(signed_request->signed_headers, ex.signed_headers);
  EXPECT_EQ(header(*signed_request, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                std::string(ex.signed_headers) + ", Signature=" + std::string(ex.signature));
  EXPECT_EQ(header(*signed_request, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(header(*signed_request, "host"), "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(header(*signed_request, "x-amz-security-token"), std::nullopt);
  EXPECT_EQ(signed_request->headers.back().first, "authorization");
}

INSTANTIATE_TEST_SUITE_P(
    Published, AwsS3Examples,
    ::testing::Values(
        AwsExample{"GetObject", "GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, "",
                   "GET\n/test.txt\n\n"
                   "host:examplebucket.s3.amazonaws.com\n"
                   "range:bytes=0-9\n"
                   "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                   "x-amz-date:20130524T000000Z\n\n"
                   "host;range;x-amz-content-sha256;x-amz-date\n"
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                   "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
                   "host;range;x-amz-content-sha256;x-amz-date",
                   "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        AwsExample{"PutObject", "PUT", "/test$file.text", {},
                   {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                   "Welcome to Amazon S3.",
                   "PUT\n/test%24file.text\n\n"
                   "date:Fri, 24 May 2013 00:00:00 GMT\n"
                   "host:examplebucket.s3.amazonaws.com\n"
                   "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
                   "x-amz-date:20130524T000000Z\n"
                   "x-amz-storage-class:REDUCED_REDUNDANCY\n\n"
                   "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
                   "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
                   "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                   "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
                   "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                   "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        AwsExample{"GetBucketLifecycle", "GET", "/", {{"lifecycle", ""}}, {}, "",
                   "GET\n/\nlifecycle=\n"
                   "host:examplebucket.s3.amazonaws.com\n"
                   "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                   "x-amz-date:20130524T000000Z\n\n"
                   "host;x-amz-content-sha256;x-amz-date\n"
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                   "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
                   "host;x-amz-content-sha256;x-amz-date",
                   "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        // The query given in the reverse order: the signer sorts it.
        AwsExample{"ListObjects", "GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, "",
                   "GET\n/\nmax-keys=2&prefix=J\n"
                   "host:examplebucket.s3.amazonaws.com\n"
                   "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                   "x-amz-date:20130524T000000Z\n\n"
                   "host;x-amz-content-sha256;x-amz-date\n"
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                   "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
                   "host;x-amz-content-sha256;x-amz-date",
                   "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a session token, path-style key, caller headers ----------------------------
// Expected values computed independently with Python's hashlib/hmac from the
// canonical request written out below.

TEST(SignS3Request, SessionTokenIsSentAndSigned) {
  auto r = sign_s3_request(example_credentials("FQoGZXIvYXdzE//token+value="), "eu-west-3", "PUT",
                           "127.0.0.1:9000", "/examplebucket/dir/my key+1.txt",
                           {{"versionId", "3/L4kqtJl40Nr8X8gdRQBpUMLUo"}},
                           {{"If-None-Match", "*"}, {"Content-Type", "  text/plain;   charset=utf-8 "}}, "hello",
                           SystemTime{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}} + 23h + 59min +
                               59s + 999ms);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->canonical_request,
            "PUT\n/examplebucket/dir/my%20key%2B1.txt\nversionId=3%2FL4kqtJl40Nr8X8gdRQBpUMLUo\n"
            "content-type:text/plain; charset=utf-8\nhost:127.0.0.1:9000\nif-none-match:*\n"
            "x-amz-content-sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n"
            "x-amz-date:20240229T235959Z\nx-amz-security-token:FQoGZXIvYXdzE//token+value=\n\n"
            "content-type;host;if-none-match;x-amz-content-sha256;x-amz-date;x-amz-security-token\n"
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(r->string_to_sign,
            "AWS4-HMAC-SHA256\n20240229T235959Z\n20240229/eu-west-3/s3/aws4_request\n"
            "d3c1c80e2cf5a7f046af84558d16841937e9762448b258cb69e64444aac6ca09");
  EXPECT_EQ(r->canonical_uri, "/examplebucket/dir/my%20key%2B1.txt");
  EXPECT_EQ(r->canonical_query, "versionId=3%2FL4kqtJl40Nr8X8gdRQBpUMLUo");
  const HeaderList expected = {
      {"content-type", "text/plain; charset=utf-8"},
      {"host", "127.0.0.1:9000"},
      {"if-none-match", "*"},
      {"x-amz-content-sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"x-amz-date", "20240229T235959Z"},
      {"x-amz-security-token", "FQoGZXIvYXdzE//token+value="},
      {"authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240229/eu-west-3/s3/aws4_request, "
       "SignedHeaders=content-type;host;if-none-match;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
       "Signature=736c2914c7965c398b2201bba4ca603592d92910c94732480e72c9fb9fa1fd20"},
  };
  EXPECT_EQ(r->headers, expected);
}

TEST(SignS3Request, UnsignedPayloadIsDeclaredAndSigned) {
  auto r = sign_s3_request(example_credentials(), "us-east-1", "PUT", "examplebucket.s3.amazonaws.com", "/k", {},
                           {}, "body that is not hashed", example_time(), PayloadSigning::Unsigned);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(header(*r, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_THAT(r->canonical_request, HasSubstr("\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"));
  EXPECT_TRUE(r->canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));
}

TEST(SignS3Request, EmptyOrRelativePathIsRooted) {
  for (auto [path, uri] : {std::pair{"", "/"}, std::pair{"key", "/key"}, std::pair{"/", "/"}}) {
    auto r = sign_s3_request(example_credentials(), "us-east-1", "GET", "h", path, {}, {}, "", example_time());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->canonical_uri, uri) << path;
    EXPECT_TRUE(r->canonical_request.starts_with("GET\n" + std::string(uri) + "\n")) << path;
  }
}

// The secret goes into the HMAC only: no produced text carries it.
TEST(SignS3Request, SecretAppearsInNoText) {
  auto r = sign_s3_request(example_credentials("tok"), "us-east-1", "GET", "h", "/k", {{"a", "b"}},
                           {{"x-custom", "v"}}, "", example_time());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_THAT(r->canonical_request, Not(HasSubstr(kSecret)));
  EXPECT_THAT(r->string_to_sign, Not(HasSubstr(kSecret)));
  for (const auto& [name, value] : r->headers) EXPECT_THAT(value, Not(HasSubstr(kSecret))) << name;
}

// ---- refusals -------------------------------------------------------------------

struct Refusal {
  std::string_view name;
  S3Credentials credentials;
  std::string host;
  std::string path;
  QueryList query;
  HeaderList headers;
  std::string method = "GET";
  std::string_view reason;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class SignS3RequestRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(SignS3RequestRefuses, WithATextNamingNoSecret) {
  const Refusal& c = GetParam();
  auto r = sign_s3_request(c.credentials, "us-east-1", c.method, c.host, c.path, c.query, c.headers, "",
                           example_time());
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().display();
  EXPECT_THAT(text, HasSubstr(c.reason));
  EXPECT_THAT(text, Not(HasSubstr("EXAMPLEKEY")));
  EXPECT_THAT(text, Not(HasSubstr("tok-secret")));
  EXPECT_THAT(text, Not(HasSubstr("hidden-value")));
}

using namespace std::string_literals;
const S3Credentials kOk = {"AKID", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "tok-secret"};

INSTANTIATE_TEST_SUITE_P(
    Table, SignS3RequestRefuses,
    ::testing::Values(
        Refusal{"NulInPath", kOk, "h", "/a\0b"s, {}, {}, "GET", "the path contains a NUL byte"},
        Refusal{"NulInQueryName", kOk, "h", "/", {{"a\0"s, "1"}}, {}, "GET", "contains a NUL byte"},
        Refusal{"NulInQueryValue", kOk, "h", "/", {{"a", "hidden-value\0"s}}, {}, "GET",
                "query parameter `a` contains a NUL byte"},
        Refusal{"NulInHeaderValue", kOk, "h", "/", {}, {{"If-Match", "hidden-value\0"s}}, "GET",
                "header `if-match` contains a NUL byte"},
        Refusal{"LineBreakInHeaderValue", kOk, "h", "/", {}, {{"if-match", "hidden-value\r\nx: y"}}, "GET",
                "contains a line break"},
        Refusal{"NulInHost", kOk, "h\0"s, "/", {}, {}, "GET", "the host contains a NUL byte"},
        Refusal{"NulInSecret", {"AKID", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\0"s, std::nullopt}, "h", "/", {},
                {}, "GET", "the secret access key contains a NUL byte"},
        Refusal{"LineBreakInToken", {"AKID", "s", "tok-secret\n"}, "h", "/", {}, {}, "GET",
                "the session token contains a line break"},
        Refusal{"HeaderNameNotAToken", kOk, "h", "/", {}, {{"bad name", "v"}}, "GET", "is not an HTTP token"},
        Refusal{"HeaderNameWithColon", kOk, "h", "/", {}, {{"x:y", "v"}}, "GET", "is not an HTTP token"},
        Refusal{"EmptyHeaderName", kOk, "h", "/", {}, {{"", "v"}}, "GET", "is not an HTTP token"},
        Refusal{"HeaderTwiceInAnyCase", kOk, "h", "/", {}, {{"If-Match", "a"}, {"if-match", "b"}}, "GET",
                "header `if-match` is given twice"},
        Refusal{"OwnHostHeader", kOk, "h", "/", {}, {{"Host", "other"}}, "GET", "header `host` is set by the signer"},
        Refusal{"OwnAuthorization", kOk, "h", "/", {}, {{"Authorization", "hidden-value"}}, "GET",
                "header `authorization` is set by the signer"},
        Refusal{"OwnDate", kOk, "h", "/", {}, {{"X-Amz-Date", "x"}}, "GET", "set by the signer"},
        Refusal{"OwnToken", kOk, "h", "/", {}, {{"x-amz-security-token", "hidden-value"}}, "GET",
                "set by the signer"},
        Refusal{"MethodWithSpace", kOk, "h", "/", {}, {}, "GET /x", "the method is not an HTTP token"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- key path encoding -----------------------------------------------------------

struct EncodeCase {
  std::string key;
  std::string_view encoded;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.key); }

class EncodeKeyPath : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeKeyPath, EncodesOnceKeepingSlashes) { EXPECT_EQ(encode_key_path(GetParam().key), GetParam().encoded); }

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeKeyPath,
    ::testing::Values(EncodeCase{"/a b", "/a%20b"}, EncodeCase{"/a+b", "/a%2Bb"}, EncodeCase{"/k=v&w", "/k%3Dv%26w"},
                      EncodeCase{"/caf\xc3\xa9", "/caf%C3%A9"}, EncodeCase{"/a/b//c/", "/a/b//c/"},
                      EncodeCase{"/~user/x-y_z.txt", "/~user/x-y_z.txt"}, EncodeCase{"/100%", "/100%25"},
                      EncodeCase{"/a%20b", "/a%2520b"}, EncodeCase{"/q?h#", "/q%3Fh%23"},
                      EncodeCase{"/$*!'()", "/%24%2A%21%27%28%29"}, EncodeCase{"/\x7f\xff", "/%7F%FF"},
                      EncodeCase{"/AZaz09", "/AZaz09"}, EncodeCase{"/:@,;", "/%3A%40%2C%3B"},
                      EncodeCase{"/\0x"s, "/%00x"}));

TEST(UriEncode, EncodesSlashToo) {
  EXPECT_EQ(uri_encode("a/b c~"), "a%2Fb%20c~");
  EXPECT_EQ(uri_encode(""), "");
}

// ---- canonical query ----------------------------------------------------------------

struct QueryCase {
  std::string_view name;
  QueryList query;
  std::string_view canonical;
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class CanonicalQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(CanonicalQuery, SortsAndEncodes) { EXPECT_EQ(canonical_query(GetParam().query), GetParam().canonical); }

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalQuery,
    ::testing::Values(
        QueryCase{"Empty", {}, ""},
        QueryCase{"SortedByName", {{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
        QueryCase{"RepeatedNameSortedByValue", {{"k", "b"}, {"k", "a"}, {"k", ""}}, "k=&k=a&k=b"},
        QueryCase{"EmptyValueKeepsEquals", {{"lifecycle", ""}}, "lifecycle="},
        QueryCase{"EncodesNamesAndValues", {{"prefix", "a b/c+d=e&f"}, {"list type", "2"}},
                  "list%20type=2&prefix=a%20b%2Fc%2Bd%3De%26f"},
        QueryCase{"UpperCaseBeforeLowerCase", {{"b", ""}, {"B", ""}}, "B=&b="},
        // Sorted after encoding: raw '~' (0x7E) < 0x7F, but "%7F" < "~".
        QueryCase{"SortedByEncodedName", {{"a~", "1"}, {"a\x7f", "2"}}, "a%7F=2&a~=1"},
        QueryCase{"NameThenValue", {{"ab", "1"}, {"a", "2"}}, "a=2&ab=1"},
        QueryCase{"Utf8Value", {{"prefix", "\xc3\xa9t\xc3\xa9"}}, "prefix=%C3%A9t%C3%A9"},
        QueryCase{"ContinuationToken", {{"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}},
                  "continuation-token=1ueGcxLPRx1Tr%2FXYExHnhbYLgveDs2J%2Fwm36Hy4vbOwM%3D"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- header canonicalisation ---------------------------------------------------------

struct HeaderValueCase {
  std::string_view raw;
  std::string_view canonical;
};
void PrintTo(const HeaderValueCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.raw); }

class CanonicalHeaderValue : public ::testing::TestWithParam<HeaderValueCase> {};

TEST_P(CanonicalHeaderValue, TrimsAndCollapses) {
  EXPECT_EQ(canonical_header_value(GetParam().raw), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(Table, CanonicalHeaderValue,
                         ::testing::Values(HeaderValueCase{"abc", "abc"}, HeaderValueCase{"  a   b  ", "a b"},
                                           HeaderValueCase{"a\t \tb", "a b"}, HeaderValueCase{"", ""},
                                           HeaderValueCase{"   ", ""}, HeaderValueCase{"\"etag  x\"", "\"etag x\""},
                                           HeaderValueCase{" a b c ", "a b c"}));

TEST(SignS3Request, HeadersLowerCasedSortedAndCollapsed) {
  auto r = sign_s3_request(example_credentials(), "us-east-1", "GET", "h", "/k", {},
                           {{"X-Amz-Meta-Zed", "  one   two "}, {"Content-Type", "text/plain"}, {"If-Match", "\"e\""}},
                           "", example_time());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->signed_headers, "content-type;host;if-match;x-amz-content-sha256;x-amz-date;x-amz-meta-zed");
  EXPECT_THAT(r->canonical_request,
              HasSubstr("\ncontent-type:text/plain\nhost:h\nif-match:\"e\"\nx-amz-content-sha256:" +
                        std::string(kEmptySha) + "\nx-amz-date:20130524T000000Z\nx-amz-meta-zed:one two\n\n"));
  EXPECT_THAT(r->headers, Contains(Pair("x-amz-meta-zed", "one two")));
  EXPECT_THAT(r->headers, Contains(Pair("content-type", "text/plain")));
}

// The signature covers every signed part: changing any one changes it.
TEST(SignS3Request, SignatureDependsOnEachPart) {
  auto sign = [](std::string_view region, std::string_view path, QueryList q, HeaderList h, std::string_view body,
                 std::optional<std::string> token) {
    auto r = sign_s3_request(example_credentials(std::move(token)), region, "GET", "h", path, q, std::move(h), body,
                             example_time());
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *header(*r, "authorization") : std::string();
  };
  const std::string base = sign("us-east-1", "/k", {}, {}, "", std::nullopt);
  EXPECT_NE(base, sign("eu-west-1", "/k", {}, {}, "", std::nullopt));
  EXPECT_NE(base, sign("us-east-1", "/K", {}, {}, "", std::nullopt));
  EXPECT_NE(base, sign("us-east-1", "/k", {{"a", ""}}, {}, "", std::nullopt));
  EXPECT_NE(base, sign("us-east-1", "/k", {}, {{"if-match", "x"}}, "", std::nullopt));
  EXPECT_NE(base, sign("us-east-1", "/k", {}, {}, "x", std::nullopt));
  EXPECT_NE(base, sign("us-east-1", "/k", {}, {}, "", "t"));
}

}  // namespace
