/*
 * Tests the DuckDB connection in two layers: first the pure helpers that build the program's
 * arguments, read its JSON output, and build load and freshness SQL, checked without running
 * anything; then the real `duckdb` program through the DuckDbCli fixture, which gives each test
 * its own HOME, a runtime and a database path not yet created. Tests that query call make_database
 * or exec first, because a query on a missing file fails. The later tests share one file between
 * several connections and watch the process-wide file_gate, keyed by database_key, to see who
 * waits for whom. Each real run is a separate program, so anything seen across calls was written
 * to the file.
 */
#include "runtime/kind/connection/duckdb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cli_env.hpp"
#include "duckdb_fixture.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/async.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using test::DuckDbCli;
using test::ScopedEnv;
using test::TestDir;
namespace stdfs = std::filesystem;

// ---- Texts built without running anything ---------------------------------------

struct ArgumentsCase {
  std::string name;
  std::string path;
  std::string sql;
  // Whether the arguments end with "-json", the form that query results are read in.
  bool json;
  // Read adds "-readonly", except for in-memory paths, which the program will not open read-only.
  Access access;
  std::vector<std::string> args;
  friend void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbArguments : public ::testing::TestWithParam<ArgumentsCase> {};

// Besides the order of the options, the cases show two rewrites: SQL that starts with a dash gets
// a leading space, and a path that starts with a dash gets "./", so the program never takes either
// as an option.
TEST_P(DuckDbArguments, NoStartupFileThenReadOnlyThenPathSqlJson) {
  const auto& c = GetParam();
  EXPECT_EQ(duckdb_arguments(c.path, c.sql, c.json, c.access), c.args);
}

// Worked cases: "-- note\nSELECT 1" becomes " -- note\nSELECT 1", while "SELECT '-x' AS \"-y\""
// passes unchanged because its dashes are not at the start; "-weird.db" becomes "./-weird.db".
// Both ":memory:" and ":memory:x" get no "-readonly" even with Access::Read.
INSTANTIATE_TEST_SUITE_P(
    DuckDbArguments, DuckDbArguments,
    ::testing::Values(
        ArgumentsCase{"read_json",
                      "db.duckdb",
                      "SELECT 1",
                      true,
                      Access::Read,
                      {"-init", "/dev/null", "-readonly", "db.duckdb", "SELECT 1", "-json"}},
        ArgumentsCase{
            "write_plain", "/abs/db", "SELECT 1", false, Access::Write, {"-init", "/dev/null", "/abs/db", "SELECT 1"}},
        ArgumentsCase{
            "write_json", "db", "SELECT 1", true, Access::Write, {"-init", "/dev/null", "db", "SELECT 1", "-json"}},
        ArgumentsCase{"leading_comment",
                      "db",
                      "-- note\nSELECT 1",
                      true,
                      Access::Read,
                      {"-init", "/dev/null", "-readonly", "db", " -- note\nSELECT 1", "-json"}},
        ArgumentsCase{"dash_path",
                      "-weird.db",
                      "SELECT 1",
                      true,
                      Access::Read,
                      {"-init", "/dev/null", "-readonly", "./-weird.db", "SELECT 1", "-json"}},
        ArgumentsCase{"sql_unchanged",
                      "db",
                      "SELECT '-x' AS \"-y\";\n-- tail",
                      false,
                      Access::Write,
                      {"-init", "/dev/null", "db", "SELECT '-x' AS \"-y\";\n-- tail"}},
        // The program refuses to open an in-memory database read-only.
        ArgumentsCase{"memory_read",
                      ":memory:",
                      "SELECT 1",
                      true,
                      Access::Read,
                      {"-init", "/dev/null", ":memory:", "SELECT 1", "-json"}},
        ArgumentsCase{"named_memory_read",
                      ":memory:x",
                      "SELECT 1",
                      true,
                      Access::Read,
                      {"-init", "/dev/null", ":memory:x", "SELECT 1", "-json"}}),
    [](const auto& info) { return info.param.name; });

// The program's output for one value of `depth` nested lists.
std::string nested(std::size_t depth) {
  // For example, nested(2) gives [{"x":[[]]}]. The depth counted is that of the value of x alone,
  // not the outer array and row object, since nested(128) is accepted and nested(129) refused.
  return "[{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}]";
}

struct ScalarCase {
  std::string name;
  std::string output;
  std::optional<json> value;  // nullopt: an error
  // Compared with StartsWith, because parse failures append the parser's own detail after a fixed
  // prefix.
  std::string error;          // the display text, or its start
  friend void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbScalarOutput : public ::testing::TestWithParam<ScalarCase> {};

// scalar_from_json_output takes the first row and, within it, the column whose name sorts first by
// byte value. In byte_order, "B" (0x42) sorts before "_" (0x5F) and "b" (0x62), so the value is 2.
TEST_P(DuckDbScalarOutput, ReadsFirstRowFirstSortedColumn) {
  const auto& c = GetParam();
  auto got = scalar_from_json_output(c.output);
  if (c.value) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *c.value);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ConnectionError::Kind::Query);
    EXPECT_THAT(got.error().display(), StartsWith(c.error));
  }
}

