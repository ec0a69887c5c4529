// The BigQuery probes and the job rows of the back-fill, against a scripted
// connection that answers queries in order and records what it was sent.
#include "runtime/inspect/bigquery.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "runtime/inspect/backfill.hpp"
#include "support/async.hpp"

namespace vesk::runtime::inspect {
namespace {

namespace asio = boost::asio;
using kind::connection::ConnectionError;
using kind::connection::ConnResult;
using nlohmann::json;

// Connection double for the probes. query_scalar appends each SQL text to sent and hands back the
// scripted answers front to back, so a test both chooses what each query returns and can check
// exactly which queries were sent and in what order. The other overrides return fixed empty
// successes and the BigQuery dialect so the class is concrete.
class ScriptedConnection final : public kind::connection::Connection {
 public:
  explicit ScriptedConnection(std::deque<ConnResult<json>> answers) : answers_(std::move(answers)) {}
  // The text is recorded before the script is checked, so a query past the end of the script still
  // shows up in sent and in the size checks below.
  asio::awaitable<ConnResult<json>> query_scalar(std::string sql) override {
    sent.push_back(std::move(sql));
    // An exhausted script yields a query error instead of blocking or reusing an answer, so a
    // probe that sends one query too many fails its test.
    if (answers_.empty()) co_return std::unexpected(ConnectionError::query("unexpected query"));
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }
  ConnResult<std::string> freshness_sql(std::string, std::optional<std::string>) const override { return ""; }
  kind::connection::SqlDialect sql_dialect() const override { return kind::connection::SqlDialect::BigQuery; }
  asio::awaitable<ConnResult<void>> execute_sql(std::string) override { co_return ConnResult<void>{}; }
  asio::awaitable<ConnResult<void>> load_jsonl(std::string, std::string, std::filesystem::path,
                                               std::vector<kind::connection::LoadColumn>) override {
    co_return ConnResult<void>{};
  }
  // Public so tests can compare it directly against the SQL produced by the same builder functions
  // the probes use.
  std::vector<std::string> sent;

