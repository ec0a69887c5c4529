/*
 * Tests for the sync workflow end to end. Real shell steps append to a journal file, so the test
 * can see which steps ran and in what order. run_sync_workflow first resolves the first on-drift
 * entry's spec, then runs the dbt Cloud preflight unless forced, then runs the chosen steps in run
 * order. After that it logs stages and evaluation links to an optional LogStore, re-evaluates the
 * asset's conditions when no stage subset was given and caches the result if a cache is set, and
 * writes an inspection record under a state directory when one is set. A failing step still yields
 * a result. A step timeout or a failed log write yields an error, and cache, connection and
 * inspection problems only warn.
 */
#include "runtime/sync/workflow.hpp"
#include "runtime/storage/build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../kind/connection/cli_env.hpp"
#include "runtime/inspect/store.hpp"
#include "runtime/storage/local_cache.hpp"
#include "support/time.hpp"
#include "runtime/sync/child_watch.hpp"
#include "support/http.hpp"

namespace vesk::runtime::sync {
namespace {

using namespace sync::testing;
using ::testing::HasSubstr;

// A step that appends `word` to the journal file, then runs `then`.
kind::SyncStep noting(const fs::path& journal, std::string_view word, std::string then = "") {
  // The echo runs before `then`, so the journal records the step even when `then` makes it fail or
  // hang. The path travels through the JOURNAL variable, not the command text.
  return make_step({"/bin/sh", "-c", "echo " + std::string(word) + " >> \"$JOURNAL\"; " + then},
                   {{"JOURNAL", journal.string()}});
}

// Wraps a sync spec as an on-drift entry; the condition and sync reference names are fixed and no
// conditions are set.
compile::ResolvedOnDriftEntry entry_with(kind::SyncSpec spec) {
  compile::ResolvedOnDriftEntry entry;
  entry.conditions_ref = "checks";
  entry.sync = std::move(spec);
  entry.sync_ref_name = "rebuild";
  return entry;
}

compile::CompiledAsset asset_named(std::string name) {
  compile::CompiledAsset asset;
  asset.api_version = "vesk.dev/v1alpha1";
  asset.metadata.name = std::move(name);
  return asset;
}

// A dbt connection whose credentials file path can be left out, to drive the dbt Cloud preflight
// cases.
kind::ResolvedConnection dbt_connection(std::optional<std::string> credentials) {
  kind::ResolvedDbt dbt;
  dbt.name = "warehouse";
  dbt.profile = "analytics";
  dbt.dbt_cloud_credentials_file = std::move(credentials);
  return dbt;
}

class SyncWorkflow : public ::testing::Test {
 protected:
  // Pre, run and post each record their name; `pre_then` and `run_then` let a case make one of
  // them fail or sleep after it writes.
  compile::CompiledAsset orders(std::string pre_then = "", std::string run_then = "") const {
    auto asset = asset_named("orders");
    kind::SyncSpec spec;
    spec.pre = noting(journal_, "pre", std::move(pre_then));
    spec.run = noting(journal_, "run", std::move(run_then));
    spec.post = noting(journal_, "post");
    asset.spec.on_drift.push_back(entry_with(std::move(spec)));
    return asset;
  }
  // Drives the coroutine to completion on the fixture's runtime; the default step timeout is one
  // minute unless a step sets its own.
  SyncResult<SyncExecutionResult> run(compile::CompiledAsset asset, WorkflowOptions options = {},
                                      Duration default_timeout = duration("1m")) {
    return rt_->block_on(run_sync_workflow(default_timeout, std::move(asset), std::move(options)));
  }
  // Returns an empty string before any step has written, so "no step ran" compares equal to "".
  std::string journal() const { return fs::exists(journal_) ? read_bytes(journal_) : ""; }
  // The stage-output directory is created first; the database sits beside it in the test
  // directory.
  std::shared_ptr<log::LogStore> open_store() {
    fs::create_directories(dir_ / "logs");
    auto store = log::LogStore::open(dir_ / "logs.db", dir_ / "logs");
    EXPECT_TRUE(store.has_value());
    return std::make_shared<log::LogStore>(std::move(*store));
  }
  std::int64_t rows(const std::shared_ptr<log::LogStore>& store, std::string_view table, std::string_view where = "1") {
    // Every rowid is positive, so binding ?1 to 0 counts all rows that match `where`; its default
    // "1" matches every row.
    auto n = store->count_rows(fmt::format("SELECT COUNT(*) FROM {} WHERE rowid > ?1 AND {}", table, where), 0);
    EXPECT_TRUE(n.has_value());
    // Gives -1 when the count fails, which no expected count equals.
    return n.value_or(-1);
  }