// Empty or blank output and an empty array all mean no rows; a row with no keys means no columns.
// More than one top-level value, a top-level object, or a row that is not an object are parse
// failures. In brackets_in_a_text, 500 '[' inside a string do not count toward the depth, so the
// depth check must skip string contents.
INSTANTIATE_TEST_SUITE_P(
    DuckDbScalarOutput, DuckDbScalarOutput,
    ::testing::Values(
        ScalarCase{"nothing", "", std::nullopt, "query failed: query returned no rows"},
        ScalarCase{"blanks", " \n\t", std::nullopt, "query failed: query returned no rows"},
        ScalarCase{"empty_array", "[]\n", std::nullopt, "query failed: query returned no rows"},
        ScalarCase{"no_columns", "[{}]", std::nullopt, "query failed: query returned no columns"},
        ScalarCase{"sorted_name", R"([{"z":1,"a":2}])", json(2), ""},
        ScalarCase{"byte_order", R"([{"b":1,"B":2,"_":3}])", json(2), ""},
        ScalarCase{"first_row", "[{\"x\":\"one\"},\n{\"x\":\"two\"}]\n", json("one"), ""},
        ScalarCase{"null", R"([{"x":null}])", json(nullptr), ""},
        ScalarCase{"object", R"([{"x":{"b":1,"a":[true]}}])", json::parse(R"({"a":[true],"b":1})"), ""},
        ScalarCase{"not_json", "oops", std::nullopt, "query failed: failed to parse JSON output: "},
        ScalarCase{"two_arrays", "[{\"x\":1}]\n[{\"y\":2}]", std::nullopt,
                   "query failed: failed to parse JSON output: "},
        ScalarCase{"not_array", R"({"x":1})", std::nullopt, "query failed: failed to parse JSON output: "},
        ScalarCase{"row_not_object", R"([{"x":1},2])", std::nullopt, "query failed: failed to parse JSON output: "},
        // A value as deep as allowed is read; one level more, or a program's
        // JSON value nested far deeper, is refused before it is parsed.
        ScalarCase{"deepest_value", nested(128), json::parse(std::string(128, '[') + std::string(128, ']')), ""},
        ScalarCase{"too_deep", nested(129), std::nullopt,
                   "query failed: failed to parse JSON output: a value nested deeper than 128 levels"},
        ScalarCase{"far_too_deep", nested(200'000), std::nullopt,
                   "query failed: failed to parse JSON output: a value nested deeper than 128 levels"},
        ScalarCase{"brackets_in_a_text", R"([{"x":")" + std::string(500, '[') + R"("}])", json(std::string(500, '[')),
                   ""}),
    [](const auto& info) { return info.param.name; });

struct LoadSqlCase {
  std::string name;
  std::string dataset;
  std::string table;
  std::string path;
  std::string sql;
  // Empty: the table is read with read_json_auto and inferred types; otherwise read_json gets the
  // declared types.
  std::vector<LoadColumn> columns{};
  friend void PrintTo(const LoadSqlCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbLoadSql : public ::testing::TestWithParam<LoadSqlCase> {};

// Identifiers are double-quoted with each embedded '"' doubled; the path is single-quoted with
// each "'" doubled. An empty dataset drops the schema part.
TEST_P(DuckDbLoadSql, QuotesTargetAndPath) {
  const auto& c = GetParam();
  EXPECT_EQ(load_jsonl_sql(c.dataset, c.table, c.path, c.columns), c.sql);
}

// In the declared case, Text maps to VARCHAR, Integer to BIGINT and Date to DATE. A Timestamp
// column is read as TIMESTAMPTZ and cast to TIMESTAMP after SET TimeZone = 'UTC', so the stored
// value is UTC wall time. The name q"'x appears as the identifier "q""'x" and as the key 'q"''x'.
INSTANTIATE_TEST_SUITE_P(
    DuckDbLoadSql, DuckDbLoadSql,
    ::testing::Values(
        LoadSqlCase{"dataset", "ds", "t", "/x/rows.jsonl",
                    R"(CREATE OR REPLACE TABLE "ds"."t" AS SELECT * FROM read_json_auto('/x/rows.jsonl'))"},
        LoadSqlCase{"no_dataset", "", "t", "rows.jsonl",
                    R"(CREATE OR REPLACE TABLE "t" AS SELECT * FROM read_json_auto('rows.jsonl'))"},
        LoadSqlCase{"quotes", "d\"s", "t\"\"b", "it's.jsonl",
                    R"(CREATE OR REPLACE TABLE "d""s"."t""""b" AS SELECT * FROM read_json_auto('it''s.jsonl'))"},
        LoadSqlCase{"declared", "ds", "t", "it's.jsonl",
                    "SET TimeZone = 'UTC'; CREATE OR REPLACE TABLE \"ds\".\"t\" AS SELECT \"a\", \"n\", "
                    "CAST(\"at\" AS TIMESTAMP) AS \"at\", \"d\", \"q\"\"'x\" FROM read_json('it''s.jsonl', "
                    "format = 'newline_delimited', columns = {'a': 'VARCHAR', 'n': 'BIGINT', 'at': 'TIMESTAMPTZ', "
                    "'d': 'DATE', 'q\"''x': 'VARCHAR'})",
                    {{"a", ColumnType::Text},
                     {"n", ColumnType::Integer},
                     {"at", ColumnType::Timestamp},
                     {"d", ColumnType::Date},
                     {"q\"'x", ColumnType::Text}}}),
    [](const auto& info) { return info.param.name; });

// The whole table text is one quoted identifier, so "analytics.events" names a table with a dot in
// it, not a schema and a table. The column's '"' is doubled. MAX is taken to microseconds and
// rebuilt with make_timestamp, then formatted as an ISO text ending in Z.
TEST(DuckDbFreshnessSql, QuotesTableTextAsOneIdentifier) {
  DuckDbConnection conn("db");
  auto sql = conn.freshness_sql("analytics.events", "updated\"at");
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(*sql,
            R"(SELECT strftime(make_timestamp(epoch_us(MAX("updated""at"))), '%Y-%m-%dT%H:%M:%SZ'))"
            R"( FROM "analytics.events")");
}

// Without a column there is no SQL at all; the error is returned instead.
TEST(DuckDbFreshnessSql, WithoutColumnIsAnError) {
  DuckDbConnection conn("db");
  auto sql = conn.freshness_sql("t", std::nullopt);
  ASSERT_FALSE(sql.has_value());
  EXPECT_EQ(sql.error().display(), "query failed: DuckDB does not support metadata-based freshness; specify a column");
}

// One program at a time per connection; the path is kept exactly as given.
TEST(DuckDbConnectionShape, OneAtATimeAndDuckDbDialect) {
  DuckDbConnection conn("some/where.duckdb");
  EXPECT_EQ(conn.max_concurrency(), std::optional<std::size_t>(1));
  EXPECT_EQ(conn.sql_dialect(), SqlDialect::DuckDb);
  EXPECT_EQ(conn.path(), "some/where.duckdb");
}

// ---- The real program -----------------------------------------------------------

TEST_F(DuckDbCli, ReturnsColumnWhoseNameSortsFirst) {
  make_database();
  // Column "a" is written second but sorts first, so its value is the answer.
  auto got = scalar("SELECT 'from z' AS z, 'from a' AS a, 'from m' AS m");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, json("from a"));
}

struct CliValueCase {
  std::string name;
  std::string sql;
  json value;
  friend void PrintTo(const CliValueCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbCliValues : public DuckDbCli, public ::testing::WithParamInterface<CliValueCase> {};

TEST_P(DuckDbCliValues, ValueAsPrinted) {
  make_database();
  auto got = scalar(GetParam().sql);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, GetParam().value);
}

// range(3) gives rows 0, 1 and 2; only the first row's value, 0, is returned. A list becomes a
// JSON array and a struct a JSON object.
INSTANTIATE_TEST_SUITE_P(DuckDbCliValues, DuckDbCliValues,
                         ::testing::Values(CliValueCase{"integer", "SELECT 42 AS v", json(42)},
                                           CliValueCase{"text", "SELECT 'it''s' AS v", json("it's")},
                                           CliValueCase{"boolean", "SELECT true AS v", json(true)},
                                           CliValueCase{"null", "SELECT NULL AS v", json(nullptr)},
                                           CliValueCase{"list", "SELECT [1, 2] AS v", json::array({1, 2})},
                                           CliValueCase{"struct", "SELECT {'k': 'x'} AS v", json{{"k", "x"}}},
                                           CliValueCase{"first_row", "SELECT * FROM range(3) t(v)", json(0)}),
                         [](const auto& info) { return info.param.name; });

// query_rows returns a one-column result's values; a single NULL value yields an empty list, not a
// list holding null.
TEST_F(DuckDbCli, NullGivesEmptyRowListAndValueGivesOneRow) {
  make_database();
  DuckDbConnection conn(db_);
  auto none = run(conn.query_rows("SELECT NULL AS v"));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());
  auto one = run(conn.query_rows("SELECT 7 AS v"));
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_EQ(*one, std::vector<json>{json(7)});
}

// A result with no rows is an error for both query_scalar and query_rows, unlike a NULL value,
// which query_rows returns as an empty list.
TEST_F(DuckDbCli, EmptyResultIsNoRows) {
  exec("CREATE TABLE t (a INTEGER)");
  DuckDbConnection conn(db_);
  for (const std::string sql : {"SELECT a FROM t", "SELECT 1 AS x WHERE false"}) {
    auto got = run(conn.query_scalar(sql));
    ASSERT_FALSE(got.has_value()) << sql;
    EXPECT_EQ(got.error().display(), "query failed: query returned no rows") << sql;
  }
  auto rows = run(conn.query_rows("SELECT a FROM t"));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().display(), "query failed: query returned no rows");
}

TEST_F(DuckDbCli, FailureKeepsWholeStandardErrorAndConnectionStaysUsable) {
  make_database();
  const std::string sql = "SELECT no_such_column";
  const std::string expected = stderr_by_hand(sql);
  // The message by hand must end in a newline, so the equality below proves the connection keeps
  // the text untrimmed.
  ASSERT_THAT(expected, HasSubstr("\n"));
  ASSERT_EQ(expected.back(), '\n');
  DuckDbConnection conn(db_);
  auto got = run(conn.query_scalar(sql));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ConnectionError::Kind::Query);
  EXPECT_EQ(got.error().text, expected);  // every line, trailing newline included
  auto failed = run(conn.execute_sql(sql));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, expected);
  // A failed run leaves nothing behind: the same connection answers the next query.
  auto next = run(conn.query_scalar("SELECT 1 AS ok"));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(*next, json(1));
}

// exec and scalar each use their own connection and program run, so the count proves the table was
// written to the file.
TEST_F(DuckDbCli, StatementsPersistBetweenRuns) {
  exec("CREATE TABLE t AS SELECT * FROM range(5) r(a)");
  auto got = scalar("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, json(5));
}

// Both the query path and the statement path must get the leading space, or the program would read
// "--" as an option.
TEST_F(DuckDbCli, LeadingCommentStillRunsAsSql) {
  make_database();
  auto got = scalar("-- the answer\nSELECT 42 AS v");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, json(42));
  exec("-- make a table\nCREATE TABLE c AS SELECT 3 AS v");
  auto after = scalar("SELECT v FROM c");
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(*after, json(3));
}

TEST_F(DuckDbCli, DatabasePathStartingWithDashIsAFile) {
  // Restores the working directory on every exit from the test, including an early return from a
  // failed ASSERT.
  struct Cwd {
    stdfs::path old = stdfs::current_path();
    ~Cwd() { stdfs::current_path(old); }
  } cwd;
  stdfs::current_path(dir_.path());
  DuckDbConnection conn("-dash.duckdb");
  auto made = run(conn.execute_sql("CREATE TABLE t AS SELECT 5 AS v"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto got = run(conn.query_scalar("SELECT v FROM t"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, json(5));
  // The file lands in the working directory under its own name, so "./" changed only how the
  // program reads the argument.
  EXPECT_TRUE(stdfs::exists(dir_ / "-dash.duckdb"));
}

TEST_F(DuckDbCli, LoadJsonlQuotesTableAndPath) {
  // The apostrophe and space in the file name, and the '"' in the table name, exercise both kinds
  // of quoting against the real program.
  const stdfs::path file = dir_ / "it's rows.jsonl";
  test::write_bytes(file, "{\"id\": 1, \"name\": \"a\"}\n{\"id\": 2, \"name\": \"b\"}\n");
  DuckDbConnection conn(db_);
  auto loaded = run(conn.load_jsonl("", "odd\"name", file, {}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  auto count = scalar(R"(SELECT count(*) AS n FROM "odd""name")");
  ASSERT_TRUE(count.has_value()) << count.error().display();
  EXPECT_EQ(*count, json(2));

  // Into a schema; loading again replaces the table.
  exec("CREATE SCHEMA staging");
  test::write_bytes(file, "{\"id\": 9}\n");
  // CREATE OR REPLACE makes a second load replace the table, so the list is [9], not [9, 9].
  for (int i = 0; i < 2; ++i) {
    auto again = run(conn.load_jsonl("staging", "odd\"name", file, {}));
    ASSERT_TRUE(again.has_value()) << again.error().display();
  }
  auto staged = scalar(R"(SELECT list(id) AS ids FROM staging."odd""name")");
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  EXPECT_EQ(*staged, json::array({9}));
}

TEST_F(DuckDbCli, LoadJsonlRefusesPathThatIsNotUtf8) {
  DuckDbConnection conn(db_);
  // The byte 0xff is not valid UTF-8, so the path cannot go into the SQL text; the call fails
  // before any program runs.
  auto got = run(conn.load_jsonl("", "t", stdfs::path("rows-\xff.jsonl"), {}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "query failed: invalid path");
  EXPECT_FALSE(stdfs::exists(db_));  // nothing ran
}

struct FreshnessCase {
  std::string name;
  std::string type;
  std::string value;  // a literal of that type
  std::string utc;    // what freshness reports
  friend void PrintTo(const FreshnessCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbCliFreshness : public DuckDbCli, public ::testing::WithParamInterface<FreshnessCase> {};

// The session time zone follows TZ; the report must not.
TEST_P(DuckDbCliFreshness, ReportsUtcWhateverTheTimeZone) {
  const auto& c = GetParam();
  exec("CREATE TABLE ev (updated " + c.type + ")");
  exec("INSERT INTO ev VALUES ('" + c.value + "')");
  DuckDbConnection conn(db_);
  auto sql = conn.freshness_sql("ev", "updated");
  ASSERT_TRUE(sql.has_value());
  // ScopedEnv is made inside the loop, so TZ is restored after each zone and the next one starts
  // clean.
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    ScopedEnv tz;
    tz.set("TZ", zone);
    auto got = run(conn.query_scalar(*sql));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, json(c.utc)) << zone;
  }
}

// Worked cases: +02 at 10:20:30 reports 08:20:30Z; fractions are dropped, not rounded, so .9 stays
// at :30; a date reports midnight; nanosecond timestamps go through the same microsecond path; a
// time before 1970 gives a negative epoch_us and still formats correctly.
INSTANTIATE_TEST_SUITE_P(
    DuckDbCliFreshness, DuckDbCliFreshness,
    ::testing::Values(FreshnessCase{"timestamp", "TIMESTAMP", "2024-03-01 10:20:30.9", "2024-03-01T10:20:30Z"},
                      FreshnessCase{"timestamptz", "TIMESTAMPTZ", "2024-03-01 10:20:30+02", "2024-03-01T08:20:30Z"},
                      FreshnessCase{"date", "DATE", "2024-03-01", "2024-03-01T00:00:00Z"},
                      FreshnessCase{"timestamp_ns", "TIMESTAMP_NS", "2024-03-01 10:20:30.123456789",
                                    "2024-03-01T10:20:30Z"},
                      FreshnessCase{"before_epoch", "TIMESTAMP", "1969-12-31 23:59:59", "1969-12-31T23:59:59Z"}),
    [](const auto& info) { return info.param.name; });

// MAX over no rows gives one row holding NULL, so the result is a null value, not the "no rows"
// error. The dot in the name is kept inside one identifier.
TEST_F(DuckDbCli, FreshnessOfEmptyTableIsNull) {
  exec("CREATE TABLE \"my.table\" (updated TIMESTAMP)");
  DuckDbConnection conn(db_);
  auto sql = conn.freshness_sql("my.table", "updated");
  ASSERT_TRUE(sql.has_value());
  ScopedEnv tz;
  tz.set("TZ", "Asia/Tokyo");
  auto got = run(conn.query_scalar(*sql));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, json(nullptr));
}

// One database file, several statements at once: each waits for its turn
// instead of failing on the program's file lock.
TEST_F(DuckDbCli, ConcurrentStatementsOnOneFileAllSucceed) {
  exec("CREATE TABLE t AS SELECT 1 AS v");
  using namespace asio::experimental::awaitable_operators;
  DuckDbConnection first(db_);
  // The same file by a relative "./" path: database_key must give it the same key as db_, or the
  // gate would not keep it apart from the others.
  DuckDbConnection second("./" + stdfs::relative(db_, stdfs::current_path()).string());
  DuckDbConnection third(db_);
  const std::string slow = "SELECT sum(hash(i)) > 0 AS busy FROM range(40000000) r(i)";
  // The && operator runs all three at once and waits for all. The slow query keeps the first
  // program busy while the insert and the count wait their turns. The count may be 1 or 2
  // depending on order, so only success is checked.
  auto [a, b, c] = run(first.query_scalar(slow) && second.execute_sql("INSERT INTO t VALUES (2)") &&
                       third.query_scalar("SELECT count(*) AS n FROM t"));
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value()) << b.error().display();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(*a, json(true));
}

// A caller that gives up on a query (its time-out, a cancelled wait) ends the
// program: the file's turn is given back once the program has exited, so the
// next statement neither fails on the program's lock nor waits for the
// query's end (minutes of work). The caller still fails at its time-out.
TEST_F(DuckDbCli, AbandonedQueryEndsAndGivesTheFileBackOnceItHasExited) {
  exec("CREATE TABLE t AS SELECT 1 AS v");
  DuckDbConnection conn(db_);
  // The process id in the marker lets running_with find only this test's program.
  const std::string marker = "abandoned-" + std::to_string(::getpid());
  const std::string runaway =
      "SELECT /* " + marker + " */ sum(a.range * b.range) > 0 AS busy FROM range(100000) a, range(200000) b";
  const auto started = std::chrono::steady_clock::now();
  auto gave_up = run(rt::with_timeout(conn.query_scalar(runaway), 300ms));
  EXPECT_FALSE(gave_up.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the caller waited for the program";
  EXPECT_TRUE(vesk::testing::eventually([&] { return test::running_with(marker).empty(); }, 5s))
      << "the program runs on";
  const auto writing = std::chrono::steady_clock::now();
  // The outer with_timeout guards the test itself: if the gate were still held by the abandoned
  // query, the statement would wait instead of failing.
  auto next = run(rt::with_timeout(conn.execute_sql("INSERT INTO t VALUES (2)"), 30s));
  ASSERT_TRUE(next.has_value()) << "the statement still waited for the query after 30 s";
  ASSERT_TRUE(next->has_value()) << next->error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - writing, 10s);
  auto count = run(conn.query_scalar("SELECT count(*) AS n FROM t"));
  ASSERT_TRUE(count.has_value()) << count.error().display();
  EXPECT_EQ(*count, json(2));
  // After all three calls, no reader or writer is left on the file.
  EXPECT_FALSE(file_gate().is_held(*database_key(db_)));
}

// A query given up while it waits for the file's turn leaves the line at
// once: it neither holds back those behind it nor runs later.
TEST_F(DuckDbCli, QueryGivenUpInLineLeavesItAtOnce) {
  make_database();
  const std::string key = *database_key(db_);
  // The test takes the write turn itself, so the query can only wait in line; when its 200 ms run
  // out, the state is read while the turn is still held.
  const auto seen = run([&]() -> asio::awaitable<std::pair<bool, KeyedGate::State>> {
    auto held = co_await file_gate().acquire(key, Access::Write);
    DuckDbConnection conn(db_);
    auto gave_up = co_await rt::with_timeout(conn.query_scalar("SELECT 1 AS one"), 200ms);
    co_return std::pair{gave_up.has_value(), file_gate().state(key)};
  }());
  EXPECT_FALSE(seen.first);
  // The writer is still the test's own and no one is waiting, so the query left the line rather
  // than staying queued.
  EXPECT_EQ(seen.second, (KeyedGate::State{.readers = 0, .writer = true, .waiting = 0}));
  // Once the coroutine ends, its hold is released and the gate has nothing for this key.
  EXPECT_EQ(file_gate().state(key), KeyedGate::State{});
}

TEST_F(DuckDbCli, ProgramMissingFromSearchPath) {
  ScopedEnv path;
  // The directory need not exist; no program can be found, and the operating system's error 2 is
  // reported.
  path.set("PATH", (dir_ / "empty-bin").string());
  auto got = scalar("SELECT 1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "query failed: failed to run duckdb CLI: No such file or directory (os error 2)");
}

struct RefusalCase {
  std::string name;
  std::string path;
  std::string sql;
  std::string error;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbCliRefusals : public DuckDbCli, public ::testing::WithParamInterface<RefusalCase> {};

// Refused before anything runs: no file appears, none is named after the SQL.
TEST_P(DuckDbCliRefusals, RefusedBeforeRunning) {
  const auto& c = GetParam();
  struct Cwd {
    stdfs::path old = stdfs::current_path();
    ~Cwd() { stdfs::current_path(old); }
  } cwd;
  stdfs::create_directories(dir_ / "work");
  stdfs::current_path(dir_ / "work");
  DuckDbConnection conn(c.path);
  auto got = run(conn.query_scalar(c.sql));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), c.error);
  auto exec = run(conn.execute_sql(c.sql));
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().display(), c.error);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "work"));
}

// The ""s suffix keeps the NUL inside the std::string; a plain literal would end at it, and the
// case would test nothing.
INSTANTIATE_TEST_SUITE_P(
    DuckDbCliRefusals, DuckDbCliRefusals,
    ::testing::Values(RefusalCase{"empty_path", "", "SELECT 1 AS x", "query failed: database path is empty"},
                      RefusalCase{"nul_in_sql", "db.duckdb", "SELECT 1\0; DROP TABLE t"s,
                                  "query failed: SQL text contains a NUL byte"},
                      RefusalCase{"nul_in_path", "db\0.duckdb"s, "SELECT 1",
                                  "query failed: database path contains a NUL byte"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::runtime::kind::connection
