/*
 * Tests how plan_connection and connect turn a resolved connection into a plan or an open
 * connection. Directly declared Snowflake and BigQuery warehouses take their own timeout, or else
 * the default passed in, which is kOneHour in every call here. dbt connections read profiles.yml
 * from a directory under the test's TestDir, or from HOME/.dbt when no directory is given, then
 * pick the profile's target and keep only that profile's own timeout. Profile lookup and parse
 * failures come back as Auth errors, while a bad adapter type or field gives its own error text.
 * The last test opens a DuckDB connection through dbt and runs SQL on it.
 */
#include "runtime/kind/connection/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli_env.hpp"
#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "runtime/kind/connection/snowflake.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using ::testing::StartsWith;
using test::ScopedEnv;
using test::TestDir;

// Seconds and nanoseconds, as in the DurationValue pairs below where {1, 500'000'000} prints as
// "1s 500ms"; it is the default timeout handed to every plan_connection and connect call in this
// file.
constexpr DurationValue kOneHour{3600, 0};

// Builds a directly declared Snowflake warehouse; the timeout text goes through Duration::parse
// and is dereferenced, so callers pass only text that parses, such as "90s", or nullopt to leave
// the default in force.
ResolvedConnection snowflake(std::optional<std::string> timeout) {
  ResolvedSnowflake sf{.name = "sf", .account = "acme", .user = "u", .database = "db", .schema = "s",
                       .warehouse = "wh", .role = "r", .private_key_path = "/k.p8"};
  if (timeout) sf.timeout = *Duration::parse(*timeout);
  return sf;
}

// Same for BigQuery; its location "EU" is dropped by planning (see
// BigQueryCarriesIdentityButNotLocation), and its identity_env carries one credentials variable
// through to the connection.
ResolvedConnection bigquery(std::optional<std::string> timeout) {
  ResolvedBigQuery bq{.name = "bq", .project = "p", .dataset = "d", .execution_project = "e",
                      .method = "service-account", .keyfile = "/key.json", .location = "EU",
                      .identity_env = subprocess::EnvMap{{"GOOGLE_APPLICATION_CREDENTIALS", "/c.json"}}};
  if (timeout) bq.timeout = *Duration::parse(*timeout);
  return bq;
}

// Only the direct Snowflake and BigQuery plans hold a timeout here; any other variant gives
// nullopt, which the ASSERT in OwnTimeoutElseDefault would report.
std::optional<Duration> plan_timeout(const ConnectPlan& plan) {
  if (auto* sf = std::get_if<SnowflakePlan>(&plan)) return sf->timeout;
  if (auto* bq = std::get_if<BigQueryPlan>(&plan)) return bq->timeout;
  return std::nullopt;
}

TEST(ConnectTimeout, DefaultTextIsTheFormattersText) {
  EXPECT_EQ(default_timeout_duration({3600, 0}).text(), "1h");
  EXPECT_EQ(default_timeout_duration({5400, 0}).text(), "1h 30m");
  const Duration fraction = default_timeout_duration({1, 500'000'000});
  EXPECT_EQ(fraction.text(), "1s 500ms");
  EXPECT_EQ(fraction.value(), (DurationValue{1, 500'000'000}));
}

