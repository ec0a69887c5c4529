// The evaluation of a compiled target directory: real DuckDB databases, real
// child processes, the evaluation cache, the returned JSON, the dry run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "runtime/evaluate/entry.hpp"
#include "runtime/evaluate/evaluate_fixture.hpp"
#include "runtime/kind/connection/cli_env.hpp"
#include "support/process.hpp"

namespace vesk::runtime::evaluate {
namespace {

namespace stdfs = std::filesystem;
using kind::connection::test::prepare_duckdb_env;
using kind::connection::test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_bytes;
using testing::TestDir;

// A compiled asset file: one onDrift entry holding `conditions` (YAML flow
// mappings), and a DuckDB connection when `db` is given.
std::string compiled_yaml(const std::string& name, const std::vector<std::string>& conditions,
                          const std::optional<stdfs::path>& db) {
  // fmt's doubled braces are not needed here; the asset name is the only inserted value.
  std::string text = fmt::format(
      "apiVersion: \"vesk.dev/v1alpha1\"\nkind: \"Asset\"\nmetadata:\n  name: \"{}\"\nspec:\n  onDrift:\n"
      "    - conditions:\n",
      name);
  // Each condition becomes one flow-mapping list item at the indentation of the conditions list.
  for (const auto& c : conditions) text += "        - " + c + "\n";
  // With no conditions an explicit [] keeps the conditions key a list rather than null.
  if (conditions.empty()) text += "        []\n";
  // A fixed sync step and refs; conditions are the part these tests vary.
  text += "      conditionsRef: \"conds\"\n      sync: {run: {type: Command, args: [\"true\"]}}\n"
          "      syncRefName: \"sync\"\n  autoSync: true\n";
  // Doubled braces give literal braces in fmt; the path is inserted inside quotes.
  if (db) text += fmt::format("connection: {{type: \"duckdb\", name: \"wh\", path: \"{}\"}}\n", db->string());
  return text;
}

class EvaluateAll : public ::testing::Test {
 protected:
  // Prepares the DuckDB environment under a home inside the test directory, creates the assets
  // directory, and writes an empty graph so the target loads.
  void SetUp() override {
    prepare_duckdb_env(env_, dir_ / "home");
    stdfs::create_directories(target_ / "assets");
    kind::connection::test::write_bytes(target_ / "graph.json", R"({"nodes":[],"edges":[]})");
  }

  // Overwriting the same name replaces the asset, which the connection test relies on when it
  // loops.
  void add_asset(const std::string& name, const std::string& yaml) {
    kind::connection::test::write_bytes(target_ / "assets" / (name + ".yaml"), yaml);
  }

  // Runs SQL on the test database with the real program.
  void duckdb(const std::string& sql) {
    // Runs the duckdb program on the test database; an ASSERT in this void helper ends only the
    // helper, not the test.
    auto out = process::run_blocking(process::Command{.program = "duckdb", .args = {db_.string(), "-c", sql}});
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(out->status.success()) << out->err;
  }

  // Empty selectors select every asset; cache_ is read at the call, so a test can point it
  // elsewhere first.
  EvaluateResult<std::string> run(bool dry_run, std::vector<std::string> selectors = {}) {
    // The text the host receives.
    auto output = evaluate_all(target_, selectors, {}, cache_, dry_run);
    // The evaluation's error is passed on unchanged; only a success is turned into JSON.
    if (!output) return std::unexpected(output.error());
    return evaluate_all_json(*output);
  }

