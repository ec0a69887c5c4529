// The BigQuery connection: its settings, requests and reply readers as tables,
// then whole operations against the local stand-in of the REST API
// (tests/fakes/bigquery_server.py), started as a child process.
#include "runtime/kind/connection/bigquery.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <source_location>
#include <thread>

#include "cli_env.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/held_turn.hpp"
#include "support/http.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/python_fakes.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::ScopedEnv;
using test::TestDir;

Duration dur(std::string_view text) { return *Duration::parse(text); }

BigQueryConfig config(std::optional<std::string> timeout = std::nullopt) {
  BigQueryConfig c{.project = "proj", .dataset = "analytics"};
  if (timeout) c.timeout = dur(*timeout);
  return c;
}

// ---- settings ----------------------------------------------------------------

struct TimeoutCase {
  std::string name;
  std::optional<std::string> timeout;
  std::optional<std::uint32_t> ms;
};
class QueryTimeoutMs : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(QueryTimeoutMs, WholeMillisecondsBelowTwoToThe32) {
  const auto& c = GetParam();
  EXPECT_EQ(query_timeout_ms(c.timeout ? std::optional(dur(*c.timeout)) : std::nullopt), c.ms);
  const auto body = build_query_request(config(c.timeout), "SELECT 1");
  EXPECT_EQ(body.contains("timeoutMs"), c.ms.has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, QueryTimeoutMs,
                         ::testing::Values(TimeoutCase{"one_hour", "1h", 3'600'000},
                                           TimeoutCase{"one_and_a_half_seconds", "1.5s", 1500},
                                           TimeoutCase{"sub_millisecond_dropped", "1s 999us", 1000},
                                           TimeoutCase{"largest", "4294967295ms", 4'294'967'295u},
                                           TimeoutCase{"fifty_days", "50days", std::nullopt},
                                           TimeoutCase{"none", std::nullopt, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(BigQueryRequest, KeysInOrderAndDefaultDatasetNeverTheExecutionProject) {
  BigQueryConfig c = config("1h");
  c.execution_project = "exec";
  EXPECT_EQ(dump_json(build_query_request(c, "SELECT 'a\\'b'"), JsonLayout::Compact),
            R"({"query":"SELECT 'a\\'b'","useLegacySql":false,)"
            R"("defaultDataset":{"projectId":"proj","datasetId":"analytics"},"timeoutMs":3600000})");
  EXPECT_EQ(c.job_project(), "exec");
  EXPECT_EQ(config().job_project(), "proj");
}

struct MethodCase {
  std::string name;
  std::optional<std::string> method;
  std::optional<std::string> keyfile;
  std::optional<std::string> kept_keyfile;  // when it connects
  std::string error;                        // else the display text
};
class FromResolved : public ::testing::TestWithParam<MethodCase> {};

TEST_P(FromResolved, MethodDecidesTheKeyFile) {
  const auto& c = GetParam();
  auto conn = BigQueryConnection::from_resolved("p", "d", std::nullopt, c.method, c.keyfile, dur("1h"), std::nullopt);
  if (c.error.empty()) {
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ((*conn)->config().keyfile, c.kept_keyfile);
  } else {
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().display(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromResolved,
    ::testing::Values(
        MethodCase{"default_oauth", std::nullopt, "/k.json", std::nullopt, ""},
        MethodCase{"oauth_drops_keyfile", "oauth", "/k.json", std::nullopt, ""},
        MethodCase{"service_account", "service-account", "/k.json", "/k.json", ""},
        MethodCase{"service_account_without_keyfile", "service-account", std::nullopt, std::nullopt,
                   "missing required field 'keyfile' in profile output"},
        MethodCase{"capitals", "OAUTH", std::nullopt, std::nullopt,
                   "unsupported adapter type: bigquery auth method 'OAUTH'"},
        MethodCase{"oauth_secrets_direct", "oauth-secrets", std::nullopt, std::nullopt,
                   "unsupported adapter type: bigquery auth method 'oauth-secrets'"}),
    [](const auto& info) { return info.param.name; });

struct OutputCase {
  std::string name;
  std::string yaml;  // the output's keys
  std::optional<BigQueryConfig> config;
  std::string error;
};
class FromOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(FromOutput, ReadsTheDbtOutput) {
  const auto& c = GetParam();
  auto file = DbtProfilesFile::parse("p:\n  target: t\n  outputs:\n    t:\n" + c.yaml);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  auto output = file->resolve("p", std::nullopt);
  ASSERT_TRUE(output.has_value());
  auto got = BigQueryConfig::from_output(*output);
  if (c.config) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *c.config);
    if (c.config->timeout) EXPECT_EQ(got->timeout->text(), c.config->timeout->text());
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

constexpr const char* kPD = "      type: bigquery\n      project: p\n      dataset: d\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FromOutput,
    ::testing::Values(
        OutputCase{"plain", kPD, BigQueryConfig{"p", "d"}, ""},
        OutputCase{"oauth_secrets_takes_tokens_like_oauth",
                   std::string(kPD) + "      method: oauth-secrets\n      keyfile: /k.json\n"
                                      "      refresh_token: r\n      client_secret: s\n",
                   BigQueryConfig{"p", "d"}, ""},
        OutputCase{"service_account", std::string(kPD) + "      method: service-account\n      keyfile: /k.json\n",
                   BigQueryConfig{"p", "d", "/k.json"}, ""},
        OutputCase{"service_account_numeric_keyfile",
                   std::string(kPD) + "      method: service-account\n      keyfile: 5\n", std::nullopt,
                   "missing required field 'keyfile' in profile output"},
        OutputCase{"method_not_text_is_oauth", std::string(kPD) + "      method: 5\n", BigQueryConfig{"p", "d"}, ""},
        OutputCase{"unknown_method", std::string(kPD) + "      method: Oauth\n", std::nullopt,
                   "unsupported adapter type: bigquery auth method 'Oauth'"},
        OutputCase{"timeout_seconds", std::string(kPD) + "      job_execution_timeout_seconds: 300\n",
                   BigQueryConfig{"p", "d", std::nullopt, std::nullopt, Duration::from_secs(300)}, ""},
        OutputCase{"negative_timeout_absent", std::string(kPD) + "      job_execution_timeout_seconds: -1\n",
                   BigQueryConfig{"p", "d"}, ""},
        OutputCase{"quoted_timeout_absent", std::string(kPD) + "      job_execution_timeout_seconds: \"300\"\n",
                   BigQueryConfig{"p", "d"}, ""},
        OutputCase{"execution_project", std::string(kPD) + "      execution_project: e\n",
                   BigQueryConfig{"p", "d", std::nullopt, "e"}, ""},
        OutputCase{"execution_project_not_text", std::string(kPD) + "      execution_project: 7\n",
                   BigQueryConfig{"p", "d"}, ""},
        OutputCase{"no_project", "      type: bigquery\n      dataset: d\n", std::nullopt,
                   "missing required field 'project' in profile output"},
        OutputCase{"schema_is_not_dataset", "      type: bigquery\n      project: p\n      schema: d\n",
                   std::nullopt, "missing required field 'dataset' in profile output"},
        OutputCase{"other_type", "      type: snowflake\n", std::nullopt, "unsupported adapter type: snowflake"}),
    [](const auto& info) { return info.param.name; });

TEST(BigQueryEndpoint, EmulatorHostOrThePublicHost) {
  EXPECT_EQ(bigquery_endpoint(std::nullopt), "https://bigquery.googleapis.com");
  EXPECT_EQ(bigquery_endpoint(""), "https://bigquery.googleapis.com");
  EXPECT_EQ(bigquery_endpoint("localhost:9050"), "http://localhost:9050");
  EXPECT_EQ(bigquery_endpoint("https://bq.test/"), "https://bq.test");
  ScopedEnv env;
  env.set("BIGQUERY_EMULATOR_HOST", "127.0.0.1:1");
  EXPECT_EQ(BigQueryConnection::create(config())->endpoint(), "http://127.0.0.1:1");
}

// ---- freshness ---------------------------------------------------------------

struct FreshnessCase {
  std::string name;
  std::string table;
  std::optional<std::string> column;
  std::string sql;
};
class Freshness : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(Freshness, Sql) {
  const auto& c = GetParam();
  EXPECT_EQ(BigQueryConnection::create(config())->freshness_sql(c.table, c.column), c.sql);
}

constexpr std::string_view kMeta = "SELECT MAX(last_modified_time) FROM ";

INSTANTIATE_TEST_SUITE_P(
    Table, Freshness,
    ::testing::Values(
        FreshnessCase{"column", "analytics.events", "ts", "SELECT MAX(`ts`) FROM `analytics.events`"},
        FreshnessCase{"column_backquote", "t", "a`b", "SELECT MAX(`a\\`b`) FROM `t`"},
        FreshnessCase{"table_trailing_backslash", "d.t\\", "c", "SELECT MAX(`c`) FROM `d.t\\\\`"},
        FreshnessCase{"metadata", "analytics.events", std::nullopt,
                      std::string(kMeta) + "`analytics`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'events'"},
        FreshnessCase{"metadata_first_dot", "p.d.t", std::nullopt,
                      std::string(kMeta) + "`p`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'd.t'"},
        FreshnessCase{"metadata_no_dot_uses_dataset", "events", std::nullopt,
                      std::string(kMeta) + "`analytics`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'events'"},
        FreshnessCase{"metadata_quote", "d.o'brien", std::nullopt,
                      std::string(kMeta) + "`d`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'o\\'brien'"},
        FreshnessCase{"metadata_trailing_backslash", "d`x.t\\", std::nullopt,
                      std::string(kMeta) + "`d\\`x`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 't\\\\'"},
        FreshnessCase{"line_break", "d.a\nb", std::nullopt,
                      std::string(kMeta) + "`d`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'a\\nb'"}),
    [](const auto& info) { return info.param.name; });

TEST(BigQueryPath, ProjectIsPercentEncoded) {
  EXPECT_EQ(percent_encode_segment("my-proj_1.x~"), "my-proj_1.x~");
  EXPECT_EQ(percent_encode_segment("a/b c:d?é"), "a%2Fb%20c%3Ad%3F%C3%A9");
}

// ---- replies -------------------------------------------------------------------

struct ScalarCase {
  std::string name;
  std::string reply;
  std::optional<json> value;
  std::string error;
};
class ScalarReply : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarReply, FirstCellOrError) {
  const auto& c = GetParam();
  auto got = extract_scalar_from_query_response(json::parse(c.reply));
  if (c.value) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *c.value);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScalarReply,
    ::testing::Values(
        ScalarCase{"text", R"({"rows":[{"f":[{"v":"1.7145558E9"},{"v":"x"}]}]})", json("1.7145558E9"), ""},
        ScalarCase{"null_cell", R"({"rows":[{"f":[{"v":null}]}]})", json(nullptr), ""},
        ScalarCase{"record_cell", R"({"rows":[{"f":[{"v":{"f":[{"v":"1"}]}}]}]})", json::parse(R"({"f":[{"v":"1"}]})"),
                   ""},
        ScalarCase{"no_rows", R"({"jobComplete":true,"totalRows":"0"})", std::nullopt,
                   "query failed: query returned no rows"},
        ScalarCase{"empty_rows", R"({"rows":[]})", std::nullopt, "query failed: query returned no rows"},
        ScalarCase{"null_rows", R"({"rows":null})", std::nullopt, "query failed: query returned no rows"},
        ScalarCase{"no_cells", R"({"rows":[{"f":[]}]})", std::nullopt, "query failed: query returned no rows"},
        ScalarCase{"cell_without_v", R"({"rows":[{"f":[{}]}]})", std::nullopt, "http error: missing field `v`"},
        ScalarCase{"row_without_f", R"({"rows":[{}]})", std::nullopt, "http error: missing field `f`"},
        ScalarCase{"rows_not_list", R"({"rows":"x"})", std::nullopt,
                   "http error: invalid type: string \"x\", expected a sequence"},
        ScalarCase{"reply_not_object", R"([1])", std::nullopt,
                   "http error: invalid type: sequence, expected struct QueryResponse"}),
    [](const auto& info) { return info.param.name; });

TEST(RowsReply, KeysSortedShorterListCountsLaterColumnWins) {
  auto rows = extract_rows_from_query_response(json::parse(
      R"({"schema":{"fields":[{"name":"b"},{"name":"a"},{"name":"b"}]},)"
      R"("rows":[{"f":[{"v":"1"},{"v":null},{"v":"3"}]},{"f":[{"v":"4"}]}]})"));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].dump(), R"({"a":null,"b":"3"})");
  EXPECT_EQ((*rows)[1].dump(), R"({"b":"4"})");
  EXPECT_EQ(extract_rows_from_query_response(json::parse(R"({"schema":{"fields":[{"name":"a"}]}})"))->size(), 0u);
  auto no_schema = extract_rows_from_query_response(json::parse(R"({"rows":[{"f":[{"v":"1"}]}]})"));
  ASSERT_TRUE(no_schema.has_value());
  EXPECT_EQ((*no_schema)[0], json::object());
  EXPECT_EQ(extract_rows_from_query_response(json::parse(R"({"schema":{}})")).error().display(),
            "http error: missing field `fields`");
}

TEST(DmlReply, FirstErrorOnlyAndEmptyListIsSuccess) {
  EXPECT_TRUE(check_dml_response(json::parse(R"({"errors":[]})")).has_value());
  EXPECT_TRUE(check_dml_response(json::parse(R"({"numDmlAffectedRows":"2"})")).has_value());
  EXPECT_EQ(check_dml_response(json::parse(R"({"errors":[{"message":"one"},{"message":"two"}]})")).error().display(),
            "query failed: execute_sql error: one");
  EXPECT_EQ(check_dml_response(json::parse(R"({"errors":[{"reason":"x"}]})")).error().display(),
            "http error: missing field `message`");
}

TEST(LoadReply, ErrorResultFailsTheLoad) {
  EXPECT_TRUE(check_load_response(json::parse(R"({"status":null})")).has_value());
  EXPECT_TRUE(check_load_response(json::parse(R"({"status":{"state":"DONE","errorResult":null}})")).has_value());
  EXPECT_EQ(check_load_response(json::parse(R"({"status":{"errorResult":{"message":"bad row"}}})")).error().display(),
            "query failed: load job failed: bad row");
  EXPECT_EQ(check_load_response(json::parse(R"({"status":{"errorResult":{}}})")).error().display(),
            "http error: json: missing field `message`");
}

TEST(JobState, UnfinishedJobsNameTheirReference) {
  const auto ref = JobReference{"p", "j1", "EU"};
  EXPECT_EQ(*unfinished_query_job(json::parse(
                R"({"jobComplete":false,"jobReference":{"projectId":"p","jobId":"j1","location":"EU"}})")),
            std::optional(ref));
  EXPECT_EQ(*unfinished_query_job(json::parse(R"({"jobComplete":true})")), std::nullopt);
  EXPECT_EQ(*unfinished_query_job(json::parse(R"({"rows":[]})")), std::nullopt);
  EXPECT_EQ(unfinished_query_job(json::parse(R"({"jobComplete":false})")).error().display(),
            "http error: missing field `jobReference`");
  EXPECT_EQ(*unfinished_load_job(json::parse(
                R"({"status":{"state":"RUNNING"},"jobReference":{"projectId":"p","jobId":"j1","location":"EU"}})")),
            std::optional(ref));
  EXPECT_EQ(*unfinished_load_job(json::parse(R"({"status":{"state":"DONE"}})")), std::nullopt);
}

// A cell's value may hold 128 levels of lists and objects; one more, or a
// hostile body nested a million levels, is refused before it is parsed.
TEST(ParseReply, CellsNestedPast128LevelsAreRefused) {
  const auto cell_of_depth = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string v;
    for (std::size_t i = 0; i < levels; ++i) v += open;
    v += "1";
    for (std::size_t i = 0; i < levels; ++i) v += close;
    return R"({"rows":[{"f":[{"v":)" + v + "}]}]}";
  };
  auto deepest = parse_reply(cell_of_depth(128, "[", "]"));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().display();
  EXPECT_TRUE(extract_scalar_from_query_response(*deepest).has_value());
  for (const auto& body : {cell_of_depth(129, "[", "]"), cell_of_depth(129, R"({"a":)", "}"),
                           cell_of_depth(1'000'000, "[", "]")}) {
    auto refused = parse_reply(body);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "query failed: reply nested too deeply: more than 128 levels in a cell");
  }
  // Brackets inside texts are only text.
  std::string text(10'000, '[');
  auto quoted = parse_reply(R"({"rows":[{"f":[{"v":")" + text + R"("}]}]})");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().display();
  EXPECT_EQ(extract_scalar_from_query_response(*quoted).value(), text);
  std::string escaped = R"({"rows":[{"f":[{"v":"\"[\\"}]}]})";
  auto with_escapes = parse_reply(escaped);
  ASSERT_TRUE(with_escapes.has_value()) << with_escapes.error().display();
  EXPECT_EQ(extract_scalar_from_query_response(*with_escapes).value(), "\"[\\");
}

