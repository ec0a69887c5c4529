// The Snowflake connection against the local stand-in of the SQL API
// (tests/fakes/snowflake_server.py), which checks every token with the public
// key, the headers and the body's key order, and runs the statements on SQLite.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_sinks.hpp"
#include "cli_env.hpp"
#include "runtime/kind/connection/snowflake.hpp"
#include "snowflake_keys.hpp"
#include "support/async.hpp"
#include "support/held_turn.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/python_fakes.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test::snowflake_keys;
using Json = nlohmann::json;

constexpr std::string_view kAccount = "xy12345.eu-central-1";

class StandIn {
 public:
  StandIn() {
    auto port = fakes_.start({VESK_SNOWFLAKE_STAND_IN, "--public-key", snowflake_keys().public_path, "--account",
                               std::string(kAccount), "--user", "svc", "--database", "DB", "--schema", "PUBLIC"}, "snowflake");
    if (!port) throw std::runtime_error(port.error().text);
    port_ = std::to_string(*port);
  }

  std::string url() const { return "http://127.0.0.1:" + port_; }

  Json control(std::string_view what, const Json& body) const {
    auto sent = http::send(http::Request{.method = http::Method::Post,
                                         .url = url() + "/_control/" + std::string(what),
                                         .body = body.dump(),
                                         .content_type = "application/json"});
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().display());
    return sent ? Json::parse(sent->body) : Json();
  }
  Json stats() const {
    auto got = http::send(http::Request{.url = url() + "/_control/stats"});
    EXPECT_TRUE(got.has_value());
    return got ? Json::parse(got->body) : Json();
  }
  int count(std::string_view what) const { return stats()[std::string(what)].get<int>(); }

 private:
  vesk::testing::PythonFakes fakes_{"snowflake"};
  std::string port_;
};

class SnowflakeStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new StandIn();
    auto made = rt::Runtime::create({2, 4});
    if (!made) throw std::runtime_error("no runtime");
    runtime_ = made->release();
    server_->control("exec", {{"sql", "CREATE TABLE events (ts TEXT, n INTEGER);"
                                      "INSERT INTO events VALUES ('2024-06-28T11:30:00.250+02:00', 1),"
                                      " ('2024-06-27T09:30:00+00:00', 2);"
                                      "CREATE TABLE empty_table (ts TEXT);"
                                      "INSERT INTO __tables VALUES ('PUBLIC', 'o''neil', '2024-06-28T09:30:00.250+00:00'),"
                                      " ('PUBLIC', 'back\\', '2024-01-02T03:04:05.006+00:00'),"
                                      " ('analytics', 'events', '2023-05-01T09:30:00+00:00');"}});
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  static SnowflakeConfig config(std::optional<std::string> timeout = std::nullopt) {
    SnowflakeConfig c{.account = std::string(kAccount), .user = "svc", .database = "DB", .schema = "PUBLIC",
                      .warehouse = "WH", .private_key_path = snowflake_keys().pkcs8_path};
    if (timeout) c.timeout = *Duration::parse(*timeout);
    return c;
  }
  static SnowflakeConnection connection(std::optional<std::string> timeout = std::nullopt) {
    return SnowflakeConnection(config(std::move(timeout)), server_->url());
  }
  template <class T>
  static T run(asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  static StandIn* server_;
  static rt::Runtime* runtime_;
};

StandIn* SnowflakeStandIn::server_ = nullptr;
rt::Runtime* SnowflakeStandIn::runtime_ = nullptr;

std::string shown(const ConnResult<Json>& r) { return r ? r->dump() : r.error().display(); }

struct ScalarCase {
  std::string name;
  std::string sql;
  std::string result;  // the cell as JSON, or the error text
  friend void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }
};

class SnowflakeScalar : public SnowflakeStandIn, public ::testing::WithParamInterface<ScalarCase> {};

