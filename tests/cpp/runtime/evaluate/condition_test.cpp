// Condition evaluation: value mapping of SQL and Freshness conditions, the
// walk over onDrift entries, errors and their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/test_sinks.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/evaluate/freshness.hpp"
#include "runtime/log/store.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "runtime/evaluate/evaluate_fixture.hpp"

namespace vesk::runtime::evaluate {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// ---- SQL values ---------------------------------------------------------------------

struct BooleanCase {
  std::string label;
  // The value as the warehouse returned it, passed unchanged to evaluate_boolean.
  json value;
  std::optional<std::string> drifted;  // nullopt: ready (when no error)
  std::optional<std::string> error;    // the full display text
};
// Gives gtest the case label to print for a failing parameter, so the report names the case
// instead of dumping the struct's bytes.
void PrintTo(const BooleanCase& c, std::ostream* os) { *os << c.label; }

class EvaluateBoolean : public ::testing::TestWithParam<BooleanCase> {};

// An error case must fail with kind UnexpectedResult and the exact display text; otherwise the
// status is drifted with the expected reason, or ready when no reason is given.
TEST_P(EvaluateBoolean, MapsTheValue) {
  const auto& c = GetParam();
  const auto status = evaluate_boolean(c.value);
  if (c.error) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, EvaluateError::Kind::UnexpectedResult);
    EXPECT_EQ(status.error().display(), *c.error);
    return;
  }
  // The streamed message is only built when the assertion fails, so error() is only read when
  // status holds an error.
  ASSERT_TRUE(status) << status.error().display();
  if (c.drifted) EXPECT_EQ(*status, ConditionStatus::drifted(*c.drifted));
  else EXPECT_EQ(*status, ConditionStatus::ready());
}

// Shared head of every refusal text; each case appends the rejected value as JSON prints it, so
// text comes quoted with escapes ("true\n" shows as "\"true\\n\"") while numbers, null and arrays
// come bare.
const std::string kBoolPrefix = "unexpected query result: SQL condition must return a scalar boolean (true/false), got: ";

// Text is matched without regard to case ("TRUE", "fAlSe") but is not trimmed, so a leading space
// or a trailing newline is refused; the number 1 and the word "yes" are refused too, not taken as
// true.
INSTANTIATE_TEST_SUITE_P(
    EvaluateBoolean, EvaluateBoolean,
    ::testing::Values(BooleanCase{"json true", true, std::nullopt, std::nullopt},
                      BooleanCase{"json false", false, "condition returned false", std::nullopt},
                      BooleanCase{"text TRUE", "TRUE", std::nullopt, std::nullopt},
                      BooleanCase{"text fAlSe", "fAlSe", "condition returned false", std::nullopt},
                      BooleanCase{"leading space", " true", std::nullopt, kBoolPrefix + "\" true\""},
                      BooleanCase{"trailing newline", "true\n", std::nullopt, kBoolPrefix + "\"true\\n\""},
                      BooleanCase{"number 1", 1, std::nullopt, kBoolPrefix + "1"},
                      BooleanCase{"text yes", "yes", std::nullopt, kBoolPrefix + "\"yes\""},
                      BooleanCase{"null", nullptr, std::nullopt, kBoolPrefix + "null"},
                      BooleanCase{"array", json::array({true}), std::nullopt, kBoolPrefix + "[true]"}));

// ---- Freshness values ---------------------------------------------------------------

TEST(EvaluateFreshness, ReadsRfc3339WithOffsetAsWholeSeconds) {
  // 2023-12-31T22:00:00Z is 1704060000.
  EXPECT_EQ(freshness::parse_rfc3339_seconds("2024-01-01T00:00:00.900+02:00"), 1704060000.0);
  // The same instant written in UTC; the .900 on the line above is dropped, so both give exactly
  // 1704060000 and not 1704060000.9.
  EXPECT_EQ(freshness::parse_rfc3339_seconds("2023-12-31T22:00:00Z"), 1704060000.0);
  // A lower-case 't' separator is accepted, and a negative offset is added back: 17:30 + 4:30 =
  // 22:00 UTC, the same second again.
  EXPECT_EQ(freshness::parse_rfc3339_seconds("2023-12-31t17:30:00-04:30"), 1704060000.0);
  // The epoch itself parses to 0, which is a value and not a failure.
  EXPECT_EQ(freshness::parse_rfc3339_seconds("1970-01-01T00:00:00+00:00"), 0.0);
  // Refused: no offset, 30 February, hour 24, a dot with no fraction digits, an offset without a
  // colon, trailing text after Z, and plain number text, which this parser does not take.
  for (const char* bad : {"2024-01-01T00:00:00", "2024-02-30T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200", "2024-01-01T00:00:00Zx", "1.7E9"})
    EXPECT_FALSE(freshness::parse_rfc3339_seconds(bad)) << bad;
}