 private:
  std::deque<ConnResult<json>> answers_;
};

// Creates a fresh runtime for each call and blocks until the awaitable completes, handing its
// result back to plain test code. EXPECT_TRUE is used because gtest's ASSERT macros only work in
// functions returning void.
template <class T>
T run(asio::awaitable<T> task) {
  auto runtime = rt::Runtime::create({1, 1});
  EXPECT_TRUE(runtime.has_value());
  return (*runtime)->block_on(std::move(task));
}

// ---------------------------------------------------------------- quoting

struct SqlCase {
  // Printed by PrintTo in place of the whole struct, so a failing case is named by its label.
  std::string_view label;
  std::string project, dataset, table;
  // Exact expected SQL for the object-type probe and for the COUNT(*) probe.
  std::string type_sql, count_sql;
};

// gtest finds PrintTo by argument-dependent lookup in this namespace when it prints a parameter.
void PrintTo(const SqlCase& c, std::ostream* os) { *os << c.label; }

class InspectProbeSql : public ::testing::TestWithParam<SqlCase> {};

// The type probe puts project and dataset in backquoted identifiers and the table in a
// single-quoted literal, while the count probe backquotes all three, so both quoting styles are
// checked for each case.
TEST_P(InspectProbeSql, QuotesEveryName) {
  const auto& c = GetParam();
  EXPECT_EQ(bigquery::object_type_sql(c.project, c.dataset, c.table), c.type_sql);
  EXPECT_EQ(bigquery::row_count_sql(c.project, c.dataset, c.table), c.count_sql);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InspectProbeSql,
    ::testing::Values(
        SqlCase{"plain", "proj", "analytics", "orders",
                "SELECT table_type FROM `proj`.`analytics`.INFORMATION_SCHEMA.TABLES WHERE table_name = 'orders' LIMIT 1",
                "SELECT COUNT(*) FROM `proj`.`analytics`.`orders`"},
        SqlCase{"quote in the table", "proj", "analytics", "o'x",
                "SELECT table_type FROM `proj`.`analytics`.INFORMATION_SCHEMA.TABLES WHERE table_name = 'o\\'x' LIMIT 1",
                "SELECT COUNT(*) FROM `proj`.`analytics`.`o\\'x`"},
        SqlCase{"backquote in the dataset", "proj", "a`b", "t",
                "SELECT table_type FROM `proj`.`a\\`b`.INFORMATION_SCHEMA.TABLES WHERE table_name = 't' LIMIT 1",
                "SELECT COUNT(*) FROM `proj`.`a\\`b`.`t`"},
        SqlCase{"backslash in the table", "proj", "d", "t\\",
                "SELECT table_type FROM `proj`.`d`.INFORMATION_SCHEMA.TABLES WHERE table_name = 't\\\\' LIMIT 1",
                "SELECT COUNT(*) FROM `proj`.`d`.`t\\\\`"}));

// A given region becomes the `region-EU` qualifier; with no region the query falls back to
// `region-us`. The execution id has every single quote backslash-escaped, so x' OR '1'='1 stays
// one string literal compared against the label value.
TEST(InspectJobsSql, RegionAndExecutionIdQuoted) {
  EXPECT_EQ(jobs_by_label_sql("proj", "EU", "e1"),
            "SELECT job_id, statement_type FROM `proj`.`region-EU`.INFORMATION_SCHEMA.JOBS_BY_PROJECT, "
            "UNNEST(labels) AS l WHERE l.key = 'vesk_execution_id' AND l.value = 'e1'");
  EXPECT_EQ(jobs_by_label_sql("proj", std::nullopt, "x' OR '1'='1"),
            "SELECT job_id, statement_type FROM `proj`.`region-us`.INFORMATION_SCHEMA.JOBS_BY_PROJECT, "
            "UNNEST(labels) AS l WHERE l.key = 'vesk_execution_id' AND l.value = 'x\\' OR \\'1\\'=\\'1'");
}

// ---------------------------------------------------------------- COUNT(*)

struct CountCase {
  std::string_view label;
  // Raw value as the COUNT(*) query returns it, either as text or as a JSON number.
  json value;
  // Set when parsing must succeed with this count; empty when it must fail.
  std::optional<std::uint64_t> count;
  // Exact display text of the expected error; unused when count is set.
  std::string_view error;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class InspectCountValue : public ::testing::TestWithParam<CountCase> {};

TEST_P(InspectCountValue, ReadsAnUnsigned64BitCount) {
  const auto& c = GetParam();
  const auto got = bigquery::parse_count_value(c.value);
  if (c.count) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *c.count);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

// Text is accepted with an optional leading plus and digits only, up to 18446744073709551615
// (UINT64_MAX); one more overflows. Integer JSON numbers at or above zero pass. Text failures
// quote the raw text, a float or negative number reports non-u64, and null, booleans, arrays and
// objects report unexpected type followed by their JSON dump.
INSTANTIATE_TEST_SUITE_P(
    Table, InspectCountValue,
    ::testing::Values(
        CountCase{"text", json("42"), 42, ""}, CountCase{"plus", json("+42"), 42, ""},
        CountCase{"largest", json("18446744073709551615"), UINT64_MAX, ""},
        CountCase{"number", json(42), 42, ""}, CountCase{"unsigned number", json(std::uint64_t{7}), 7, ""},
        CountCase{"negative text", json("-1"), std::nullopt, "connection error: COUNT(*) returned '-1'"},
        CountCase{"empty", json(""), std::nullopt, "connection error: COUNT(*) returned ''"},
        CountCase{"plus alone", json("+"), std::nullopt, "connection error: COUNT(*) returned '+'"},
        CountCase{"blank inside", json("4 2"), std::nullopt, "connection error: COUNT(*) returned '4 2'"},
        CountCase{"overflow", json("18446744073709551616"), std::nullopt,
                  "connection error: COUNT(*) returned '18446744073709551616'"},
        CountCase{"fraction", json(4.5), std::nullopt, "connection error: COUNT(*) returned non-u64"},
        CountCase{"negative number", json(-1), std::nullopt, "connection error: COUNT(*) returned non-u64"},
        CountCase{"null", json(nullptr), std::nullopt, "connection error: COUNT(*) returned unexpected type: null"},
        CountCase{"bool", json(true), std::nullopt, "connection error: COUNT(*) returned unexpected type: true"},
        CountCase{"array", json::array(), std::nullopt, "connection error: COUNT(*) returned unexpected type: []"},
        CountCase{"object", json::object(), std::nullopt, "connection error: COUNT(*) returned unexpected type: {}"}));

// ---------------------------------------------------------------- the probes

TEST(InspectProbe, TypeThenCount) {
  // Scripted as the type answer followed by the count answer; the count arrives as the text "42"
  // and must come back as the JSON number 42.
  ScriptedConnection conn({json("BASE TABLE"), json("42")});
  const auto count = run(bigquery::fetch_row_count_value(conn, "proj", "analytics", "orders"));
  ASSERT_TRUE(count.has_value()) << count.error().display();
  ASSERT_TRUE(count->has_value());
  EXPECT_EQ(**count, json(42));
  // Pins the order: type probe first, then the count probe, and nothing else.
  EXPECT_EQ(conn.sent, (std::vector<std::string>{bigquery::object_type_sql("proj", "analytics", "orders"),
                                                 bigquery::row_count_sql("proj", "analytics", "orders")}));
}

// A null type answer makes the probe succeed with no count and skip the COUNT(*) query; the
// one-answer script would turn a second query into an unexpected-query error.
TEST(InspectProbe, ANullTypeSendsNoCount) {
  ScriptedConnection conn({json(nullptr)});
  const auto count = run(bigquery::fetch_row_count_value(conn, "proj", "analytics", "orders"));
  ASSERT_TRUE(count.has_value()) << count.error().display();
  EXPECT_FALSE(count->has_value());
  EXPECT_EQ(conn.sent.size(), 1u);
}

// A failing type query is passed through with "query failed: " in front of its text, and the count
// query is never sent.
TEST(InspectProbe, AMissingTableIsAConnectionError) {
  ScriptedConnection conn({std::unexpected(ConnectionError::query("query returned no rows"))});
  const auto count = run(bigquery::fetch_row_count_value(conn, "proj", "analytics", "gone"));
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().display(), "connection error: query failed: query returned no rows");
  EXPECT_EQ(conn.sent.size(), 1u);
}

// The type answer becomes text: a string as is, a number by its JSON text (7 gives "7"), and null
// gives no value.
TEST(InspectProbe, TypeValuesAsText) {
  for (const auto& [value, text] : std::vector<std::pair<json, std::optional<std::string>>>{
           {json("VIEW"), "VIEW"}, {json(7), "7"}, {json(nullptr), std::nullopt}}) {
    // A fresh connection per value, each scripted with that single answer.
    ScriptedConnection conn({value});
    const auto type = run(bigquery::resolve_object_type(conn, "p", "d", "t"));
    ASSERT_TRUE(type.has_value()) << type.error().display();
    EXPECT_EQ(*type, text);
  }
}

// ---------------------------------------------------------------- job rows

struct RowCase {
  // row is the raw job row; job is the expected result, empty when the row must be refused.
  std::string_view label;
  json row;
  std::optional<SyncJob> job;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.label; }

class InspectJobRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(InspectJobRow, BecomesAJob) { EXPECT_EQ(job_from_row(GetParam().row), GetParam().job); }

// job_id and statement_type are read from their keys and every other key goes into the details
// map. A missing job_id becomes empty text, a non-text job_id or statement_type becomes empty text
// or no value without landing in details, and a row that is not a JSON object yields no job.
INSTANTIATE_TEST_SUITE_P(
    Table, InspectJobRow,
    ::testing::Values(
        RowCase{"null statement type and a detail", json::parse(R"({"job_id":"j1","statement_type":null,"x":1})"),
                SyncJob{"j1", std::nullopt, {{"x", json(1)}}}},
        RowCase{"statement type", json::parse(R"({"job_id":"j2","statement_type":"MERGE"})"),
                SyncJob{"j2", "MERGE", {}}},
        RowCase{"no job id", json::parse(R"({"statement_type":"QUERY"})"), SyncJob{"", "QUERY", {}}},
        RowCase{"job id not a text", json::parse(R"({"job_id":5,"statement_type":6})"), SyncJob{"", std::nullopt, {}}},
        RowCase{"a text row", json("j1"), std::nullopt}, RowCase{"an array row", json::array(), std::nullopt}));

}  // namespace
}  // namespace vesk::runtime::inspect