  // Members are initialised in declaration order, and journal_ is built from dir_, so dir_ must
  // stay declared before journal_.
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path journal_ = dir_ / "journal";
};

// ---------------------------------------------------------------- the sync spec

TEST_F(SyncWorkflow, AnAssetWithoutOnDriftFailsBeforeAnythingElse) {
  auto asset = asset_named("bare");
  // Job ids without credentials would fail the dbt Cloud check: the spec is checked first.
  asset.spec.dbt_cloud_job_ids = compile::JobIdSet{7};
  const auto result = run(asset);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SyncError::Kind::SpecNotDefined);
  EXPECT_EQ(result.error().display(), "sync spec not defined for asset 'bare'");
}

TEST_F(SyncWorkflow, OnlyTheFirstOnDriftEntrySyncs) {
  auto asset = asset_named("orders");
  kind::SyncSpec first, second;
  first.run = noting(journal_, "first");
  second.run = noting(journal_, "second");
  // Both entries are valid; only the first one's spec is used and run.
  asset.spec.on_drift = {entry_with(first), entry_with(second)};
  const auto spec = resolve_sync_spec(asset);
  ASSERT_TRUE(spec);
  EXPECT_EQ(*spec, first);

  const auto result = run(asset);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(journal(), "first\n");
  EXPECT_EQ(result->asset_name, "orders");
}

// ---------------------------------------------------------------- steps and their outcomes

TEST_F(SyncWorkflow, AFailingPreStepIsAResultAndStillGetsLogged) {
  auto store = open_store();
  WorkflowOptions options;
  options.log_store = store;
  options.evaluation_id = "eval-1";
  // "exit 3" after pre's echo makes pre fail once it has written to the journal.
  const auto result = run(orders("exit 3"), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->success);
  // Only pre ran: a failed step stops the later steps, and the failure comes back as a result, not
  // an error.
  ASSERT_EQ(result->stages.size(), 1u);
  EXPECT_EQ(result->stages[0].stage, Stage::Pre);
  EXPECT_EQ(result->stages[0].exit_code, 3);
  EXPECT_EQ(journal(), "pre\n");
  // The failed sync is still logged, linked to the evaluation that proposed
  // it and to the re-evaluation that followed.
  EXPECT_EQ(rows(store, "sync_logs"), 1);
  // Two links: one to the given evaluation id, one to the re-evaluation that ran after the steps.
  EXPECT_EQ(rows(store, "sync_evaluations"), 2);
  EXPECT_EQ(rows(store, "sync_evaluations", "evaluation_id = 'eval-1'"), 1);
  const auto logged = store->latest_sync_log("orders");
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 1u);
  // The log entry carries the same execution id as the returned result.
  EXPECT_EQ((*logged)[0].execution_id, result->execution_id);
}

TEST_F(SyncWorkflow, WithoutAnEvaluationIdOrReEvaluationNothingIsLinked) {
  auto store = open_store();
  WorkflowOptions options;
  options.log_store = store;
  // Naming a stage subset, even all three, turns off the re-evaluation, so together with the
  // missing evaluation id no link is written.
  options.stages = std::vector<Stage>{Stage::Pre, Stage::Run, Stage::Post};
  const auto result = run(orders(), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success);
  // One sync_logs row for each stage that ran.
  EXPECT_EQ(rows(store, "sync_logs"), 3);
  EXPECT_EQ(rows(store, "sync_evaluations"), 0);
}

struct SubsetCase {
  std::string_view label;
  std::vector<Stage> subset;
  std::string journal;
  std::vector<Stage> stages;
};
void PrintTo(const SubsetCase& c, std::ostream* os) { *os << c.label; }

// Combines the fixture's helpers with a parameter so each subset case gets a fresh directory and
// runtime.
class SyncWorkflowSubset : public SyncWorkflow, public ::testing::WithParamInterface<SubsetCase> {};