struct FreshCase {
  std::string label;
  json value;
  // Parsed by dur() in the test body; "2h 1s" becomes 7201 s.
  std::string max_age;
  std::optional<std::string> drifted;  // nullopt: ready
};
void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.label; }

// The clock of these cases: 1704067200 (2024-01-01T00:00:00Z) plus 0.4 s.
const SystemTime kNow = SystemTime(std::chrono::seconds(1704067200)) + std::chrono::milliseconds(400);

// Parameterized over FreshCase; every case is run against the fixed clock kNow, so ages are exact.
class EvaluateFreshnessAt : public ::testing::TestWithParam<FreshCase> {};

// Evaluates with an explicit clock rather than the current time, so each case's age is known to
// the tenth of a second.
TEST_P(EvaluateFreshnessAt, ComparesTheAge) {
  const auto& c = GetParam();
  const auto status = freshness::evaluate_freshness_at(c.value, dur(c.max_age).value(), kNow);
  ASSERT_TRUE(status) << status.error().display();
  if (c.drifted) EXPECT_EQ(*status, ConditionStatus::drifted(*c.drifted));
  else EXPECT_EQ(*status, ConditionStatus::ready());
}

// Drift happens only when the age exceeds max age: 1704067199.4 is exactly 1.0 s old and still
// ready; the text rounds the age (7201.6 s shows as 7202s, 7200.4 s as 7200s) and shows max age in
// whole seconds (1h 500ms shows as 3600s); a time in the future has a negative age and is ready;
// "1.7040672E9" is 1704067200, 0.4 s old.
INSTANTIATE_TEST_SUITE_P(
    EvaluateFreshnessAt, EvaluateFreshnessAt,
    ::testing::Values(
        // Age 7200.4 s: the offset text is two hours before the clock.
        FreshCase{"rfc3339 with offset, fresh", "2024-01-01T00:00:00.900+02:00", "2h 1s", std::nullopt},
        FreshCase{"rfc3339 with offset, stale", "2024-01-01T00:00:00.900+02:00", "2h",
                  "last updated 7200s ago, max age is 7200s"},
        FreshCase{"epoch seconds as number", 1704060000, "1h", "last updated 7200s ago, max age is 3600s"},
        FreshCase{"epoch seconds as text", "1704060000", "1h", "last updated 7200s ago, max age is 3600s"},
        FreshCase{"exponent text", "1.7040672E9", "1s", std::nullopt},
        FreshCase{"float number", 1704067199.9, "1s", std::nullopt},
        FreshCase{"age exactly max", 1704067199.4, "1s", std::nullopt},
        FreshCase{"7201.6 s against 3600 s", 1704059998.8, "1h", "last updated 7202s ago, max age is 3600s"},
        FreshCase{"max age fraction dropped in text", 1704059998.8, "1h 500ms",
                  "last updated 7202s ago, max age is 3600s"},
        FreshCase{"future time stamp", "2030-01-01T00:00:00Z", "1s", std::nullopt}));

// 1704067200.4 minus 1704063600.25 is 3600.15 s, shown as 3600s, well past the 1 s limit; the
// number and its text form must give the same status.
TEST(EvaluateFreshness, NumberAndNumberTextGiveTheSameAge) {
  const auto as_number = freshness::evaluate_freshness_at(json(1704063600.25), dur("1s").value(), kNow);
  const auto as_text = freshness::evaluate_freshness_at(json("1704063600.25"), dur("1s").value(), kNow);
  ASSERT_TRUE(as_number && as_text);
  EXPECT_EQ(*as_number, *as_text);
  EXPECT_EQ(*as_number, ConditionStatus::drifted("last updated 3600s ago, max age is 1s"));
}