  TestDir dir_;
  ScopedEnv env_;
  // Members are initialized in declaration order, so these paths must stay after dir_, which they
  // are built from.
  stdfs::path target_ = dir_ / "target";
  stdfs::path cache_ = dir_ / "cache";
  stdfs::path db_ = dir_ / "warehouse.duckdb";
};

// Three assets share one DuckDB file: a ready one, one stale by 7300 s against a 2h limit, and one
// whose checks drift.
TEST_F(EvaluateAll, SeveralAssetsOnOneDuckDbFile) {
  duckdb("CREATE TABLE orders AS SELECT 1 AS id, now() AS updated_at;"
         "CREATE TABLE stale AS SELECT 1 AS id, now() - INTERVAL 7300 SECONDS AS updated_at;");
  // Load order (and the array's order) is by name.
  add_asset("orders", compiled_yaml("orders",
                                    {R"({type: "SQL", name: "has_rows", query: "SELECT count(*) > 0 FROM orders"})",
                                     R"({type: "Freshness", name: "fresh", maxAge: "1h", interval: "5m", column: "updated_at"})"},
                                    db_));
  // "SELECT 'TRUE'" comes back as text and still counts as ready.
  add_asset("stale", compiled_yaml("stale",
                                   {R"({type: "Freshness", name: "fresh", maxAge: "2h", interval: "5m", column: "updated_at"})",
                                    R"({type: "SQL", name: "upper", query: "SELECT 'TRUE'"})"},
                                   db_));
  // count(*) = 0 is false because orders has one row, and exit 3 drifts the command.
  add_asset("checks", compiled_yaml("checks",
                                    {R"({type: "SQL", name: "none", query: "SELECT count(*) = 0 FROM orders"})",
                                     R"({type: "Command", name: "probe", run: ["sh", "-c", "exit 3"], env: {}})"},
                                    db_));
  auto got = run(false);
  ASSERT_TRUE(got) << got.error().display();
  // The stored time has whole seconds, so the age is 7300 or 7301.
  if (auto at = got->find("last updated 7301s ago"); at != std::string::npos) got->replace(at, 22, "last updated 7300s ago");
  // The returned JSON is compact with keys in alphabetical order (reason before state), unlike the
  // cache file below.
  EXPECT_EQ(*got,
            R"([{"assetName":"checks","conditions":[)"
            R"({"conditionName":"none","conditionType":"SQL","status":{"reason":"condition returned false","state":"drifted"}},)"
            R"({"conditionName":"probe","conditionType":"Command","status":{"reason":"'sh' exited with code 3","state":"drifted"}}],"ready":false},)"
            R"({"assetName":"orders","conditions":[)"
            R"({"conditionName":"has_rows","conditionType":"SQL","status":{"state":"ready"}},)"
            R"({"conditionName":"fresh","conditionType":"Freshness","status":{"state":"ready"}}],"ready":true},)"
            R"({"assetName":"stale","conditions":[)"
            R"({"conditionName":"fresh","conditionType":"Freshness","status":{"reason":"last updated 7300s ago, max age is 7200s","state":"drifted"}},)"
            R"({"conditionName":"upper","conditionType":"SQL","status":{"state":"ready"}}],"ready":false}])");

  // The cache file: pretty, keys in the record's declared order.
  EXPECT_EQ(read_bytes(cache_ / "checks.json"), R"({
  "assetName": "checks",
  "ready": false,
  "conditions": [
    {
      "conditionName": "none",
      "conditionType": "SQL",
      "status": {
        "state": "drifted",
        "reason": "condition returned false"
      }
    },
    {
      "conditionName": "probe",
      "conditionType": "Command",
      "status": {
        "state": "drifted",
        "reason": "'sh' exited with code 3"
      }
    }
  ]
})");
  // Every evaluated asset gets its own cache file named after it.
  for (const char* name : {"orders", "stale"}) EXPECT_TRUE(stdfs::exists(cache_ / (std::string(name) + ".json")));
}

// The refused DELETE leaves no cache file and the table still holds its one row, so nothing ran
// against the database.
TEST_F(EvaluateAll, SqlThatIsNotOneQueryFailsAndChangesNothing) {
  duckdb("CREATE TABLE orders AS SELECT 1 AS id;");
  add_asset("orders", compiled_yaml("orders", {R"({type: "SQL", name: "q", query: "DELETE FROM orders"})"}, db_));
  const auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "SQL query must be a single SELECT statement (read-only direct access): DELETE FROM orders");
  EXPECT_FALSE(stdfs::exists(cache_ / "orders.json"));
  auto out = process::run_blocking(
      process::Command{.program = "duckdb", .args = {db_.string(), "-csv", "-noheader", "-c", "SELECT count(*) FROM orders"}});
  ASSERT_TRUE(out && out->status.success());
  EXPECT_EQ(out->out, "1\n");
}

struct UnexpectedCase {
  std::string label;
  std::string query;
  std::string shown;
};
void PrintTo(const UnexpectedCase& c, std::ostream* os) { *os << c.label; }