TEST_P(SyncWorkflowSubset, RunsOnlyTheNamedStagesInRunOrder) {
  const auto& c = GetParam();
  WorkflowOptions options;
  options.stages = c.subset;
  const auto result = run(orders(), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success);
  std::vector<Stage> ran;
  for (const auto& s : result->stages) ran.push_back(s.stage);
  EXPECT_EQ(ran, c.stages);
  EXPECT_EQ(journal(), c.journal);
}

// The subset order is ignored: post,pre runs pre first.
INSTANTIATE_TEST_SUITE_P(
    SyncWorkflowSubset, SyncWorkflowSubset,
    ::testing::Values(SubsetCase{"run_only", {Stage::Run}, "run\n", {Stage::Run}},
                      SubsetCase{"post_then_pre", {Stage::Post, Stage::Pre}, "pre\npost\n", {Stage::Pre, Stage::Post}},
                      SubsetCase{"all_three", {Stage::Pre, Stage::Run, Stage::Post}, "pre\nrun\npost\n",
                                 {Stage::Pre, Stage::Run, Stage::Post}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SyncWorkflow, ASubsetOfUndefinedStagesRunsNothingAndSucceeds) {
  auto asset = asset_named("orders");
  kind::SyncSpec spec;
  spec.run = noting(journal_, "run");
  asset.spec.on_drift.push_back(entry_with(spec));
  WorkflowOptions options;
  // Neither pre nor post is defined here, so nothing runs and an empty stage list still counts as
  // success.
  options.stages = std::vector<Stage>{Stage::Pre, Stage::Post};
  const auto result = run(asset, std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success);
  EXPECT_TRUE(result->stages.empty());
  EXPECT_EQ(journal(), "");
}

TEST_F(SyncWorkflow, AStepTimeOutEndsTheWorkflowWithNothingLogged) {
  auto store = open_store();
  auto asset = orders("", "sleep 30");
  // The one-second timeout is set on the run step only; it applies to that step, whose shell
  // sleeps for 30 seconds.
  asset.spec.on_drift.edit()[0].sync.run.timeout = duration("1s");
  WorkflowOptions options;
  options.log_store = store;
  options.evaluation_id = "eval-1";
  const auto result = run(asset, std::move(options));
  ASSERT_FALSE(result);
  // A timeout is an error naming the step and the limit, not a failed stage.
  EXPECT_EQ(result.error().display(), "sync step 'run' timed out after 1s");
  // Pre finished and run started; post never began.
  EXPECT_EQ(journal(), "pre\nrun\n");
  // The failed workflow writes neither logs nor evaluation links, although an evaluation id was
  // given.
  EXPECT_EQ(rows(store, "sync_logs"), 0);
  EXPECT_EQ(rows(store, "sync_evaluations"), 0);
}

TEST_F(SyncWorkflow, ALogWriteFailureIsAnErrorAfterTheStepsRan) {
  // The stage-file directory lies below a plain file, so the output files cannot be written.
  std::ofstream(dir_ / "blocker") << "a file";
  // The store opens, because the database path is fine; only writing the stage files below the
  // plain file fails later.
  auto store = log::LogStore::open(dir_ / "logs.db", dir_ / "blocker" / "logs");
  ASSERT_TRUE(store);
  WorkflowOptions options;
  options.log_store = std::make_shared<log::LogStore>(std::move(*store));
  const auto result = run(orders(), std::move(options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SyncError::Kind::Log);
  // Logging comes after the steps, so all three ran before the error.
  EXPECT_THAT(result.error().display(), ::testing::StartsWith("log error: "));
  EXPECT_EQ(journal(), "pre\nrun\npost\n");
}

// ---------------------------------------------------------------- the re-evaluation

kind::DesiredCondition command_condition(std::string name, std::string script) {
  kind::CommandCondition c;
  c.name = std::move(name);
  c.run = {"/bin/sh", "-c", std::move(script)};
  return c;
}

class SyncWorkflowReEvaluate : public SyncWorkflow {
 protected:
  // The run step creates the marker (then exits with `run_exit`); the
  // condition is ready once the marker exists.
  compile::CompiledAsset marked(int run_exit = 0) const {
    auto asset = asset_named("orders");
    kind::SyncSpec spec;
    spec.run = make_step({"/bin/sh", "-c", "touch \"$MARKER\"; exit " + std::to_string(run_exit)},
                         {{"MARKER", marker_.string()}});
    auto entry = entry_with(spec);
    entry.conditions = {command_condition("built", "test -f '" + marker_.string() + "'")};
    asset.spec.on_drift.push_back(std::move(entry));
    return asset;
  }
  // The read itself must succeed; nullopt means nothing was cached for the asset.
  std::optional<evaluate::AssetEvalResult> cached() const {
    auto read = storage::LocalCache(cache_).read("orders");
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::nullopt);
  }
  fs::path marker_ = dir_ / "marker";
  fs::path cache_ = dir_ / "cache";
};

TEST_F(SyncWorkflowReEvaluate, EvaluatesAfterTheStepsCachesAndLinks) {
  auto store = open_store();
  WorkflowOptions options;
  options.log_store = store;
  options.cache = storage::build_evaluation_cache(cache_);
  const auto result = run(marked(), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  const auto evaluation = cached();
  ASSERT_TRUE(evaluation);
  // Readiness comes from the marker, so it proves the evaluation ran after the steps.
  EXPECT_TRUE(evaluation->ready) << "the evaluation must see what the steps did";
  // With a log store, the evaluation gets an id, one evaluate_logs row and one link to the sync.
  ASSERT_TRUE(evaluation->evaluation_id);
  EXPECT_EQ(rows(store, "evaluate_logs"), 1);
  EXPECT_EQ(rows(store, "sync_evaluations"), 1);
}

TEST_F(SyncWorkflowReEvaluate, WithoutACacheNothingIsCached) {
  auto store = open_store();
  WorkflowOptions options;
  options.log_store = store;
  const auto result = run(marked(), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  // No cache was set, so the cache directory is never created, yet the evaluation still runs and
  // is logged.
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_EQ(rows(store, "evaluate_logs"), 1) << "evaluated all the same";
}

TEST_F(SyncWorkflowReEvaluate, ACacheThatCannotBeWrittenOnlyWarnsAndStillLinks) {
  std::ofstream(dir_ / "blocker") << "a file, not a directory";
  auto store = open_store();
  WorkflowOptions options;
  options.log_store = store;
  options.cache = storage::build_evaluation_cache(dir_ / "blocker");
  const auto result = run(marked(), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success);
  // The plain file at the cache path is left untouched; the failed cache write only warns.
  EXPECT_EQ(read_bytes(dir_ / "blocker"), "a file, not a directory");
  EXPECT_EQ(rows(store, "sync_evaluations"), 1);
}

TEST_F(SyncWorkflowReEvaluate, ARunThatFailsIsStillReEvaluated) {
  WorkflowOptions options;
  options.cache = storage::build_evaluation_cache(cache_);
  // Run exits 5 after creating the marker: the sync fails, but the conditions are still evaluated
  // and cached.
  const auto result = run(marked(5), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->success);
  const auto evaluation = cached();
  ASSERT_TRUE(evaluation);
  EXPECT_TRUE(evaluation->ready);
  EXPECT_FALSE(evaluation->evaluation_id) << "not logged without a log store";
}

TEST_F(SyncWorkflowReEvaluate, AStageSubsetSkipsIt) {
  WorkflowOptions options;
  options.cache = storage::build_evaluation_cache(cache_);
  options.stages = std::vector<Stage>{Stage::Pre, Stage::Run, Stage::Post};
  const auto result = run(marked(), std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(fs::exists(marker_));
  // The steps ran, as the marker shows, but a given subset means no evaluation was cached.
  EXPECT_FALSE(cached());
}

TEST_F(SyncWorkflowReEvaluate, AnUnreachableConnectionOnlySkipsIt) {
  auto asset = marked();
  kind::ResolvedDbt dbt;
  dbt.name = "warehouse";
  dbt.profile = "analytics";
  // A profiles directory that does not exist makes the connection unusable for the evaluation.
  dbt.profiles_dir = (dir_ / "no-profiles-here").string();
  asset.connection = dbt;
  WorkflowOptions options;
  options.cache = storage::build_evaluation_cache(cache_);
  const auto result = run(asset, std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success);
  // The sync itself succeeds; only the re-evaluation is skipped, so nothing is cached.
  EXPECT_FALSE(cached());
}

// The state directory's inspection files of `asset` (names, sorted).
std::vector<std::string> inspection_files(const fs::path& vesk_dir, const std::string& asset) {
  std::vector<std::string> out;
  if (!fs::exists(vesk_dir / "inspections" / asset)) return out;
  for (const auto& e : fs::directory_iterator(vesk_dir / "inspections" / asset)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The counts cannot be taken (every Google endpoint is a closed loopback
// port): the sync goes on, and its record has no comparison.
TEST_F(SyncWorkflow, ABigQueryAssetSyncsWithoutRowCounts) {
  // HOME points into the test directory and the credentials variable is removed, so no user
  // credentials are picked up.
  kind::connection::test::ScopedEnv env;
  env.set("HOME", dir_.path().string());
  env.set("BIGQUERY_EMULATOR_HOST", "127.0.0.1:1");
  env.set("GCE_METADATA_HOST", "127.0.0.1:1");
  env.unset("GOOGLE_APPLICATION_CREDENTIALS");
  auto asset = orders();
  kind::ResolvedBigQuery bigquery;
  bigquery.name = "warehouse";
  bigquery.project = "proj";
  bigquery.dataset = "analytics";
  asset.connection = bigquery;
  // The model name gives the table whose row counts would be compared.
  asset.spec.model_name = "orders_table";
  WorkflowOptions options;
  options.vesk_dir = dir_ / "state";
  const auto result = run(asset, std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(journal(), "pre\nrun\npost\n");
  const auto files = inspection_files(dir_ / "state", "orders");
  ASSERT_EQ(files.size(), 1u);
  // With no counts the record is still written, named with "_nochange" and the execution id.
  EXPECT_TRUE(files[0].ends_with("_nochange." + result->execution_id + ".json")) << files[0];
  const auto record = inspect::read_inspection(read_bytes(dir_ / "state" / "inspections" / "orders" / files[0]));
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_TRUE(record->comparisons.empty());
}

// Every asset that reaches the end gets a record with a state directory,
// whatever its connection; none without one.
struct RecordCase {
  std::string_view label;
  std::optional<kind::ResolvedConnection> connection;
  bool with_vesk_dir;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.label; }

class SyncWorkflowRecord : public SyncWorkflow, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(SyncWorkflowRecord, OneRecordPerSyncWithAStateDirectory) {
  // Pre fails, yet the inspection record is still written.
  auto asset = orders("exit 3");  // a failing step still gets its record
  asset.connection = GetParam().connection;
  WorkflowOptions options;
  if (GetParam().with_vesk_dir) options.vesk_dir = dir_ / "state";
  const auto result = run(asset, std::move(options));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->success);
  const auto files = inspection_files(dir_ / "state", "orders");
  if (!GetParam().with_vesk_dir) {
    // Without a state directory nothing is written and no directory is created.
    EXPECT_FALSE(fs::exists(dir_ / "state"));
    return;
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("_nochange." + result->execution_id + ".json")) << files[0];
  const std::string text = read_bytes(dir_ / "state" / "inspections" / "orders" / files[0]);
  // Checks the raw text: comparisons is written as an empty list in the spaced JSON layout.
  EXPECT_NE(text.find("\"comparisons\": []"), std::string::npos) << text;
  const auto record = inspect::read_inspection(text);
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_EQ(record->schema_version, 2u);
  EXPECT_EQ(record->asset_name, "orders");
  EXPECT_EQ(record->execution_id, result->execution_id);
  EXPECT_TRUE(record->jobs.empty());
  // finished_at must parse as an RFC 3339 timestamp.
  EXPECT_TRUE(parse_rfc3339(record->finished_at).has_value()) << record->finished_at;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncWorkflowRecord,
    ::testing::Values(RecordCase{"no connection", std::nullopt, true},
                      RecordCase{"duckdb", kind::ResolvedConnection(kind::ResolvedDuckDb{"db", "x.duckdb", std::nullopt}),
                                 true},
                      RecordCase{"no state directory", std::nullopt, false}));

// A state path that is a plain file makes the write fail with a warning only, so the later writes
// still succeed.
TEST(SyncWorkflowInspection, AnUnwritableStateDirectoryOnlyWarns) {
  TestDir dir;
  write_bytes(dir / "state", "a file where the directory would be");
  // Returns nothing: the failure is a warning and nothing else.
  write_inspection(dir / "state", "orders", "e1", "2025-01-02T03:04:05Z", "table", "orders", nlohmann::json(1),
                   nlohmann::json(2));
  write_inspection(dir / "ok", "orders", "e1", "2025-01-02T03:04:05Z", "table", "orders_t", nlohmann::json(1),
                   nlohmann::json(2));
  const auto listed = inspect::InspectionStore(dir / "ok" / "inspections").list("orders", 5);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ((*listed)[0].comparisons.size(), 1u);
  // The given table type labels the comparison: "table" becomes "table row count".
  EXPECT_EQ((*listed)[0].comparisons[0],
            (inspect::ComparisonItem{"table row count", "orders_t", nlohmann::json(1), nlohmann::json(2)}));
  // Only the before count is given here, so this record gets no comparison.
  write_inspection(dir / "ok", "orders", "e2", "2025-01-03T03:04:05Z", std::nullopt, "orders_t", nlohmann::json(1),
                   std::nullopt);
  // No table type: the comparison is plain "row count", and it is recorded even though both counts
  // are equal.
  write_inspection(dir / "ok", "orders", "e3", "2025-01-04T03:04:05Z", std::nullopt, "orders_t", nlohmann::json(1),
                   nlohmann::json(1));
  const auto again = inspect::InspectionStore(dir / "ok" / "inspections").list("orders", 5);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_EQ(again->size(), 3u);
  // The listing is newest first: index 0 is e3 and index 1 is e2.
  EXPECT_EQ((*again)[0].comparisons.at(0).type, "row count");
  EXPECT_TRUE((*again)[1].comparisons.empty());  // only one count: no comparison
}

// ---------------------------------------------------------------- the dbt Cloud check

struct CloudCase {
  std::string_view label;
  std::optional<compile::JobIdSet> job_ids;
  std::optional<kind::ResolvedConnection> connection;
  // Otherwise the exact display text the check must fail with.
  std::string_view error;  // empty: the check passes
};
void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.label; }

// Stands in for dbt Cloud: answers every request with `body` (or throws
// `thrown` when set) and counts the requests.
class CloudStandIn {
 public:
  // The lambda captures `this`; mutex_ and urls_ are declared before seam_, so they exist before
  // the transport can call in and are still alive while seam_ is destroyed first.
  explicit CloudStandIn(std::string body, std::string thrown = "")
      : seam_([this, body = std::move(body), thrown = std::move(thrown)](const http::Request& request)
                  -> http::HttpResult<http::Response> {
          // Requests may arrive from runtime threads, so the URL list is guarded.
          std::lock_guard lock(mutex_);
          urls_.push_back(request.url);
          // The URL is recorded before throwing, so a failed request still counts.
          if (!thrown.empty()) throw std::runtime_error(thrown);
          return http::Response{.status = 200, .body = body};
        }) {}
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  // Installs the lambda as the HTTP transport for as long as this object lives.
  http::ScopedTransport seam_;
};

// The token put into credential files; error text is checked never to contain it.
constexpr std::string_view kCloudToken = "dbtc_wf_TOKEN_never_shown";

class SyncWorkflowDbtCloud : public ::testing::TestWithParam<CloudCase> {
 protected:
  // Runs only the dbt Cloud preflight, not the workflow.
  SyncResult<void> check(const compile::CompiledAsset& asset) { return rt_->block_on(preflight_check_dbt_cloud(asset)); }
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
};

const std::string kNoCredentials =
    "dbt Cloud error: asset 'orders' has dbt_cloud_job_ids but no dbt Cloud credentials in connection";

// In every case here the check passes or fails before any HTTP request is made.
TEST_P(SyncWorkflowDbtCloud, ChecksTheConnectionBeforeAnyRequest) {
  const auto& c = GetParam();
  CloudStandIn service(R"({"data": [{"id": 1, "job_id": 1, "status_humanized": "Running"}]})");
  auto asset = asset_named("orders");
  asset.spec.dbt_cloud_job_ids = c.job_ids;
  asset.connection = c.connection;
  const auto checked = check(asset);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().display();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, SyncError::Kind::DbtCloud);
    EXPECT_EQ(checked.error().display(), std::string(c.error));
  }
  EXPECT_THAT(service.urls(), ::testing::IsEmpty());
}

// Job ids that are present but empty still need a dbt connection with a credentials file. Given
// one, the empty set passes without reading the absent file. With real job ids an unreadable file
// fails with its OS error.
INSTANTIATE_TEST_SUITE_P(
    SyncWorkflowDbtCloud, SyncWorkflowDbtCloud,
    ::testing::Values(
        CloudCase{"no_job_ids_no_connection", std::nullopt, std::nullopt, ""},
        CloudCase{"no_job_ids_with_credentials", std::nullopt, dbt_connection("/absent/creds.yml"), ""},
        CloudCase{"empty_set_with_credentials", compile::JobIdSet{}, dbt_connection("/absent/creds.yml"), ""},
        CloudCase{"empty_set_without_connection", compile::JobIdSet{}, std::nullopt, kNoCredentials},
        CloudCase{"jobs_without_credentials_file", compile::JobIdSet{1}, dbt_connection(std::nullopt), kNoCredentials},
        CloudCase{"jobs_on_a_duckdb_connection", compile::JobIdSet{1},
                  kind::ResolvedConnection(kind::ResolvedDuckDb{"db", "x.duckdb", std::nullopt}), kNoCredentials},
        CloudCase{"unreadable_credentials", compile::JobIdSet{1}, dbt_connection("/absent/creds.yml"),
                  "dbt Cloud error: failed to read credentials file: /absent/creds.yml: No such file or directory (os "
                  "error 2)"}),
    [](const auto& info) { return std::string(info.param.label); });

struct RunningCase {
  std::string_view label;
  std::string body;  // the runs the service reports
  std::string error;  // empty: the check passes
};
void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.label; }

class SyncWorkflowRunningJobs : public ::testing::TestWithParam<RunningCase> {};

TEST_P(SyncWorkflowRunningJobs, RefuseWhileTheAssetsJobsRun) {
  const auto& c = GetParam();
  TestDir dir;
  // The request URL is built from account-host and account-id in this file.
  const auto creds = write_bytes(dir / "creds.yml", fmt::format("account-id: 70\naccount-host: cloud.example.com\n"
                                                                "token-value: {}\n", kCloudToken));
  CloudStandIn service(c.body);
  auto asset = asset_named("orders");
  asset.spec.dbt_cloud_job_ids = compile::JobIdSet{11, 12};
  asset.connection = dbt_connection(creds.string());
  auto runtime = make_runtime();
  const auto checked = runtime->block_on(preflight_check_dbt_cloud(asset));
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().display();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, SyncError::Kind::DbtCloud);
    EXPECT_EQ(checked.error().display(), c.error);
    // The error text never includes the token.
    EXPECT_THAT(checked.error().display(), ::testing::Not(HasSubstr(std::string(kCloudToken))));
  }
  // Exactly one request is made in each case, including the failing ones.
  EXPECT_EQ(service.urls(), (std::vector<std::string>{"https://cloud.example.com/api/v2/accounts/70/runs/?status=3"}));
}

// Only runs whose job_id is in the asset's set count, and they are listed in the order the service
// returned them. Runs without a job_id are ignored. A data field that is not a list is a decoding
// error.
INSTANTIATE_TEST_SUITE_P(
    SyncWorkflowRunningJobs, SyncWorkflowRunningJobs,
    ::testing::Values(
        RunningCase{"none_running", R"({"data": []})", ""},
        RunningCase{"only_other_jobs", R"({"data": [{"id": 5, "job_id": 99, "status_humanized": "Running"}, {"id": 6}]})", ""},
        RunningCase{"two_of_ours",
                    R"({"data": [{"id": 5, "job_id": 12, "status_humanized": "Running"},
                                 {"id": 6, "job_id": 99, "status_humanized": "Running"},
                                 {"id": 7, "job_id": 11, "status_humanized": "Queued"}]})",
                    "dbt Cloud error: dbt Cloud has running jobs that include asset 'orders':\n  job-12 (Running)\n"
                    "  job-11 (Queued)\nUse --force to override."},
        RunningCase{"one_of_ours", R"({"data": [{"id": 5, "job_id": 11, "status_humanized": "Starting"}]})",
                    "dbt Cloud error: dbt Cloud has running jobs that include asset 'orders':\n  job-11 (Starting)\n"
                    "Use --force to override."},
        RunningCase{"an_unreadable_answer", R"({"data": {}})",
                    "dbt Cloud error: unexpected API response: error decoding response body: invalid type: map, "
                    "expected a sequence at line 1 column 10"}),
    [](const auto& info) { return std::string(info.param.label); });

