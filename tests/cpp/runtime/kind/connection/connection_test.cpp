/*
 * Checks the display text of each ConnectionError kind and the default behaviour of the Connection
 * base class. FixedScalar is a minimal Connection that answers every query_scalar with one stored
 * result and records the SQL and the number of calls. The default query_rows is run against it to
 * show how a single scalar result maps to rows, and max_concurrency is checked to default to no
 * limit.
 */
#include "runtime/kind/connection/connection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cli_env.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using json = nlohmann::json;

struct ErrorTextCase {
  std::string name;
  ConnectionError error;
  std::string text;
  friend void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectionErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ConnectionErrorText, Display) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }

// Each kind adds its own prefix and appends the message unchanged, newlines and empty text
// included.
INSTANTIATE_TEST_SUITE_P(
    ConnectionErrorText, ConnectionErrorText,
    ::testing::Values(
        ErrorTextCase{"adapter", ConnectionError::unsupported_adapter("postgres"),
                      "unsupported adapter type: postgres"},
        ErrorTextCase{"empty_adapter", ConnectionError::unsupported_adapter(""), "unsupported adapter type: "},
        ErrorTextCase{"missing", ConnectionError::missing_field("path"),
                      "missing required field 'path' in profile output"},
        ErrorTextCase{"auth", ConnectionError::auth("no key"), "authentication failed: no key"},
        ErrorTextCase{"query", ConnectionError::query("line 1\nline 2\n"), "query failed: line 1\nline 2\n"},
        ErrorTextCase{"http", ConnectionError::http("http status: 500"), "http error: http status: 500"}),
    [](const auto& info) { return info.param.name; });

// A connection that answers every query with one fixed result, and counts calls.
class FixedScalar final : public Connection {
 public:
  // The stored answer is returned on every call, so the same success or error can be handed out
  // repeatedly.
  explicit FixedScalar(ConnResult<json> answer) : answer_(std::move(answer)) {}
  asio::awaitable<ConnResult<json>> query_scalar(std::string sql) override {
    // last_sql and calls let the tests check that query_rows forwards its SQL unchanged and calls
    // query_scalar exactly once.
    last_sql = sql;
    ++calls;
    co_return answer_;
  }
  // These overrides exist to make the class concrete; the tests here never call them.
  ConnResult<std::string> freshness_sql(std::string, std::optional<std::string>) const override {
    return std::string();
  }
  SqlDialect sql_dialect() const override { return SqlDialect::Snowflake; }
  asio::awaitable<ConnResult<void>> execute_sql(std::string) override { co_return ConnResult<void>{}; }
  asio::awaitable<ConnResult<void>> load_jsonl(std::string, std::string, std::filesystem::path, std::vector<LoadColumn>) override {
    co_return ConnResult<void>{};
  }
  std::string last_sql;
  int calls = 0;

 private:
  ConnResult<json> answer_;
};

struct RowsCase {
  std::string name;
  ConnResult<json> scalar;
  ConnResult<std::vector<json>> rows;
  friend void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }
};

class DefaultQueryRows : public ::testing::TestWithParam<RowsCase> {};

// Runs the base class's query_rows to completion on the test runtime against the fixed answer.
TEST_P(DefaultQueryRows, FollowsQueryScalar) {
  FixedScalar conn(GetParam().scalar);
  auto runtime = test::make_runtime(1);
  auto rows = runtime->block_on(conn.query_rows("SELECT x"));
  EXPECT_EQ(rows, GetParam().rows);
  EXPECT_EQ(conn.calls, 1);
  EXPECT_EQ(conn.last_sql, "SELECT x");
}

// A JSON null becomes no rows, any other value, an array included, becomes exactly one row, and an
// error passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    DefaultQueryRows, DefaultQueryRows,
    ::testing::Values(
        RowsCase{"null_is_no_rows", json(nullptr), std::vector<json>{}},
        RowsCase{"value_is_one_row", json(3), std::vector<json>{json(3)}},
        RowsCase{"list_is_one_row", json::array({1, 2}), std::vector<json>{json::array({1, 2})}},
        RowsCase{"error_as_is", std::unexpected(ConnectionError::query("query returned no rows")),
                 std::unexpected(ConnectionError::query("query returned no rows"))}),
    [](const auto& info) { return info.param.name; });

// The base default is nullopt, meaning no limit, unlike DuckDB's 1 in connect_test.
TEST(ConnectionDefaults, NoConcurrencyLimit) {
  FixedScalar conn(json(1));
  EXPECT_EQ(conn.max_concurrency(), std::nullopt);
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