TEST(ParseReply, NotJsonIsHttpJson) {
  auto r = parse_reply("<html>");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(), StartsWith("http error: json: "));
}

// ---- the load request --------------------------------------------------------------

TEST(LoadRequest, ConfigurationAndBodyByteForByte) {
  EXPECT_EQ(multipart_boundary(0x1a2b3c), "vesk_boundary_1a2b3c");
  EXPECT_EQ(load_job_configuration("proj", "ds", "tbl", {}),
            R"({"configuration":{"load":{"autodetect":true,"destinationTable":{"datasetId":"ds","projectId":"proj",)"
            R"("tableId":"tbl"},"sourceFormat":"NEWLINE_DELIMITED_JSON","writeDisposition":"WRITE_TRUNCATE"}}})");
  // Declared columns replace the detection by an explicit schema, in their order.
  EXPECT_EQ(load_job_configuration("proj", "ds", "tbl",
                                   {{"id", ColumnType::Text},
                                    {"at", ColumnType::Timestamp},
                                    {"code", ColumnType::Integer},
                                    {"day", ColumnType::Date}}),
            R"({"configuration":{"load":{"destinationTable":{"datasetId":"ds","projectId":"proj","tableId":"tbl"},)"
            R"("schema":{"fields":[{"mode":"NULLABLE","name":"id","type":"STRING"},)"
            R"({"mode":"NULLABLE","name":"at","type":"TIMESTAMP"},{"mode":"NULLABLE","name":"code","type":"INTEGER"},)"
            R"({"mode":"NULLABLE","name":"day","type":"DATE"}]},"sourceFormat":"NEWLINE_DELIMITED_JSON",)"
            R"("writeDisposition":"WRITE_TRUNCATE"}}})");
  EXPECT_EQ(multipart_body("B", "{}", "l1\nl2\n"),
            "--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{}\r\n--B\r\n"
            "Content-Type: application/octet-stream\r\n\r\nl1\nl2\n\r\n--B--\r\n");
}