// An exception from the transport during the request is turned into a DbtCloud error carrying its
// message.
TEST(SyncWorkflowDbtCloudTask, AnExceptionOutOfTheCheckIsAFailureNotAPass) {
  TestDir dir;
  const auto creds = write_bytes(dir / "creds.yml", "account-id: 1\naccount-host: h\ntoken-value: t\n");
  CloudStandIn service("", "the pool broke");
  auto asset = asset_named("orders");
  asset.spec.dbt_cloud_job_ids = compile::JobIdSet{1};
  asset.connection = dbt_connection(creds.string());
  auto runtime = make_runtime();
  const auto checked = runtime->block_on(preflight_check_dbt_cloud(asset));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, SyncError::Kind::DbtCloud);
  EXPECT_EQ(checked.error().display(), "dbt Cloud error: dbt Cloud check did not complete: the pool broke");
  // The single request was made before the exception.
  EXPECT_EQ(service.urls().size(), 1u);
}

TEST_F(SyncWorkflow, TheDbtCloudCheckBlocksTheStepsUnlessForced) {
  auto asset = orders();
  asset.spec.dbt_cloud_job_ids = compile::JobIdSet{42};
  // With no connection at all the check fails, and no step runs.
  const auto refused = run(asset);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kNoCredentials);
  EXPECT_EQ(journal(), "");

  WorkflowOptions forced;
  // force skips the dbt Cloud check entirely, so the missing credentials no longer matter.
  forced.force = true;
  const auto result = run(asset, std::move(forced));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(journal(), "pre\nrun\npost\n");
}

