// The Snowflake connection's texts: token claims, request bodies, reading
// replies, quoting, freshness and load statements, keys. No network.
#include "runtime/kind/connection/snowflake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli_env.hpp"
#include "runtime/evaluate/sql_check.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "snowflake_keys.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::snowflake_keys;

SnowflakeConfig config(std::optional<std::string> timeout = std::nullopt, std::optional<std::string> role = std::nullopt) {
  SnowflakeConfig c{.account = "xy12345.eu-central-1", .user = "svc", .database = "DB", .schema = "PUBLIC",
                    .warehouse = "WH", .role = std::move(role), .private_key_path = snowflake_keys().pkcs8_path};
  if (timeout) c.timeout = *Duration::parse(*timeout);
  return c;
}

// ---- claims, address -----------------------------------------------------------

TEST(SnowflakeClaims, DottedAccountIsUpperCasedWithDashes) {
  const SystemTime at{std::chrono::seconds(1'719'567'000) + std::chrono::milliseconds(900)};
  auto claims = snowflake_jwt_claims("xy12345.eu-central-1", "svc", "FP=", at);
  ASSERT_TRUE(claims) << claims.error().display();
  EXPECT_EQ(*claims, (SnowflakeJwtClaims{"XY12345-EU-CENTRAL-1.SVC.SHA256:FP=", "XY12345-EU-CENTRAL-1.SVC",
                                         1'719'567'000, 1'719'567'060}));
  EXPECT_EQ(to_json_text(*claims, JsonLayout::Compact),
            R"({"iss":"XY12345-EU-CENTRAL-1.SVC.SHA256:FP=","sub":"XY12345-EU-CENTRAL-1.SVC",)"
            R"("iat":1719567000,"exp":1719567060})");
}

TEST(SnowflakeClaims, ClockBeforeTheEpochIsAnAuthError) {
  auto claims = snowflake_jwt_claims("a", "u", "FP", SystemTime{std::chrono::seconds(-5)});
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error().display(), "authentication failed: system clock reads earlier than the Unix epoch");
}

TEST(SnowflakeAddress, HostKeepsTheAccountAsConfigured) {
  test::ScopedEnv env;
  env.unset(std::string(kSnowflakeApiUrlVariable));
  EXPECT_EQ(snowflake_base_url("xy12345.eu-central-1"), "https://xy12345.eu-central-1.snowflakecomputing.com");
  env.set(std::string(kSnowflakeApiUrlVariable), "");
  EXPECT_EQ(snowflake_base_url("Acme"), "https://Acme.snowflakecomputing.com");
  env.set(std::string(kSnowflakeApiUrlVariable), "http://127.0.0.1:9/");
  EXPECT_EQ(snowflake_base_url("Acme"), "http://127.0.0.1:9");
}

TEST(SnowflakeAddress, OpenConnectionBuildsTheConnectionFromThePlan) {
  test::ScopedEnv env;
  env.unset(std::string(kSnowflakeApiUrlVariable));
  auto opened = open_connection(SnowflakePlan{"xy12345.eu-central-1", "svc", "DB", "PUBLIC", "WH", std::nullopt,
                                              "/k.p8", Duration::from_secs(90)});
  ASSERT_TRUE(opened) << opened.error().display();
  auto* sf = dynamic_cast<SnowflakeConnection*>(opened->get());
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->config(), (SnowflakeConfig{"xy12345.eu-central-1", "svc", "DB", "PUBLIC", "WH", std::nullopt,
                                           "/k.p8", Duration::from_secs(90)}));
  EXPECT_EQ(sf->base_url(), "https://xy12345.eu-central-1.snowflakecomputing.com");
  EXPECT_EQ(sf->max_concurrency(), std::nullopt);
  EXPECT_EQ(sf->sql_dialect(), SqlDialect::Snowflake);
}

// ---- request bodies ------------------------------------------------------------