// PrintTo prints only the name, so gtest labels a failing case by name instead of dumping the
// struct's bytes.
struct DirectCase {
  std::string name;
  ResolvedConnection resolved;
  std::string timeout;  // the planned timeout's text
  friend void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectDirectTimeout : public ::testing::TestWithParam<DirectCase> {};

// A directly declared warehouse: its own timeout, else the default.
TEST_P(ConnectDirectTimeout, OwnTimeoutElseDefault) {
  // The "1h" expected in the *_default cases comes from kOneHour here, since those declarations
  // carry no timeout.
  auto plan = plan_connection(GetParam().resolved, kOneHour);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto timeout = plan_timeout(*plan);
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(timeout->text(), GetParam().timeout);
}

// The name lambda makes each case's name its test-name suffix, so names must stay letters, digits
// and underscores as gtest requires.
INSTANTIATE_TEST_SUITE_P(ConnectDirectTimeout, ConnectDirectTimeout,
                         ::testing::Values(DirectCase{"snowflake_default", snowflake(std::nullopt), "1h"},
                                           DirectCase{"snowflake_own", snowflake("90s"), "90s"},
                                           DirectCase{"bigquery_default", bigquery(std::nullopt), "1h"},
                                           DirectCase{"bigquery_own", bigquery("2m 30s"), "2m 30s"}),
                         [](const auto& info) { return info.param.name; });

TEST(ConnectDirect, SnowflakeSettingsAreCopied) {
  auto plan = plan_connection(snowflake(std::nullopt), kOneHour);
  ASSERT_TRUE(plan.has_value());
  // Positional fields follow SnowflakePlan's order; the missing timeout is filled with the
  // default, so the plan holds an explicit 3600 s.
  EXPECT_EQ(std::get<SnowflakePlan>(*plan),
            (SnowflakePlan{"acme", "u", "db", "s", "wh", "r", "/k.p8", Duration::from_secs(3600)}));
}

TEST(ConnectDirect, BigQueryCarriesIdentityButNotLocation) {
  auto plan = plan_connection(bigquery(std::nullopt), kOneHour);
  ASSERT_TRUE(plan.has_value());
  const auto& bq = std::get<BigQueryPlan>(*plan);
  // BigQueryPlan has no location slot, so "EU" does not appear; the identity env is carried
  // unchanged after the timeout.
  EXPECT_EQ(bq, (BigQueryPlan{"p", "d", "e", "service-account", "/key.json", Duration::from_secs(3600),
                              subprocess::EnvMap{{"GOOGLE_APPLICATION_CREDENTIALS", "/c.json"}}}));
}

TEST(ConnectDirect, DuckDbHasNoTimeoutAndKeepsPathAsWritten) {
  // The path keeps "~" and "$DB" unexpanded; DuckDB reports a concurrency limit of 1, where
  // BigQuery reports none.
  auto conn = connect(ResolvedDuckDb{.name = "local", .path = "~/data/$DB.duckdb"}, kOneHour);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto* duckdb = dynamic_cast<DuckDbConnection*>(conn->get());
  ASSERT_NE(duckdb, nullptr);
  EXPECT_EQ(duckdb->path(), "~/data/$DB.duckdb");
  EXPECT_EQ((*conn)->max_concurrency(), std::optional<std::size_t>(1));
}

TEST(ConnectDirect, BigQueryConnectionHoldsItsSettings) {
  auto conn = connect(bigquery("90s"), kOneHour);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto* bq = dynamic_cast<BigQueryConnection*>(conn->get());
  ASSERT_NE(bq, nullptr);
  // BigQueryConfig takes the keyfile before the execution project, unlike the plan's order, and
  // the own "90s" timeout wins over kOneHour.
  EXPECT_EQ(bq->config(), (BigQueryConfig{"p", "d", "/key.json", "e", *Duration::parse("90s")}));
  EXPECT_EQ(bq->identity_env(), (subprocess::EnvMap{{"GOOGLE_APPLICATION_CREDENTIALS", "/c.json"}}));
  EXPECT_EQ(bq->sql_dialect(), SqlDialect::BigQuery);
  EXPECT_EQ(bq->max_concurrency(), std::nullopt);
}

TEST(ConnectDirect, BigQueryMethodIsJudgedAtConnect) {
  // No method check happens while building this declaration; connect rejects "OAuth" and reports
  // it under the unsupported-adapter text with the method as written.
  ResolvedBigQuery bq{.name = "bq", .project = "p", .dataset = "d", .method = "OAuth"};
  auto conn = connect(bq, kOneHour);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), "unsupported adapter type: bigquery auth method 'OAuth'");
}