// The EvaluateAll fixture combined with a parameter, so each case gets a fresh directory and
// environment.
class EvaluateAllUnexpected : public EvaluateAll, public ::testing::WithParamInterface<UnexpectedCase> {};

TEST_P(EvaluateAllUnexpected, FailsWithTheValueShown) {
  // Makes sure the database file exists before the SQL condition connects to it.
  duckdb("CHECKPOINT");
  // The query is spliced into a double-quoted YAML string; the cases use single quotes only, so no
  // escaping is needed.
  add_asset("a", compiled_yaml("a", {R"({type: "SQL", name: "q", query: ")" + GetParam().query + R"("})"}, db_));
  const auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "unexpected query result: SQL condition must return a scalar boolean (true/false), got: " + GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(EvaluateAllUnexpected, EvaluateAllUnexpected,
                         ::testing::Values(UnexpectedCase{"number", "SELECT 1", "1"},
                                           UnexpectedCase{"yes", "SELECT 'yes'", "\"yes\""},
                                           UnexpectedCase{"null", "SELECT NULL", "null"},
                                           UnexpectedCase{"leading space", "SELECT ' true'", "\" true\""}));

// The second asset (in load order) fails: its error is the call's, and the
// first and third still have fresh cache files when the call returns, also
// the third whose evaluation outlasts the failure.
TEST_F(EvaluateAll, FailedAssetDecidesButOthersStillCache) {
  // a1 finishes right away, so its cache file is written before a2 fails.
  add_asset("a1", compiled_yaml("a1", {R"({type: "Command", name: "ok", run: ["true"], env: {}})"}, std::nullopt));
  // a2 fails only once the others have begun: one that has not begun by the
  // failure is not started at all.
  add_asset("a2", compiled_yaml("a2",
                                {R"({type: "Command", name: "wait", run: ["sleep", "0.3"], env: {}})",
                                 R"({type: "SQL", name: "needs", query: "SELECT true"})"},
                                std::nullopt));
  // a3 is still sleeping when a2 fails; the call must wait for it, so its cache file exists on
  // return.
  add_asset("a3", compiled_yaml("a3", {R"({type: "Command", name: "slow", run: ["sleep", "1"], env: {}})"}, std::nullopt));
  const auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "condition 'needs' requires a DB connection, but none is configured");
  EXPECT_TRUE(stdfs::exists(cache_ / "a1.json"));
  // The failing asset writes no cache file.
  EXPECT_FALSE(stdfs::exists(cache_ / "a2.json"));
  EXPECT_TRUE(stdfs::exists(cache_ / "a3.json")) << "the running evaluation did not end before the call returned";
}

TEST_F(EvaluateAll, DryRunListsConditionsAndTouchesNothing) {
  // The database lives in a directory that does not exist: any access fails.
  const auto nowhere = dir_ / "missing" / "wh.duckdb";
  // The dry run only lists conditions, so the DELETE query and the unusable path are never used.
  add_asset("b", compiled_yaml("b",
                               {R"({type: "Freshness", name: "fresh", maxAge: "30m", interval: "5m"})",
                                R"({type: "Command", name: "cmd", run: ["dbt", "test"], env: {K: "v"}})",
                                R"({type: "SQL", name: "q", query: "DELETE FROM t", timeout: "10s"})"},
                               nowhere));
  // An asset with no conditions still appears, with an empty list.
  add_asset("a", compiled_yaml("a", {}, nowhere));
  const auto got = run(true);
  ASSERT_TRUE(got) << got.error().display();
  // Assets sorted by name; each condition's fields appear with null for what is not set, and keys
  // sorted.
  EXPECT_EQ(*got,
            R"([{"assetName":"a","conditions":[]},{"assetName":"b","conditions":[)"
            R"({"checkAt":null,"column":null,"evaluateCacheTtl":null,"interval":"5m","maxAge":"30m","name":"fresh","type":"Freshness"},)"
            R"({"env":{"K":"v"},"evaluateCacheTtl":null,"interval":null,"name":"cmd","run":["dbt","test"],"type":"Command"},)"
            R"({"evaluateCacheTtl":null,"interval":null,"name":"q","query":"DELETE FROM t","timeout":"10s","type":"SQL"}]}])");
  // Neither the cache directory nor the database's directory is created in a dry run.
  EXPECT_FALSE(stdfs::exists(cache_));
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
}