TEST_F(SyncWorkflow, RunningJobsStopTheStepsAndForceMakesNoRequest) {
  const auto creds = write_bytes(dir_ / "creds.yml", "account-id: 1\naccount-host: h\ntoken-value: t\n");
  CloudStandIn service(R"({"data": [{"id": 5, "job_id": 42, "status_humanized": "Running"}]})");
  auto asset = orders();
  asset.spec.dbt_cloud_job_ids = compile::JobIdSet{42};
  asset.connection = dbt_connection(creds.string());
  const auto refused = run(asset);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SyncError::Kind::DbtCloud);
  EXPECT_EQ(journal(), "");
  // The one request is the refused run's; the forced run adds none.
  EXPECT_EQ(service.urls().size(), 1u);

  WorkflowOptions forced;
  forced.force = true;
  const auto result = run(asset, std::move(forced));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(journal(), "pre\nrun\npost\n");
  EXPECT_EQ(service.urls().size(), 1u);
}

// ---------------------------------------------------------------- helpers around the sync

struct LabelCase {
  std::string_view type;
  std::string_view label;
};

class SyncWorkflowLabel : public ::testing::TestWithParam<LabelCase> {};

// Known types get readable labels; lowercase "view" and the unknown "CLONE" both come back exactly
// as given.
TEST_P(SyncWorkflowLabel, NamesTheTableType) { EXPECT_EQ(table_type_label(GetParam().type), GetParam().label); }