// ---- Through dbt profiles -------------------------------------------------------

class ConnectDbt : public ::testing::Test {
 protected:
  // Points HOME into the test directory so the fallback path HOME/.dbt/profiles.yml lies inside
  // it.
  void SetUp() override { env_.set("HOME", (dir_ / "home").string()); }
  // A profile `p` whose default target `t` is the given output.
  std::string write_output(const std::string& output, const std::string& where = "profiles") {
    // The output text is appended under `t:`, so its lines must be indented six spaces; the
    // returned directory is what dbt() takes as profiles_dir.
    test::write_bytes(dir_ / where / "profiles.yml", "p:\n  target: t\n  outputs:\n    t:\n" + output);
    return (dir_ / where).string();
  }
  // Profile "p" matches write_output's profile; a nullopt target means the profile's own default
  // target `t` is used.
  ResolvedDbt dbt(std::optional<std::string> profiles_dir, std::string profile = "p",
                  std::optional<std::string> target = std::nullopt) {
    return ResolvedDbt{.name = "d", .profile = std::move(profile), .target = std::move(target),
                       .profiles_dir = std::move(profiles_dir)};
  }

  // Declared before env_, so env_ is destroyed first, in reverse order of declaration.
  TestDir dir_;
  ScopedEnv env_;
};

// A Snowflake output with every required key and no role or timeout; cases append their extra
// lines to it.
constexpr std::string_view kSnowflakeOutput =
    "      type: snowflake\n      account: acme\n      user: u\n      database: db\n"
    "      schema: s\n      warehouse: wh\n      private_key_path: /k.p8\n";