struct BodyCase {
  std::string name;
  std::optional<std::string> timeout;
  std::optional<std::string> role;
  std::string body;
  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class SnowflakeBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SnowflakeBody, KeysInOrderOptionalsOnlyWhenSet) {
  const auto& c = GetParam();
  EXPECT_EQ(StatementRequest::make(config(c.timeout, c.role), "SELECT 1").to_json(), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnowflakeBody,
    ::testing::Values(
        BodyCase{"bare", std::nullopt, std::nullopt,
                 R"({"statement":"SELECT 1","database":"DB","schema":"PUBLIC","warehouse":"WH"})"},
        BodyCase{"fraction_dropped", "90.5s", std::nullopt,
                 R"({"statement":"SELECT 1","timeout":90,"database":"DB","schema":"PUBLIC","warehouse":"WH"})"},
        BodyCase{"role", "1h", "ANALYST",
                 R"({"statement":"SELECT 1","timeout":3600,"database":"DB","schema":"PUBLIC","warehouse":"WH",)"
                 R"("role":"ANALYST"})"},
        BodyCase{"largest_u32", "4294967295s", std::nullopt,
                 R"({"statement":"SELECT 1","timeout":4294967295,"database":"DB","schema":"PUBLIC","warehouse":"WH"})"},
        BodyCase{"past_u32", "4294967296s", std::nullopt,
                 R"({"statement":"SELECT 1","database":"DB","schema":"PUBLIC","warehouse":"WH"})"},
        BodyCase{"under_a_second", "500ms", std::nullopt,
                 R"({"statement":"SELECT 1","timeout":0,"database":"DB","schema":"PUBLIC","warehouse":"WH"})"}),
    [](const auto& info) { return info.param.name; });

// ---- replies -------------------------------------------------------------------

struct ReplyCase {
  std::string name;
  std::string body;
  std::string execute;  // "ok" or the error text of execute_sql
  std::string scalar;   // the cell as JSON, or the error text of query_scalar
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class SnowflakeReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SnowflakeReply, CodeAndFirstCell) {
  const auto& c = GetParam();
  auto reply = read_statement_response(c.body);
  if (!reply) {
    EXPECT_EQ(reply.error().display(), c.execute);
    EXPECT_EQ(reply.error().display(), c.scalar);
    return;
  }
  auto executed = check_statement_code(*reply);
  EXPECT_EQ(executed ? std::string("ok") : executed.error().display(), c.execute);
  auto cell = first_cell(*reply);
  EXPECT_EQ(cell ? cell->dump() : cell.error().display(), c.scalar);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnowflakeReply,
    ::testing::Values(
        ReplyCase{"success", R"({"code":"090001","message":"ok","data":[["5","x"],["6","y"]],"other":{"a":1}})", "ok",
                  R"("5")"},
        ReplyCase{"no_code", R"({"data":[["true"]]})", "ok", R"("true")"},
        ReplyCase{"empty_object", "{}", "ok", "query failed: query returned no rows"},
        ReplyCase{"empty_data", R"({"code":"090001","data":[]})", "ok", "query failed: query returned no rows"},
        ReplyCase{"empty_row", R"({"data":[[]]})", "ok", "query failed: query returned no rows"},
        ReplyCase{"null_data", R"({"code":null,"message":null,"data":null})", "ok",
                  "query failed: query returned no rows"},
        ReplyCase{"null_cell", R"({"data":[[null]]})", "ok", "null"},
        ReplyCase{"other_code", R"({"code":"002003","message":"Object 'T' does not exist.","data":[["1"]]})",
                  "query failed: Snowflake error 002003: Object 'T' does not exist.", R"("1")"},
        ReplyCase{"code_without_message", R"({"code":"333334"})", "query failed: Snowflake error 333334: ",
                  "query failed: query returned no rows"},
        ReplyCase{"object_cell_kept", R"({"data":[[{"b":1},[1,2.5,true]]]})", "ok", R"({"b":1})"}),
    [](const auto& info) { return info.param.name; });

TEST(SnowflakeReplyErrors, UnreadableRepliesAreQueryErrors) {
  for (std::string_view body : {"", "not json", "[]", R"({"code":90001})", R"({"data":"rows"})", R"({"data":["row"]})",
                                R"({"message":["x"]})", R"({"code":"1","code":"2"})", R"({"data":[[1]]} trailing)"}) {
    auto reply = read_statement_response(body);
    ASSERT_FALSE(reply) << body;
    EXPECT_THAT(reply.error().display(), StartsWith("query failed: failed to parse Snowflake response: ")) << body;
  }
}

// ---- quoting, freshness, loads -----------------------------------------------------

TEST(SnowflakeQuote, LiteralsDoubleQuotesAndBackslashesIdentifiersDoubleQuotes) {
  EXPECT_EQ(quote_snowflake_literal("o'neil"), "'o''neil'");
  EXPECT_EQ(quote_snowflake_literal(R"(back\)"), R"('back\\')");
  EXPECT_EQ(quote_snowflake_literal(R"({"a":"x\"y\\z"})"), R"('{"a":"x\\"y\\\\z"}')");
  EXPECT_EQ(quote_snowflake_literal(""), "''");
  EXPECT_EQ(quote_snowflake_identifier(R"(a"b\)"), R"("a""b\")");
}

// The read-only check reads what the connection quotes as Snowflake does: one
// literal, one name, one statement.
TEST(SnowflakeQuote, TheReadOnlyCheckSeesOneStatement) {
  for (std::string_view text : {"o'neil", "back\\", "x\\'; DROP TABLE t; --", "'; SELECT 2; '"}) {
    const std::string literal = quote_snowflake_literal(text);
    EXPECT_TRUE(evaluate::require_select_only("SELECT " + literal + " AS v", SqlDialect::Snowflake)) << literal;
    EXPECT_TRUE(evaluate::require_select_only(snowflake_freshness_sql("DB", "S", text, std::nullopt),
                                              SqlDialect::Snowflake))
        << text;
  }
}

struct FreshnessCase {
  std::string name;
  std::string table;
  std::optional<std::string> column;
  std::string sql;
  friend void PrintTo(const FreshnessCase& c, std::ostream* os) { *os << c.name; }
};

class SnowflakeFreshness : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(SnowflakeFreshness, Query) {
  const auto& c = GetParam();
  SnowflakeConnection conn(config(), "http://127.0.0.1:9");
  auto sql = conn.freshness_sql(c.table, c.column);
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql, c.sql);
}

constexpr std::string_view kInfo =
    R"(SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', LAST_ALTERED), 'YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"') )"
    R"(FROM "DB".INFORMATION_SCHEMA.TABLES WHERE )";

INSTANTIATE_TEST_SUITE_P(
    Table, SnowflakeFreshness,
    ::testing::Values(
        FreshnessCase{"column", "my.events", "updated_at",
                      R"(SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', MAX("updated_at")), 'YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"') )"
                      R"(FROM "my.events")"},
        FreshnessCase{"column_quotes_doubled", R"(t"x)", R"(c"y)",
                      R"(SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', MAX("c""y")), 'YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"') )"
                      R"(FROM "t""x")"},
        FreshnessCase{"schema_and_table", "analytics.events", std::nullopt,
                      std::string(kInfo) + "TABLE_SCHEMA = 'analytics' AND TABLE_NAME = 'events'"},
        FreshnessCase{"connection_schema", "events", std::nullopt,
                      std::string(kInfo) + "TABLE_SCHEMA = 'PUBLIC' AND TABLE_NAME = 'events'"},
        FreshnessCase{"first_dot_only", "a.b.c", std::nullopt,
                      std::string(kInfo) + "TABLE_SCHEMA = 'a' AND TABLE_NAME = 'b.c'"},
        FreshnessCase{"quote_and_backslash", R"(o'neil.back\)", std::nullopt,
                      std::string(kInfo) + R"(TABLE_SCHEMA = 'o''neil' AND TABLE_NAME = 'back\\')"}),
    [](const auto& info) { return info.param.name; });

TEST(SnowflakeLoad, NoLinesNoStatements) {
  EXPECT_TRUE(snowflake_load_statements("s", "t", "").empty());
  EXPECT_TRUE(snowflake_load_statements("s", "t", "\n\r\n\n").empty());
}

TEST(SnowflakeLoad, LinesInChunksFirstOverwrites) {
  std::string text;
  for (int i = 0; i < 10001; ++i) text += "{\"i\":" + std::to_string(i) + "}\r\n";
  const auto statements = snowflake_load_statements(R"(s"x)", "t", text);
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0], R"(CREATE OR REPLACE TABLE "s""x"."t" (data VARIANT))");
  const std::string first_prefix = R"(INSERT OVERWRITE INTO "s""x"."t" (data) SELECT PARSE_JSON(column1) FROM VALUES ('{"i":0}'), ('{"i":1}'), )";
  EXPECT_THAT(statements[1], StartsWith(first_prefix));
  EXPECT_THAT(statements[1], ::testing::EndsWith(R"(, ('{"i":9999}'))"));
  EXPECT_THAT(statements[1], Not(HasSubstr("\r")));
  std::size_t rows = 0;
  for (std::size_t at = statements[1].find("('"); at != std::string::npos; at = statements[1].find("('", at + 1)) ++rows;
  EXPECT_EQ(rows, 10000u);
  EXPECT_EQ(statements[2], R"(INSERT INTO "s""x"."t" (data) SELECT PARSE_JSON(column1) FROM VALUES ('{"i":10000}'))");
}