INSTANTIATE_TEST_SUITE_P(SyncWorkflowLabel, SyncWorkflowLabel,
                         ::testing::Values(LabelCase{"BASE TABLE", "table"}, LabelCase{"VIEW", "view"},
                                           LabelCase{"EXTERNAL", "external table"},
                                           LabelCase{"SNAPSHOT", "snapshot"},
                                           LabelCase{"MATERIALIZED VIEW", "materialized view"},
                                           LabelCase{"view", "view"}, LabelCase{"CLONE", "CLONE"}));

TEST_F(SyncWorkflow, LinksNeedAStoreAndAnEvaluationId) {
  auto store = open_store();
  const auto link = [&](std::shared_ptr<log::LogStore> to, std::optional<std::string> evaluation_id) {
    rt_->block_on(link_evaluation(std::move(to), "exec-1", std::move(evaluation_id)));
  };
  // A null store or a missing evaluation id makes the link a no-op.
  link(nullptr, std::string("eval-1"));
  link(store, std::nullopt);
  EXPECT_EQ(rows(store, "sync_evaluations"), 0);
  link(store, std::string("eval-1"));
  EXPECT_EQ(rows(store, "sync_evaluations"), 1);
  // Linking the same pair again only warns and adds no row.
  link(store, std::string("eval-1"));  // a repeated link only warns
  EXPECT_EQ(rows(store, "sync_evaluations"), 1);
}

}  // namespace
}  // namespace vesk::runtime::sync