struct DbtSnowflakeCase {
  std::string name;
  std::string extra;                   // more lines of the output
  // Expected role: nullopt both when absent and when the value is not text.
  std::optional<std::string> role;
  std::optional<std::string> timeout;  // the planned timeout's text
  friend void PrintTo(const DbtSnowflakeCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectDbtSnowflake : public ConnectDbt, public ::testing::WithParamInterface<DbtSnowflakeCase> {};

// Only the profile's own timeout counts; the default is not applied.
TEST_P(ConnectDbtSnowflake, RoleAndTimeoutOnlyInTheirForm) {
  const auto& c = GetParam();
  const std::string dir = write_output(std::string(kSnowflakeOutput) + c.extra);
  // kOneHour is passed, yet the "plain" case expects no timeout, showing dbt outputs ignore the
  // default.
  auto plan = plan_connection(dbt(dir), kOneHour);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const auto& sf = std::get<SnowflakePlan>(*plan);
  EXPECT_EQ(sf.account, "acme");
  EXPECT_EQ(sf.private_key_path, "/k.p8");
  EXPECT_EQ(sf.role, c.role);
  // Maps the optional Duration to optional text so the absent and present cases compare in one
  // expectation.
  EXPECT_EQ(sf.timeout ? std::optional<std::string>(sf.timeout->text()) : std::nullopt, c.timeout);
}

// query_timeout 300 plans as "5m"; a numeric role, a negative timeout and a quoted timeout are
// each dropped to nullopt rather than failing the plan.
INSTANTIATE_TEST_SUITE_P(
    ConnectDbtSnowflake, ConnectDbtSnowflake,
    ::testing::Values(DbtSnowflakeCase{"plain", "", std::nullopt, std::nullopt},
                      DbtSnowflakeCase{"role_and_timeout", "      role: r\n      query_timeout: 300\n", "r", "5m"},
                      DbtSnowflakeCase{"numeric_role", "      role: 7\n", std::nullopt, std::nullopt},
                      DbtSnowflakeCase{"negative_timeout", "      query_timeout: -5\n", std::nullopt, std::nullopt},
                      DbtSnowflakeCase{"quoted_timeout", "      query_timeout: \"300\"\n", std::nullopt,
                                       std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct DbtFaultCase {
  std::string name;
  std::string output;  // the output's lines
  std::string error;   // display text
  friend void PrintTo(const DbtFaultCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectDbtFaults : public ConnectDbt, public ::testing::WithParamInterface<DbtFaultCase> {};

// Goes through connect, so both planning faults and the BigQuery method check are covered.
TEST_P(ConnectDbtFaults, ReportsTheFirstFault) {
  const auto& c = GetParam();
  auto conn = connect(dbt(write_output(c.output)), kOneHour);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), c.error);
}

// Type matching is case-sensitive; in snowflake_earlier_key_wins both user and private_key_path
// are missing and user is reported; a numeric path or key path counts as missing.
INSTANTIATE_TEST_SUITE_P(
    ConnectDbtFaults, ConnectDbtFaults,
    ::testing::Values(
        DbtFaultCase{"capital_type", "      type: Snowflake\n", "unsupported adapter type: Snowflake"},
        DbtFaultCase{"unknown_type", "      type: postgres\n", "unsupported adapter type: postgres"},
        DbtFaultCase{"empty_type", "      type: \"\"\n", "unsupported adapter type: "},
        DbtFaultCase{"duckdb_numeric_path", "      type: duckdb\n      path: 5\n",
                     "missing required field 'path' in profile output"},
        DbtFaultCase{"snowflake_earlier_key_wins",
                     "      type: snowflake\n      account: a\n      database: d\n      schema: s\n"
                     "      warehouse: w\n",
                     "missing required field 'user' in profile output"},
        DbtFaultCase{"snowflake_key_path",
                     "      type: snowflake\n      account: a\n      user: u\n      database: d\n"
                     "      schema: s\n      warehouse: w\n      private_key_path: 1\n",
                     "missing required field 'private_key_path' in profile output"},
        DbtFaultCase{"bigquery_without_dataset", "      type: bigquery\n      project: p\n",
                     "missing required field 'dataset' in profile output"},
        DbtFaultCase{"bigquery_unknown_method",
                     "      type: bigquery\n      project: p\n      dataset: d\n      method: oauth2\n",
                     "unsupported adapter type: bigquery auth method 'oauth2'"}),
    [](const auto& info) { return info.param.name; });

// Even with kOneHour given, the dbt Snowflake config has no timeout, and no role since the output
// has none.
TEST_F(ConnectDbt, SnowflakeOutputOpensASnowflakeConnectionWithoutTheDefaultTimeout) {
  auto conn = connect(dbt(write_output(std::string(kSnowflakeOutput))), kOneHour);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto* sf = dynamic_cast<SnowflakeConnection*>(conn->get());
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->config(), (SnowflakeConfig{"acme", "u", "db", "s", "wh", std::nullopt, "/k.p8", std::nullopt}));
}

// Profile, target and file lookup failures all come back as Kind::Auth with "authentication
// failed: " before the profile error's own text; the missing file's path is the directory plus
// "/profiles.yml".
TEST_F(ConnectDbt, ProfileErrorsBecomeAuth) {
  const std::string dir = write_output("      type: duckdb\n      path: x.duckdb\n");
  struct Case {
    ResolvedDbt resolved;
    std::string error;
  };
  const std::string missing_dir = (dir_ / "nowhere").string();
  for (const auto& c : {
           Case{dbt(dir, "absent"), "authentication failed: profile 'absent' not found in profiles.yml"},
           Case{dbt(dir, "p", "prod"), "authentication failed: target 'prod' not found in profile 'p'"},
           Case{dbt(missing_dir),
                "authentication failed: profiles.yml not found at " + missing_dir + "/profiles.yml"},
       }) {
    auto conn = connect(c.resolved, kOneHour);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, ConnectionError::Kind::Auth);
    EXPECT_EQ(conn.error().display(), c.error);
  }
}

// The output map is present but `target` is absent, so parsing fails; StartsWith is used since the
// parser's message may continue past that text.
TEST_F(ConnectDbt, BrokenProfilesFileIsAuthWithParseText) {
  test::write_bytes(dir_ / "broken" / "profiles.yml", "p:\n  outputs: {}\n");
  auto conn = connect(dbt((dir_ / "broken").string()), kOneHour);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().display(),
              StartsWith("authentication failed: failed to parse profiles.yml: missing field `target`"));
}

// With no profiles_dir the file is read from HOME/.dbt, and the templated path is passed on
// exactly as written.
TEST_F(ConnectDbt, WithoutProfilesDirReadsTheUsersFile) {
  test::write_bytes(dir_ / "home" / ".dbt" / "profiles.yml",
                   "p:\n  target: t\n  outputs:\n    t:\n      type: duckdb\n      path: \"{{ var('x') }}.duckdb\"\n");
  auto conn = connect(dbt(std::nullopt), kOneHour);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto* duckdb = dynamic_cast<DuckDbConnection*>(conn->get());
  ASSERT_NE(duckdb, nullptr);
  EXPECT_EQ(duckdb->path(), "{{ var('x') }}.duckdb");  // as written, not rendered
}

TEST_F(ConnectDbt, ExplicitTargetPicksThatOutput) {
  test::write_bytes(dir_ / "profiles" / "profiles.yml",
                   "p:\n  target: t\n  outputs:\n    t: {type: duckdb, path: a.duckdb}\n"
                   "    other: {type: duckdb, path: b.duckdb}\n");
  auto conn = connect(dbt((dir_ / "profiles").string(), "p", "other"), kOneHour);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_EQ(dynamic_cast<DuckDbConnection&>(**conn).path(), "b.duckdb");
}

// A dbt BigQuery plan carries the whole output map; connect then reads
// job_execution_timeout_seconds, 60 here, shown as "1m", as the timeout.
TEST_F(ConnectDbt, BigQueryOutputIsHandedOnWhole) {
  const std::string dir = write_output(
      "      type: bigquery\n      project: p\n      dataset: d\n      job_execution_timeout_seconds: 60\n");
  auto plan = plan_connection(dbt(dir), kOneHour);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const auto& output = std::get<DbtBigQueryPlan>(*plan).output;
  EXPECT_EQ(output.type, "bigquery");
  EXPECT_EQ(require_str(output, "dataset"), std::string("d"));
  EXPECT_EQ(optional_seconds(output, "job_execution_timeout_seconds")->text(), "1m");
  // The same output opens a connection with the profile's time-out, not the default.
  auto conn = connect(dbt(dir), kOneHour);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  const auto& bq = dynamic_cast<BigQueryConnection&>(**conn);
  // Keyfile and execution project are absent from the output, so both are nullopt, and dbt
  // BigQuery has no identity env.
  EXPECT_EQ(bq.config(), (BigQueryConfig{"p", "d", std::nullopt, std::nullopt, Duration::from_secs(60)}));
  EXPECT_EQ(bq.identity_env(), std::nullopt);
}

// The whole road: a dbt connection resolved to DuckDB answers a query.
TEST_F(ConnectDbt, DbtDuckDbConnectionRunsStatements) {
  // Prepares env_ for DuckDB under the test home before any connection is opened.
  test::prepare_duckdb_env(env_, dir_ / "home");
  const std::string db = (dir_ / "via-dbt.duckdb").string();
  const std::string dir = write_output("      type: duckdb\n      path: \"" + db + "\"\n");
  auto conn = connect(dbt(dir), kOneHour);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto runtime = test::make_runtime();
  // execute_sql and query_scalar are coroutines; block_on runs each to completion on the test
  // runtime, in order, so the table exists before it is queried.
  auto made = runtime->block_on((*conn)->execute_sql("CREATE TABLE t AS SELECT 11 AS v"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto got = runtime->block_on((*conn)->query_scalar("SELECT v FROM t"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, nlohmann::json(11));
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