// Each value that is neither an RFC3339 string nor epoch seconds fails with this prefix plus the
// value as JSON prints it.
TEST(EvaluateFreshness, RefusesWhatIsNoTimestamp) {
  const std::string prefix =
      "unexpected query result: Freshness condition must return a timestamp (RFC3339 string or Unix epoch seconds), "
      "got: ";
  // Includes text that looks close to a number (" 17", "nan", empty) to show that numeric text
  // must be exact.
  for (const auto& [value, shown] : std::vector<std::pair<json, std::string>>{{nullptr, "null"},
                                                                             {true, "true"},
                                                                             {"yesterday", "\"yesterday\""},
                                                                             {" 17", "\" 17\""},
                                                                             {"nan", "\"nan\""},
                                                                             {"", "\"\""},
                                                                             {json::object(), "{}"}}) {
    const auto status = freshness::evaluate_freshness_at(value, dur("1h").value(), kNow);
    ASSERT_FALSE(status) << shown;
    EXPECT_EQ(status.error().display(), prefix + shown);
  }
}

// ---- Error texts --------------------------------------------------------------------

TEST(EvaluateErrorText, ShowsEachVariant) {
  using E = EvaluateError;
  // Each factory paired with its full display text; wrapped errors (connection, log, compile,
  // subprocess env) show their own text after the outer prefix.
  const std::vector<std::pair<E, std::string>> cases = {
      {E::connection(ConnectionError::query("boom")), "connection error: query failed: boom"},
      {E::unexpected_result("x"), "unexpected query result: x"},
      {E::command("x"), "command error: x"},
      {E::no_connection("c1"), "condition 'c1' requires a DB connection, but none is configured"},
      {E::log(log::LogError::sqlite("locked")), "log error: sqlite error: locked"},
      {E::compile(compile::CompileError::cycle("a")), "compile error: dependency cycle detected involving 'a'"},
      {E::parse_compiled_asset("bad"), "failed to parse compiled asset: bad"},
      {E::not_select("DELETE FROM t"),
       "SQL query must be a single SELECT statement (read-only direct access): DELETE FROM t"},
      {E::cache("I/O error: x"), "cache error: I/O error: x"},
      {E::serialization("task join error: y"), "serialization error: task join error: y"},
      {E::subprocess_env({subprocess::SubprocessEnvError::Kind::UndefinedVar, "NOPE"}),
       "subprocess env resolution error: undefined environment variable 'NOPE' referenced in ${...} template"},
      {E::timeout("slow", 2), "condition 'slow' timed out after 2s"},
  };
  // Compares display() for every pair, so a change to any prefix or wording fails here.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// ---- Conditions through a connection ------------------------------------------------

class ConditionEval : public ::testing::Test {
 protected:
  // A runtime per test; block_on drives the asynchronous evaluation to its end on the test thread.
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  // Passed through as the default duration argument of every evaluation in this fixture.
  const DurationValue kDefault{3600, 0};

  // Evaluates one condition for the asset "orders"; that asset name is the table Freshness queries
  // read (see the Freshness test below).
  EvaluateResult<ConditionResult> run(kind::DesiredCondition c, kind::connection::Connection* conn) {
    return rt->block_on(evaluate_condition(std::move(c), "orders", conn, kDefault));
  }
};

// Leading spaces, the CTE, the trailing SQL comment and the newline must all reach the connection
// as written; the text "TRUE" maps to ready.
TEST_F(ConditionEval, SqlSendsTheQueryUnchanged) {
  FakeConnection conn(json("TRUE"));
  const std::string query = "  WITH x AS (SELECT true AS ok) SELECT ok FROM x -- why\n";
  const auto r = run(sql_condition("ok", query), &conn);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (ConditionResult{"ok", "SQL", ConditionStatus::ready()}));
  EXPECT_EQ(conn.queries, std::vector<std::string>{query});
}

// Two statements and a DELETE are both refused, and conn.queries stays empty, so the check happens
// before any query is sent.
TEST_F(ConditionEval, SqlThatIsNoSingleQueryIsRefusedBeforeRunning) {
  for (const std::string query : {"SELECT 1; SELECT 2", "DELETE FROM orders"}) {
    FakeConnection conn(json(true));
    const auto r = run(sql_condition("q", query), &conn);
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().display(),
              "SQL query must be a single SELECT statement (read-only direct access): " + query);
    EXPECT_TRUE(conn.queries.empty()) << "the refused SQL reached the warehouse";
  }
}