TEST_P(SnowflakeScalar, CellsAsTheServiceGivesThem) {
  auto conn = connection("1h");
  EXPECT_EQ(shown(run(conn.query_scalar(GetParam().sql))), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnowflakeScalar,
    ::testing::Values(
        ScalarCase{"count", "SELECT COUNT(*) FROM events", R"("2")"},
        ScalarCase{"boolean", "SELECT COUNT(*) = 2 FROM events", R"("true")"},
        ScalarCase{"null", "SELECT NULL", "null"},
        ScalarCase{"no_rows", "SELECT n FROM events WHERE n > 5", "query failed: query returned no rows"},
        ScalarCase{"literal_escapes", R"(SELECT 'a\\b''c\n')", "\"a\\\\b'c\\n\""},
        ScalarCase{"failed_statement", "SELECT * FROM missing_table", "http error: http status: 422"},
        ScalarCase{"two_statements", "SELECT 1; SELECT 2", "http error: http status: 422"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SnowflakeStandIn, QueryRowsNullIsEmptyATextKeepsItsKeyOrder) {
  auto conn = connection();
  auto empty = run(conn.query_rows("SELECT NULL"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  auto rows = run(conn.query_rows(R"(SELECT '{"b":1,"a":2}')"));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_THAT(*rows, ElementsAre(Json(R"({"b":1,"a":2})")));
  auto none = run(conn.query_rows("SELECT n FROM events WHERE n > 5"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "query failed: query returned no rows");
}

TEST_F(SnowflakeStandIn, BodiesAndTokensAsTheServiceWantsThem) {
  const auto before = server_->stats();
  auto with_role = config("90.5s");
  with_role.role = "ANALYST";
  SnowflakeConnection conn(with_role, server_->url());
  ASSERT_TRUE(run(conn.execute_sql("SELECT 1")));
  const auto after = server_->stats();
  ASSERT_EQ(after["bodies"].size(), before["bodies"].size() + 1);
  const Json body = after["bodies"].back();
  EXPECT_EQ(body, Json::parse(R"([["statement","SELECT 1"],["timeout",90],["database","DB"],["schema","PUBLIC"],)"
                              R"(["warehouse","WH"],["role","ANALYST"]])"));
  EXPECT_EQ(after["claims"].back(), Json::parse(R"(["iss","sub","iat","exp"])"));
  EXPECT_TRUE(after["refused"].empty()) << after["refused"];
}

TEST_F(SnowflakeStandIn, AnotherKeyIsRefusedByTheService) {
  auto conf = config();
  conf.private_key_path = snowflake_keys().other_pkcs8_path;
  SnowflakeConnection conn(conf, server_->url());
  EXPECT_EQ(shown(run(conn.query_scalar("SELECT 1"))), "http error: http status: 401");
}

TEST_F(SnowflakeStandIn, ExecuteChecksTheCode) {
  auto conn = connection();
  auto ok = run(conn.execute_sql("UPDATE events SET n = n WHERE n = 1"));
  EXPECT_TRUE(ok) << ok.error().display();
  auto failed = run(conn.execute_sql("DROP TABLE no_such_table"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "http error: http status: 422");
}

// A reply past 10 MiB is one the reply reader cannot take, whether to the
// submission or to a poll.
TEST_F(SnowflakeStandIn, AReplyPast10MiBIsAParseFailure) {
  auto conn = connection("1h");
  for (std::string_view on : {"post", "poll"}) {
    SCOPED_TRACE(on);
    if (on == "poll") server_->control("async", {{"polls", 1}});
    server_->control("fault", {{"oversize", true}, {"on", on}});
    EXPECT_EQ(shown(run(conn.query_scalar("SELECT 1"))),
              "query failed: failed to parse Snowflake response: http reply larger than 10 MiB");
  }
}

TEST_F(SnowflakeStandIn, ASubmissionIsNeverSentTwice) {
  auto conn = connection("1h");
  const int posts = server_->count("posts");
  for (long status : {429L, 503L}) {
    server_->control("fault", {{"status", status}, {"on", "post"}, {"retry_after", 0}});
    EXPECT_EQ(shown(run(conn.query_scalar("SELECT 1"))), fmt::format("http error: http status: {}", status));
  }
  EXPECT_EQ(server_->count("posts"), posts + 2);
}

// ---- freshness -------------------------------------------------------------------

struct FreshCase {
  std::string name;
  std::string table;
  std::optional<std::string> column;
  std::string result;
  friend void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.name; }
};

class SnowflakeFreshRoundTrip : public SnowflakeStandIn, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(SnowflakeFreshRoundTrip, UtcTextWithMilliseconds) {
  auto conn = connection();
  auto sql = conn.freshness_sql(GetParam().table, GetParam().column);
  ASSERT_TRUE(sql);
  EXPECT_EQ(shown(run(conn.query_scalar(*sql))), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnowflakeFreshRoundTrip,
    ::testing::Values(FreshCase{"column", "events", "ts", R"("2024-06-28T09:30:00.250Z")"},
                      FreshCase{"empty_table", "empty_table", "ts", "null"},
                      FreshCase{"quote_in_name", "o'neil", std::nullopt, R"("2024-06-28T09:30:00.250Z")"},
                      FreshCase{"trailing_backslash", "back\\", std::nullopt, R"("2024-01-02T03:04:05.006Z")"},
                      FreshCase{"schema_given", "analytics.events", std::nullopt, R"("2023-05-01T09:30:00.000Z")"},
                      FreshCase{"unknown_table", "nothing", std::nullopt, "query failed: query returned no rows"}),
    [](const auto& info) { return info.param.name; });

// ---- loads -------------------------------------------------------------------------

TEST_F(SnowflakeStandIn, LoadedLinesReadBackAsWritten) {
  test::TestDir dir;
  const std::vector<std::string> lines = {
      R"({"text":"it's"})",
      R"({"text":"a \"quoted\" word"})",
      R"({"text":"back\\slash \\\\ two","tail":"\\"})",
      R"({"text":"line\nbreak\ttab"})",
      R"({"text":"größe – 東京 🙂"})",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\r\n\n";
  const auto path = test::write_bytes(dir / "rows.jsonl", text);
  auto conn = connection();
  auto loaded = run(conn.load_jsonl("LOADS", "round\"trip", path, {}));
  ASSERT_TRUE(loaded) << loaded.error().display();
  const Json rows = server_->control("rows", {{"schema", "LOADS"}, {"table", "round\"trip"}})["rows"];
  ASSERT_EQ(rows.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(rows[i], Json::parse(lines[i])) << lines[i];
}

TEST_F(SnowflakeStandIn, LoadReplacesAndChunks) {
  test::TestDir dir;
  std::string text;
  for (int i = 0; i < 10001; ++i) text += fmt::format("{{\"i\":{}}}\n", i);
  auto conn = connection();
  const int posts = server_->count("posts");
  // An empty dataset is the connection's schema.
  auto loaded = run(conn.load_jsonl("", "big", test::write_bytes(dir / "big.jsonl", text), {}));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(server_->count("posts"), posts + 3);
  auto count = run(conn.query_scalar(R"(SELECT COUNT(*) FROM "PUBLIC"."big")"));
  EXPECT_EQ(shown(count), R"("10001")");
  // Again with one line: the first INSERT overwrites.
  auto again = run(conn.load_jsonl("PUBLIC", "big", test::write_bytes(dir / "one.jsonl", "{\"i\":-1}\n"), {}));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(shown(run(conn.query_scalar(R"(SELECT COUNT(*) FROM "big")"))), R"("1")");
}

TEST_F(SnowflakeStandIn, EmptyLoadSendsNothingAndAMissingFileIsAnError) {
  test::TestDir dir;
  auto conn = connection();
  const int posts = server_->count("posts");
  auto empty = run(conn.load_jsonl("S", "t", test::write_bytes(dir / "empty.jsonl", "\n\r\n"), {}));
  EXPECT_TRUE(empty) << empty.error().display();
  auto missing = run(conn.load_jsonl("S", "t", dir / "absent.jsonl", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "query failed: cannot read JSONL file: No such file or directory (os error 2)");
  EXPECT_EQ(server_->count("posts"), posts);
}

TEST_F(SnowflakeStandIn, TheFirstFailedChunkStopsTheLoad) {
  test::TestDir dir;
  std::string text = "{\"ok\":1}\nnot json\n";
  auto conn = connection();
  const int posts = server_->count("posts");
  auto loaded = run(conn.load_jsonl("S", "bad", test::write_bytes(dir / "bad.jsonl", text), {}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "http error: http status: 422");
  EXPECT_EQ(server_->count("posts"), posts + 2);
}

// ---- statements still running ----------------------------------------------------------

TEST_F(SnowflakeStandIn, ARunningStatementIsPolledToItsEnd) {
  auto conn = connection("1h");
  const int polls = server_->count("polls");
  server_->control("async", {{"polls", 3}});
  EXPECT_EQ(shown(run(conn.query_scalar("SELECT COUNT(*) FROM events"))), R"("2")");
  EXPECT_EQ(server_->count("polls"), polls + 3);
}

TEST_F(SnowflakeStandIn, WithoutATimeoutPollingGoesOnUntilTheEnd) {
  auto conn = connection();
  const int polls = server_->count("polls");
  server_->control("async", {{"polls", 2}});
  EXPECT_EQ(shown(run(conn.query_scalar("SELECT 7"))), R"("7")");
  EXPECT_EQ(server_->count("polls"), polls + 2);
}

TEST_F(SnowflakeStandIn, AFailedRunningStatementIsAnError) {
  auto conn = connection("1h");
  server_->control("async", {{"polls", 1}});
  EXPECT_EQ(shown(run(conn.query_scalar("SELECT * FROM missing_table"))), "http error: http status: 422");
}

TEST_F(SnowflakeStandIn, PollsAnswered429Or5xxAreTriedAgain) {
  auto conn = connection("1h");
  const int polls = server_->count("polls");
  server_->control("async", {{"polls", 1}});
  server_->control("fault", {{"status", 429}, {"on", "poll"}, {"retry_after", 1}});
  server_->control("fault", {{"status", 503}, {"on", "poll"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(run(conn.query_scalar("SELECT 8"))), R"("8")");
  EXPECT_EQ(server_->count("polls"), polls + 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // the Retry-After was honoured
}

TEST_F(SnowflakeStandIn, PastTheTimeoutTheErrorAndNoMorePolls) {
  auto conn = connection("2s");
  const int polls = server_->count("polls");
  server_->control("async", {{"polls", -1}});
  EXPECT_EQ(shown(run(conn.query_scalar("SELECT 1"))), "query failed: statement did not finish within 2s");
  const int after = server_->count("polls");
  EXPECT_GE(after, polls + 2);  // 0.5 s, 1 s, then what is left
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_->count("polls"), after);
}

TEST_F(SnowflakeStandIn, AnAbandonedStatementIsNoLongerPolled) {
  auto conn = connection();
  const int polls = server_->count("polls");
  server_->control("async", {{"polls", -1}});
  auto raced = run(rt::with_timeout(conn.query_scalar("SELECT 1"), 1200ms));
  EXPECT_FALSE(raced.has_value());
  std::this_thread::sleep_for(300ms);  // a poll already on its way may still land
  const int after = server_->count("polls");
  EXPECT_GE(after, polls + 1);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server_->count("polls"), after);
}

// The only turn held for 1.5 s: a statement whose time-out and condition each
// allow 1 s, done at its first poll half a second after the send, succeeds,
// since both count from the send.
TEST_F(SnowflakeStandIn, TheWaitForATurnIsNeitherTheStatementsNorTheConditionsTime) {
  vesk::testing::HeldTurn turn;
  auto conn = connection("1s");
  server_->control("async", {{"polls", 1}});
  auto clock = std::make_shared<rt::RunClock>("events", 1s);
  auto got = turn.start(rt::with_run_timeout(conn.query_scalar_timed("SELECT 9", clock), clock));
  std::this_thread::sleep_for(1500ms);
  turn.let_go();
  const auto raced = got.get();
  ASSERT_TRUE(raced.has_value()) << "the condition's time-out counted the wait for a turn";
  EXPECT_EQ(shown(*raced), R"("9")");
}

// ---- secrets -----------------------------------------------------------------------

struct CaptureAll final : vesk::log::Sink {
  bool enabled(vesk::log::Level, std::string_view) const override { return true; }
  void write(vesk::log::Level, std::string_view target, std::string_view message,
             const vesk::log::Fields& fields) override {
    std::lock_guard lock(mutex);
    std::string line = std::string(target) + " " + std::string(message);
    for (const auto& f : fields) line += " " + f.name + "=" + f.value;
    lines.push_back(std::move(line));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(SnowflakeStandIn, NoKeyOrTokenInLogLinesOrErrors) {
  static CaptureAll sink;
  static const bool installed = vesk::testing::add_test_sink(&sink);
  auto conn = connection("1h");
  std::vector<std::string> texts;
  server_->control("async", {{"polls", 2}});
  server_->control("fault", {{"status", 503}, {"on", "poll"}});
  EXPECT_EQ(shown(run(conn.query_scalar("SELECT 1"))), R"("1")");
  texts.push_back(shown(run(conn.query_scalar("SELECT * FROM missing_table"))));
  auto other = config();
  other.private_key_path = snowflake_keys().other_pkcs8_path;
  texts.push_back(shown(run(SnowflakeConnection(other, server_->url()).query_scalar("SELECT 1"))));
  other.private_key_path = snowflake_keys().traditional_path;
  texts.push_back(shown(run(SnowflakeConnection(other, server_->url()).query_scalar("SELECT 1"))));
  {
    std::lock_guard lock(sink.mutex);
    for (const auto& line : sink.lines) texts.push_back(line);
  }
  // The tokens the service saw, and every line of the key's base64 body.
  std::vector<std::string> secrets;
  for (const auto& token : server_->stats()["tokens"]) {
    const std::string t = token.get<std::string>();
    secrets.push_back(t);
    secrets.push_back(t.substr(t.rfind('.') + 1));  // the signature alone
  }
  std::istringstream pem(snowflake_keys().pkcs8);
  for (std::string line; std::getline(pem, line);)
    if (!line.starts_with("-----")) secrets.push_back(line);
  ASSERT_GT(secrets.size(), 10u);
  for (const auto& text : texts)
    for (const auto& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
  if (!installed) GTEST_SKIP() << "another log sink is installed; the TRACE lines are not observable here";
  EXPECT_FALSE(sink.lines.empty());
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