// ---- against the stand-in ---------------------------------------------------------

constexpr std::string_view kToken = "ya29.tok-5f3aDISTINCT-9c1e";

// A running stand-in, killed with its object.
class StandIn {
 public:
  StandIn() {
    auto port = fakes_.start({VESK_BIGQUERY_STAND_IN, "--token", std::string(kToken)}, "bigquery");
    if (!port) throw std::runtime_error(port.error().text);
    port_ = std::to_string(*port);
  }

  std::string url() const { return "http://127.0.0.1:" + port_; }

  json control(std::string_view path, std::optional<json> body = std::nullopt) const {
    http::Request request{.method = body ? http::Method::Post : http::Method::Get, .url = url() + std::string(path)};
    if (body) {
      request.body = body->dump();
      request.content_type = "application/json";
    }
    auto sent = http::send(request);
    if (!sent) throw std::runtime_error("control: " + sent.error().display());
    return json::parse(sent->body);
  }
  void configure(json settings) const { control("/_control/config", std::move(settings)); }
  void seed(std::vector<std::string> datasets, std::vector<std::string> sql) const {
    control("/_control/seed", json{{"datasets", datasets}, {"sql", sql}});
  }
  json stats() const { return control("/_control/stats"); }

 private:
  vesk::testing::PythonFakes fakes_{"bigquery"};
  std::string port_;
};

class BigQueryLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    auto made = rt::Runtime::create({2, 4});
    ASSERT_TRUE(made.has_value());
    rt_ = std::move(*made);
    server_->configure(json{{"incomplete_polls", 0}, {"load_running_polls", 0}, {"load_error", nullptr},
                            {"dml_errors", nullptr}, {"faults", json::array()}, {"delay", 0}});
  }

  std::unique_ptr<BigQueryConnection> connect(BigQueryConfig c = config()) {
    auto conn = std::make_unique<BigQueryConnection>(std::move(c), std::nullopt);
    conn->set_endpoint(server_->url());
    conn->set_token_source([calls = token_calls_] {
      ++*calls;
      return ConnResult<std::string>(std::string(kToken));
    });
    return conn;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }

  static inline StandIn* server_ = nullptr;
  std::unique_ptr<rt::Runtime> rt_;
  std::shared_ptr<std::atomic<int>> token_calls_ = std::make_shared<std::atomic<int>>(0);
  TestDir dir_;
};

TEST_F(BigQueryLive, ScalarAsBigQueryWritesIt) {
  server_->seed({"analytics"}, {"CREATE TABLE analytics.scalar_t(ts REAL, n INTEGER, s TEXT)",
                                "INSERT INTO analytics.scalar_t VALUES (1714555800.0, 7, '2024-05-01T09:30:00Z')"});
  auto conn = connect();
  struct Case {
    std::string sql;
    json value;
  };
  for (const auto& c : {Case{"SELECT MAX(ts) FROM analytics.scalar_t", "1.7145558E9"},
                        Case{"SELECT n FROM analytics.scalar_t", "7"},
                        Case{"SELECT s FROM `analytics.scalar_t`", "2024-05-01T09:30:00Z"},
                        Case{"SELECT NULL", nullptr}}) {
    auto got = run(conn->query_scalar(c.sql));
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().display();
    EXPECT_EQ(*got, c.value) << c.sql;
  }
  auto none = run(conn->query_scalar("SELECT n FROM analytics.scalar_t WHERE n > 100"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "query failed: query returned no rows");
  EXPECT_EQ(token_calls_->load(), 5);  // one token per operation
}

TEST_F(BigQueryLive, ExecutionProjectNamesThePathProjectTheDataset) {
  BigQueryConfig c = config("1.5s");
  c.execution_project = "exec:proj";
  auto conn = connect(c);
  ASSERT_TRUE(run(conn->query_scalar("SELECT 1")).has_value());
  const json stats = server_->stats();
  EXPECT_EQ(stats["last_query_path"], "/bigquery/v2/projects/exec%3Aproj/queries");
  EXPECT_EQ(stats["last_query_body"],
            R"({"query":"SELECT 1","useLegacySql":false,"defaultDataset":{"projectId":"proj","datasetId":"analytics"},)"
            R"("timeoutMs":1500})");
}

TEST_F(BigQueryLive, QueryRowsKeysComeOutSorted) {
  auto conn = connect();
  auto rows = run(conn->query_rows("SELECT 2 AS b, 1 AS a UNION ALL SELECT 4, 3"));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ((*rows)[1].dump(), R"({"a":"3","b":"4"})");
  auto empty = run(conn->query_rows("SELECT 1 AS a WHERE 1 = 0"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(BigQueryLive, StatementErrorsAndStatuses) {
  server_->seed({"ops"}, {"CREATE TABLE ops.t(a INTEGER)"});
  auto conn = connect();
  ASSERT_TRUE(run(conn->execute_sql("INSERT INTO ops.t VALUES (1)")).has_value());
  server_->configure(json{{"dml_errors", {"first failure", "second failure"}}});
  EXPECT_EQ(run(conn->execute_sql("INSERT INTO ops.t VALUES (2)")).error().display(),
            "query failed: execute_sql error: first failure");
  // BigQuery's own error text in a 400 body is not read.
  EXPECT_EQ(run(conn->query_scalar("SELECT FROM nowhere")).error().display(), "http error: http status: 400");
  for (long status : {403L, 500L, 503L}) {
    server_->configure(json{{"faults", {{{"status", status}, {"on", "query"}}}}});
    EXPECT_EQ(run(conn->execute_sql("INSERT INTO ops.t VALUES (3)")).error().display(),
              fmt::format("http error: http status: {}", status));
  }
}

// A reply past 10 MiB is one the JSON reader cannot take: "json: ...", for
// a query, a load and a poll alike.
TEST_F(BigQueryLive, AReplyPast10MiBIsAJsonFailure) {
  test::write_bytes(dir_ / "one.jsonl", "{\"a\":\"x\"}\n");
  auto conn = connect();
  const std::string want = "http error: json: http reply larger than 10 MiB";
  server_->configure(json{{"faults", {{{"oversize", true}, {"on", "query"}}}}});
  EXPECT_EQ(run(conn->query_scalar("SELECT 1")).error().display(), want);
  server_->configure(json{{"faults", {{{"oversize", true}, {"on", "load"}}}}});
  EXPECT_EQ(run(conn->load_jsonl("staging", "t", dir_ / "one.jsonl", {})).error().display(), want);
  server_->configure(json{{"incomplete_polls", 1}, {"faults", {{{"oversize", true}, {"on", "poll"}}}}});
  EXPECT_EQ(run(conn->query_scalar("SELECT 1")).error().display(), want);
}

TEST_F(BigQueryLive, SubmittingPostIsNeverRetried) {
  auto conn = connect();
  const int before = server_->stats()["queries"];
  server_->configure(json{{"faults", {{{"status", 429}, {"on", "query"}, {"retry_after", "0"}}}}});
  EXPECT_EQ(run(conn->query_scalar("SELECT 1")).error().display(), "http error: http status: 429");
  EXPECT_EQ(server_->stats()["queries"].get<int>() - before, 1);
}

TEST_F(BigQueryLive, UnfinishedQueryIsPolledToItsEnd) {
  auto conn = connect();
  const json before = server_->stats();
  server_->configure(json{{"incomplete_polls", 3}});
  auto got = run(conn->query_scalar("SELECT 'done'"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "done");
  EXPECT_EQ(server_->stats()["query_polls"].get<int>() - before["query_polls"].get<int>(), 3);
  EXPECT_EQ(token_calls_->load(), 1);  // the polls use the operation's token
}

TEST_F(BigQueryLive, PollThrottledOrUnavailableIsTriedAgain) {
  auto conn = connect();
  const json before = server_->stats();
  server_->configure(json{{"incomplete_polls", 1},
                          {"faults", {{{"status", 503}, {"on", "poll"}}, {{"status", 429}, {"on", "poll"},
                                                                          {"retry_after", "2"}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto got = run(conn->execute_sql("SELECT 1"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(server_->stats()["query_polls"].get<int>() - before["query_polls"].get<int>(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // Retry-After honoured
}

TEST_F(BigQueryLive, PastTheTimeOutNoMorePolls) {
  auto conn = connect(config("1s"));
  server_->configure(json{{"incomplete_polls", 1000}});
  auto got = run(conn->execute_sql("SELECT 1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "query failed: statement did not finish within 1s");
  const int polls = server_->stats()["query_polls"];
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server_->stats()["query_polls"].get<int>(), polls);
}

TEST_F(BigQueryLive, SlowPollIsCutAtTheTimeOut) {
  auto conn = connect(config("1s"));
  server_->configure(json{{"incomplete_polls", 1}, {"faults", {{{"slow", 4}, {"on", "poll"}}}}});
  const int polls = server_->stats()["query_polls"];
  const auto start = std::chrono::steady_clock::now();
  auto got = run(conn->query_scalar("SELECT 1"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "query failed: statement did not finish within 1s");
  EXPECT_LT(took, 3s);  // the slow reply is not waited for
  // The stand-in counts the poll it sleeps over when it wakes: let that be
  // before the next test counts its own.
  EXPECT_TRUE(vesk::testing::eventually([&] { return server_->stats()["query_polls"].get<int>() > polls; }, 10s));
}

TEST_F(BigQueryLive, AbandonedOperationStopsPolling) {
  auto conn = connect();  // no time-out of its own: only the caller's
  server_->configure(json{{"incomplete_polls", 1000}});
  const int before = server_->stats()["query_polls"];
  auto got = run(rt::with_timeout(conn->query_scalar("SELECT 1"), 1200ms));
  EXPECT_FALSE(got.has_value());
  const int polls = server_->stats()["query_polls"];
  EXPECT_GE(polls - before, 1);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server_->stats()["query_polls"].get<int>(), polls);
}

// The only turn held for 1.5 s: a query whose statement and condition each
// allow 1 s, whose job ends at its first poll half a second after the send,
// succeeds, since both count from the send; counted from the queueing, the
// statement would have ended "did not finish within 1s" and the condition
// timed out.
TEST_F(BigQueryLive, TheWaitForATurnIsNeitherTheStatementsNorTheConditionsTime) {
  vesk::testing::HeldTurn turn;
  auto conn = connect(config("1s"));
  server_->configure(json{{"incomplete_polls", 1}});
  auto clock = std::make_shared<rt::RunClock>("events", 1s);
  auto got = turn.start(rt::with_run_timeout(conn->query_scalar_timed("SELECT 'done'", clock), clock));
  std::this_thread::sleep_for(1500ms);
  turn.let_go();
  const auto raced = got.get();
  ASSERT_TRUE(raced.has_value()) << "the condition's time-out counted the wait for a turn";
  ASSERT_TRUE(raced->has_value()) << raced->error().display();
  EXPECT_EQ(**raced, "done");
}

// Every line the connection writes must come back byte for byte.
TEST_F(BigQueryLive, LoadRoundTripOfAwkwardLines) {
  std::string file;
  file += R"({"s":"it's","q":"say \"hi\"","b":"back\\slash","n":"two\nlines","u":"Zürich – 東京 🎉"})" "\n";
  for (int i = 0; i < 10'000; ++i) file += fmt::format(R"({{"s":"row {}","q":null,"b":"","n":"","u":""}})", i) + "\n";
  test::write_bytes(dir_ / "rows.jsonl", file);
  auto conn = connect();
  server_->configure(json{{"load_running_polls", 2}});
  const json before = server_->stats();
  auto loaded = run(conn->load_jsonl("staging", "t'x", dir_ / "rows.jsonl", {}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  const json stats = server_->stats();
  EXPECT_EQ(stats["load_polls"].get<int>() - before["load_polls"].get<int>(), 2);
  EXPECT_EQ(stats["last_load"]["path"], "/upload/bigquery/v2/projects/proj/jobs?uploadType=multipart");
  EXPECT_EQ(stats["last_load"]["bytes"], file.size());
  auto lines = server_->control("/_control/table?dataset=staging&table=t%27x")["lines"];
  ASSERT_EQ(lines.size(), 10'001u);
  EXPECT_EQ(lines[0].get<std::string>() + "\n", file.substr(0, file.find('\n') + 1));
  // The stand-in's table holds the decoded values.
  auto back = run(conn->query_scalar("SELECT n FROM `staging.t\\'x` WHERE s = 'it\\'s'"));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, "two\nlines");
}

TEST_F(BigQueryLive, LoadJobErrorAndUnreadableFile) {
  test::write_bytes(dir_ / "one.jsonl", "{\"a\":1}\n");
  BigQueryConfig c = config();
  c.execution_project = "exec";
  auto conn = connect(c);
  server_->configure(json{{"load_error", "Error while reading data"}, {"load_running_polls", 1}});
  EXPECT_EQ(run(conn->load_jsonl("staging", "t", dir_ / "one.jsonl", {})).error().display(),
            "query failed: load job failed: Error while reading data");
  const json load = server_->stats()["last_load"];
  EXPECT_EQ(load["path"], "/upload/bigquery/v2/projects/exec/jobs?uploadType=multipart");
  EXPECT_EQ(load["configuration"]["configuration"]["load"]["destinationTable"]["projectId"], "proj");
  const int tokens = token_calls_->load();
  auto missing = run(conn->load_jsonl("staging", "t", dir_ / "absent.jsonl", {}));
  EXPECT_THAT(missing.error().display(), StartsWith("query failed: cannot read JSONL file: No such file"));
  EXPECT_EQ(token_calls_->load(), tokens + 1);  // the token first
}

// Freshness queries on names that would end their quotes early if not escaped.
TEST_F(BigQueryLive, FreshnessOnAwkwardNames) {
  server_->seed({"fr"}, {"CREATE TABLE fr.\"we`ird\\\"(\"c`ol\" REAL)", "INSERT INTO fr.\"we`ird\\\" VALUES (1714555800.0)",
                         "INSERT INTO fr.__partitions VALUES ('o''brien\\', 1714555800.0)"});
  auto conn = connect(config());
  const std::string column_sql = *conn->freshness_sql("fr.we`ird\\", "c`ol");
  auto by_column = run(conn->query_scalar(column_sql));
  ASSERT_TRUE(by_column.has_value()) << column_sql << ": " << by_column.error().display();
  EXPECT_EQ(*by_column, "1.7145558E9");
  const std::string meta_sql = *conn->freshness_sql("fr.o'brien\\", std::nullopt);
  auto by_meta = run(conn->query_scalar(meta_sql));
  ASSERT_TRUE(by_meta.has_value()) << meta_sql << ": " << by_meta.error().display();
  EXPECT_EQ(*by_meta, "1.7145558E9");
}

TEST_F(BigQueryLive, TokenFailureSendsNothing) {
  auto conn = connect();
  conn->set_token_source([] { return ConnResult<std::string>(std::unexpected(ConnectionError::auth("no key"))); });
  const int before = server_->stats()["requests"];
  EXPECT_EQ(run(conn->query_scalar("SELECT 1")).error().display(), "authentication failed: no key");
  EXPECT_EQ(server_->stats()["requests"].get<int>(), before);
}

// Every event at every level, kept for inspection.
class TraceSink final : public vesk::log::Sink {
 public:
  bool enabled(vesk::log::Level, std::string_view) const override { return true; }
  void write(vesk::log::Level, std::string_view target, std::string_view message,
             const vesk::log::Fields& fields) override {
    std::lock_guard lock(mutex);
    std::string line = fmt::format("{} {}", target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    lines.push_back(std::move(line));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Runs in a child process of its own (the death-test machinery runs only
// this test there), so that its sink is the first and only one installed.
TEST_F(BigQueryLive, TokenInNoLogLineOrErrorText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [&] {
    static TraceSink sink;
    if (!vesk::log::install(&sink)) {
      std::fprintf(stderr, "a sink was installed already\n");
      std::exit(2);
    }
    auto conn = connect(config("1s"));
    std::vector<std::string> texts;
    const auto keep = [&](const auto& r) {
      if (!r.has_value()) texts.push_back(r.error().display());
    };
    keep(run(conn->query_scalar("SELECT 1")));
    server_->configure(json{{"incomplete_polls", 2}, {"faults", {{{"status", 503}, {"on", "poll"}}}}});
    keep(run(conn->query_scalar("SELECT 1")));
    keep(run(conn->query_scalar("SELECT FROM broken")));
    keep(run(conn->load_jsonl("d", "t", dir_ / "absent", {})));
    server_->configure(json{{"incomplete_polls", 1000}});
    keep(run(conn->execute_sql("SELECT 1")));
    // A token the stand-in refuses.
    conn->set_token_source([] { return ConnResult<std::string>(std::string(kToken) + "-other"); });
    keep(run(conn->query_scalar("SELECT 1")));
    std::lock_guard lock(sink.mutex);
    int leaks = 0;
    for (const auto& text : texts) leaks += text.find("DISTINCT") != std::string::npos;
    for (const auto& line : sink.lines) leaks += line.find("DISTINCT") != std::string::npos;
    std::fprintf(stderr, "%zu errors, %zu log lines, %d leaks\n", texts.size(), sink.lines.size(), leaks);
    std::exit(leaks == 0 && texts.size() >= 4 && sink.lines.size() >= 10 ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "[4-9] errors, [0-9]+ log lines, 0 leaks");
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