// The connection's own failure is wrapped with the "connection error: " prefix, not turned into a
// drift.
TEST_F(ConditionEval, ConnectionFailureIsConnectionError) {
  FakeConnection conn(std::unexpected(ConnectionError::query("no such table")));
  const auto r = run(sql_condition("q", "SELECT 1"), &conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection error: query failed: no such table");
}

// With a null connection both SQL and Freshness fail, and the text names the condition that needed
// the connection.
TEST_F(ConditionEval, SqlAndFreshnessNeedAConnection) {
  for (auto c : {sql_condition("s", "SELECT 1"), freshness_condition("f", "1h", "ts")}) {
    const auto r = run(c, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "condition '" + c.name() + "' requires a DB connection, but none is configured");
  }
}

// The reply is the current time, so the age is near zero against a 1h limit and the condition is
// ready.
TEST_F(ConditionEval, FreshnessAsksTheConnectionForItsSqlOnTheAssetTable) {
  FakeConnection conn(json(format_rfc3339(now_utc())));
  const auto r = run(freshness_condition("fresh", "1h", "updated_at"), &conn);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (ConditionResult{"fresh", "Freshness", ConditionStatus::ready()}));
  // The query is built as max of the configured column over the asset's table.
  EXPECT_EQ(conn.queries, std::vector<std::string>{"SELECT max(updated_at) FROM orders"});

  // Without a column the result is a connection query error, not a status derived from the 0 this
  // connection would return.
  FakeConnection refusing(json(0));
  const auto no_column = run(freshness_condition("fresh", "1h", std::nullopt), &refusing);
  ASSERT_FALSE(no_column);
  EXPECT_EQ(no_column.error().display(), "connection error: query failed: no column");
}

// ---- The walk over entries ----------------------------------------------------------

TEST_F(ConditionEval, WalksEntriesThenConditionsInOrder) {
  // Every SQL condition here gets false, so a and d drift with "condition returned false" while
  // the commands decide b and c.
  FakeConnection conn(json(false));
  std::vector<compile::ResolvedOnDriftEntry> entries = {
      entry({sql_condition("a", "SELECT 1"), command_condition("b", {"true"})}),
      entry({command_condition("c", {"false"}), sql_condition("d", "SELECT 2")})};
  // No log store is passed, so the result carries no evaluation id.
  const auto r = rt->block_on(evaluate_asset("orders", entries, &conn, kDefault, nullptr));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->asset_name, "orders");
  EXPECT_FALSE(r->ready);
  EXPECT_FALSE(r->evaluation_id);
  ASSERT_EQ(r->conditions.size(), 4u);
  std::vector<std::string> names, types;
  for (const auto& c : r->conditions) names.push_back(c.condition_name), types.push_back(c.condition_type);
  // Conditions come out flattened in entry order, then in order inside each entry.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(types, (std::vector<std::string>{"SQL", "Command", "Command", "SQL"}));
  EXPECT_EQ(r->conditions[1].status, ConditionStatus::ready());
  EXPECT_EQ(r->conditions[2].status, ConditionStatus::drifted("'false' exited with code 1"));
}

// An entry with no conditions needs no connection and counts as ready.
TEST_F(ConditionEval, NoConditionsIsReady) {
  const auto r = rt->block_on(evaluate_asset("empty", {entry({})}, nullptr, kDefault, nullptr));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready);
  EXPECT_TRUE(r->conditions.empty());
}