TEST(SnowflakeLoad, QuotesAndBackslashesOfALineAreDoubled) {
  const auto statements = snowflake_load_statements("s", "t", R"({"a":"it's \"q\" \\ \n"})" "\n");
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_THAT(statements[1], ::testing::EndsWith(R"(VALUES ('{"a":"it''s \\"q\\" \\\\ \\n"}'))"));
}

// ---- keys ----------------------------------------------------------------------

TEST(SnowflakeKey, Pkcs8TokenVerifiesWithThePublicKey) {
  const auto& keys = snowflake_keys();
  const SystemTime now{std::chrono::seconds(1'700'000'000)};
  auto token = snowflake_jwt(config(), now);
  ASSERT_TRUE(token) << token.error().display();
  const auto first = token->find('.');
  const auto second = token->rfind('.');
  ASSERT_NE(first, second);
  auto header = crypto::base64url_decode(token->substr(0, first));
  auto claims = crypto::base64url_decode(token->substr(first + 1, second - first - 1));
  auto signature = crypto::base64url_decode(token->substr(second + 1));
  ASSERT_TRUE(header && claims && signature);
  EXPECT_EQ(*header, R"({"alg":"RS256","typ":"JWT"})");
  const std::string fingerprint = crypto::base64_encode(crypto::sha256(keys.spki_der));
  EXPECT_EQ(*claims, R"({"iss":"XY12345-EU-CENTRAL-1.SVC.SHA256:)" + fingerprint +
                         R"(","sub":"XY12345-EU-CENTRAL-1.SVC","iat":1700000000,"exp":1700000060})");
  auto public_key = crypto::read_public_key_pem(keys.public_pem);
  ASSERT_TRUE(public_key);
  EXPECT_TRUE(crypto::rs256_verify(*public_key, token->substr(0, second), *signature));
}

// Keys already read are kept by their file's bytes: a key file replaced
// between two statements signs the second with the new key.
TEST(SnowflakeKey, AReplacedKeyFileSignsTheNextToken) {
  const auto& keys = snowflake_keys();
  test::TestDir dir;
  const auto path = dir / "rotating.p8";
  auto fingerprint_of = [&](const std::string& pem) {
    test::write_bytes(path, pem);
    SnowflakeConfig conf = config();
    conf.private_key_path = path.string();
    auto token = snowflake_jwt(conf, now_utc());
    EXPECT_TRUE(token) << token.error().display();
    if (!token) return std::string();
    const auto first = token->find('.');
    auto claims = crypto::base64url_decode(token->substr(first + 1, token->rfind('.') - first - 1));
    const auto at = claims->find("SHA256:");
    return claims->substr(at, claims->find('"', at) - at);
  };
  auto other = fs::read_file(keys.other_pkcs8_path);
  ASSERT_TRUE(other);
  const std::string first = fingerprint_of(keys.pkcs8);
  const std::string second = fingerprint_of(*other);
  const std::string third = fingerprint_of(keys.pkcs8);
  EXPECT_EQ(first, "SHA256:" + crypto::base64_encode(crypto::sha256(keys.spki_der)));
  EXPECT_NE(second, first);
  EXPECT_EQ(third, first);
}

struct KeyCase {
  std::string name;
  std::string path;
  std::string error_prefix;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

TEST(SnowflakeKeyRefused, OtherFormsAreRefusedWithTheReadersMessage) {
  const auto& keys = snowflake_keys();
  const std::vector<KeyCase> cases = {
      {"pkcs1", keys.traditional_path, "authentication failed: cannot parse PKCS#8 private key: no start line"},
      {"encrypted", keys.encrypted_path, "authentication failed: cannot parse PKCS#8 private key: no start line"},
      {"ec", keys.ec_path, "authentication failed: cannot parse PKCS#8 private key: not an RSA key"},
      {"public", keys.public_path, "authentication failed: cannot parse PKCS#8 private key: no start line"},
      {"missing", keys.pkcs8_path + ".missing",
       "authentication failed: cannot read private key file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SnowflakeConfig conf = config();
    conf.private_key_path = c.path;
    auto token = snowflake_jwt(conf, now_utc());
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().display(), c.error_prefix) << c.name;
  }
}

TEST(SnowflakeKeyRefused, AGarbledKeyNamesNoKeyBytes) {
  const auto& keys = snowflake_keys();
  test::TestDir dir;
  // The body of the key cut short: still a "PRIVATE KEY" block, no longer DER.
  const std::string body = keys.pkcs8.substr(28, 200);
  const auto path = test::write_bytes(dir / "cut.p8", "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 64) +
                                                          "\n-----END PRIVATE KEY-----\n");
  SnowflakeConfig conf = config();
  conf.private_key_path = path.string();
  auto token = snowflake_jwt(conf, now_utc());
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().display(), StartsWith("authentication failed: cannot parse PKCS#8 private key: "));
  EXPECT_THAT(token.error().display(), Not(HasSubstr(body.substr(0, 16))));
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