// With no assets, both modes return an empty JSON array.
TEST_F(EvaluateAll, EmptySelectionIsAnEmptyArrayInBothModes) {
  for (bool dry : {false, true}) {
    const auto got = run(dry);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, "[]");
  }
}

// The file lacks spec, and parsing fails the same way in both modes.
TEST_F(EvaluateAll, MalformedCompiledFileFailsInBothModes) {
  add_asset("bad", "apiVersion: \"vesk.dev/v1alpha1\"\nmetadata: {name: bad}\n");
  for (bool dry : {false, true}) {
    const auto got = run(dry);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, EvaluateError::Kind::ParseCompiledAsset);
    EXPECT_THAT(got.error().display(), StartsWith("failed to parse compiled asset: missing field `spec`"));
  }
}

TEST_F(EvaluateAll, CacheThatCannotBeWrittenFailsAfterEvaluating) {
  const auto marker = dir_ / "evaluated";
  add_asset("a", compiled_yaml("a", {R"({type: "Command", name: "c", run: ["touch", ")" + marker.string() + R"("], env: {}})"},
                               std::nullopt));
  // A regular file where the cache's parent directory should be makes the cache directory
  // impossible to create.
  kind::connection::test::write_bytes(dir_ / "file", "x");
  cache_ = dir_ / "file" / "cache";
  const auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EvaluateError::Kind::Cache);
  EXPECT_THAT(got.error().display(), StartsWith("cache error: "));
  // The marker shows the command ran first; the cache failure comes after evaluating.
  EXPECT_TRUE(stdfs::exists(marker));
}

TEST_F(EvaluateAll, LoadFailureIsACompileError) {
  // A target directory that does not exist fails while loading, reported as a compile error.
  target_ = dir_ / "no-such-target";
  const auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EvaluateError::Kind::Compile);
  EXPECT_THAT(got.error().display(), StartsWith("compile error: failed to read assets directory: "));
}

// A condition that times out inside the call leaves its command running; the
// call's runtime is gone when it returns, yet the command is reaped when it
// ends (it never stays behind as a zombie).
TEST_F(EvaluateAll, TimedOutCommandIsReapedAfterTheCallReturned) {
  // The shell writes its own pid, then exec keeps that pid for sleep, so the file names the
  // process left running.
  const auto pid_file = dir_ / "pid";
  add_asset("a", compiled_yaml("a",
                               {R"({type: "Command", name: "slow", timeout: "1s", env: {}, run: ["sh", "-c", "echo $$ > ')" +
                                pid_file.string() + R"('; exec sleep 30"]})"},
                               std::nullopt));
  const auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "condition 'slow' timed out after 1s");
  const std::string text = read_bytes(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  // Right after the call returned, the command is still running and not a zombie.
  EXPECT_TRUE(testing::running_not_zombie(pid)) << "the abandoned command was stopped";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  bool gone = false;
  // Polls up to 300 times at 10 ms, about 3 s, for the killed process to be reaped and leave the
  // process list.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !testing::listed(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the ended command was left as a zombie";
}

// A database file that is not there (a misspelt path, a missing directory) is
// the program's error, and conditions create no file in its place.
TEST_F(EvaluateAll, ConnectionFailureIsAConnectionError) {
  // A missing directory and a misspelt file name must both fail as connection errors that name the
  // file, and neither path may be created.
  for (const auto& path : {dir_ / "missing" / "x.duckdb", dir_ / "warehuose.duckdb"}) {
    add_asset("a", compiled_yaml("a", {R"({type: "SQL", name: "q", query: "SELECT true"})"}, path));
    const auto got = run(false);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().kind, EvaluateError::Kind::Connection) << path;
    EXPECT_THAT(got.error().display(), StartsWith("connection error: query failed: ")) << path;
    EXPECT_THAT(got.error().display(), HasSubstr(path.filename().string())) << path;
    EXPECT_FALSE(stdfs::exists(path)) << path;
  }
}

}  // namespace
}  // namespace vesk::runtime::evaluate