// "yes" is not a boolean, so the first condition errors; the marker file proves the touch command
// after it was never started.
TEST_F(ConditionEval, FirstFailureEndsTheWalk) {
  FakeConnection conn(json("yes"));
  // The SQL condition fails; the command after it must never run.
  TestDir dir;
  const auto marker = dir / "ran";
  std::vector<compile::ResolvedOnDriftEntry> entries = {
      entry({sql_condition("bad", "SELECT 'yes'"), command_condition("after", {"touch", marker.string()})})};
  const auto r = rt->block_on(evaluate_asset("orders", entries, &conn, kDefault, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EvaluateError::Kind::UnexpectedResult);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Records only the cache-hit event for the asset "orders" and checks its level, target and its two
// fields in order.
class CaptureSink final : public vesk::log::Sink {
 public:
  bool enabled(vesk::log::Level, std::string_view) const override { return true; }
  void write(vesk::log::Level level, std::string_view target, std::string_view message,
             const vesk::log::Fields& fields) override {
    if (message != "using cached condition result (TTL valid)") return;
    // Other tests of this process reuse cached results of their own assets.
    if (fields.empty() || fields[0].value != "orders") return;
    // Counted before the checks, so a wrongly shaped event is still seen as a hit and also
    // reported by the failing checks.
    ++hits;
    EXPECT_EQ(level, vesk::log::Level::Debug);
    EXPECT_EQ(target, "vesk_core::runtime::evaluate");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "asset");
    EXPECT_EQ(fields[0].value, "orders");
    EXPECT_EQ(fields[1].name, "condition");
    EXPECT_EQ(fields[1].value, "first");
  }
  int hits = 0;
};

// The cached result has type "Kept" and reason "from before", values only the cache could supply,
// so equality proves it was returned as is.
TEST_F(ConditionEval, CachedResultIsUsedAsCachedAndOnlyTheRestRuns) {
  TestDir dir;
  const auto marker = dir / "first-ran";
  std::vector<compile::ResolvedOnDriftEntry> entries = {entry(
      {command_condition("first", {"touch", marker.string()}), command_condition("second", {"sh", "-c", "exit 4"})})};
  // Cache keyed by condition name; only "first" is present, so "second" still runs.
  CachedResults cached{{"first", ConditionResult{"first", "Kept", ConditionStatus::drifted("from before")}}};
  // One sink per process: when another test's sink came first, the event
  // cannot be observed here and that part is skipped.
  static CaptureSink sink;
  // Static, so the sink is added at most once per process; installed is false when another test's
  // sink was added first.
  static const bool installed = vesk::testing::add_test_sink(&sink);
  // The sink lives across tests, so hits are counted relative to this value.
  const int before = sink.hits;
  // A null connection is enough here because both conditions are commands.
  const auto r = rt->block_on(evaluate_conditions("orders", entries, nullptr, kDefault, cached));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], cached.at("first"));
  EXPECT_EQ((*r)[1].status, ConditionStatus::drifted("'sh' exited with code 4"));
  // The touch command of the cached condition was not run.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Skipping only after the result checks keeps them in force when the event cannot be observed.
  if (!installed) GTEST_SKIP() << "another log sink is installed; the DEBUG event is not observable";
  EXPECT_EQ(sink.hits - before, 1);
}

// With a log store the result gets an evaluation id, and the evaluation writes exactly one row to
// evaluate_logs.
TEST_F(ConditionEval, LoggedEvaluationGetsAnIdAndRows) {
  TestDir dir;
  auto opened = log::LogStore::open(dir / "logs.db", dir / "logs");
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = std::make_shared<log::LogStore>(std::move(*opened));
  const auto r = rt->block_on(
      evaluate_asset("orders", {entry({command_condition("c", {"true"})})}, nullptr, kDefault, store));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->evaluation_id);
  EXPECT_EQ(r->evaluation_id->size(), 36u);
  // rowid > ?1 with 0 counts every row in the table.
  const auto count = store->count_rows("SELECT COUNT(*) FROM evaluate_logs WHERE rowid > ?1", 0);
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 1);
}

// The table the evaluation writes to is dropped, so the write fails even though the command itself
// succeeds.
TEST_F(ConditionEval, FailedLogWriteFailsTheEvaluation) {
  TestDir dir;
  auto opened = log::LogStore::open(dir / "logs.db", dir / "logs");
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = std::make_shared<log::LogStore>(std::move(*opened));
  ASSERT_EQ(sqlite3_exec(store->handle(), "DROP TABLE evaluate_logs", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto r = rt->block_on(
      evaluate_asset("orders", {entry({command_condition("c", {"true"})})}, nullptr, kDefault, store));
  ASSERT_FALSE(r);
  // The log failure fails the whole evaluation with kind Log instead of being ignored.
  EXPECT_EQ(r.error().kind, EvaluateError::Kind::Log);
  EXPECT_THAT(r.error().display(), StartsWith("log error: sqlite error: "));
}

}  // namespace
}  // namespace vesk::runtime::evaluate
