/*
 * Exercises the proposal side of sync. propose_sync reads compiled asset YAML and graph.json from
 * a target directory and returns one proposal per asset, holding its YAML, its dry-run stages when
 * it has a sync and, where conditions can be checked, their evaluation. proposals_to_json renders
 * proposals for the host. sync_from_compiled runs one compiled asset's sync under a local lock in
 * the project's state directory. The entry functions wrap proposing and executing on the shared
 * runtime and the current directory. Further tests fix the order of argument checks, lock release
 * on every outcome, JSON key order and sync_lock_ttl's arithmetic.
 */
#include "runtime/sync/proposal.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/compile/graph.hpp"
#include "runtime/storage/local_lock.hpp"
#include "runtime/sync/child_watch.hpp"

namespace vesk::runtime::sync {
namespace {

using namespace sync::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A template so that it serves both json and ordered_json; with ordered_json the keys come back in
// insertion order, which lets tests check the order of emitted keys.
template <class Json>
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A compiled asset; with `run_script` it has one onDrift entry whose sync runs
// `pre_script` (when given) and `run_script` through /bin/sh.
std::string compiled_yaml(const std::string& name, std::optional<std::string> run_script,
                          std::optional<std::string> pre_script = std::nullopt) {
  // conditions_ref and sync_ref_name are always "checks" and "rebuild". The lock tests rely on
  // "rebuild" differing from the asset name.
  compile::ResolvedAsset asset;
  asset.metadata.name = name;
  asset.model_name = name;
  if (run_script) {
    compile::ResolvedOnDriftEntry entry;
    entry.conditions_ref = "checks";
    entry.sync_ref_name = "rebuild";
    entry.sync.run = make_step({"/bin/sh", "-c", *run_script});
    if (pre_script) entry.sync.pre = make_step({"/bin/sh", "-c", *pre_script});
    asset.on_drift.push_back(std::move(entry));
  }
  auto text = compile::compiled_asset_yaml(asset);
  // On a failed render, EXPECT_TRUE records the failure but lets the caller go on with an empty
  // string instead of aborting the helper.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

class SyncProposals : public ::testing::Test {
 protected:
  void add_asset(const std::string& name, const std::string& yaml) {
    write_bytes(target_ / "assets" / (name + ".yaml"), yaml);
  }
  // An empty dependency graph is enough for proposing, and proposing expects graph.json beside the
  // assets directory.
  void write_graph() { write_bytes(target_ / "graph.json", compile::graph_json_text(compile::DependencyGraph{})); }

  SyncResult<std::vector<SyncProposal>> propose(std::string sync_type = "sync",
                                                std::optional<std::string> stages = std::nullopt) {
    // The last three arguments, empty here, are the cache directory, the log database and the log
    // directory, as the later evaluation tests pass them.
    return rt_->block_on(sync::propose_sync(target_, {}, {}, std::move(sync_type), std::move(stages), std::nullopt,
                                            std::nullopt, std::nullopt));
  }

  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path target_ = dir_ / "target";
};

// ---------------------------------------------------------------- building proposals

TEST_F(SyncProposals, OneProposalPerAssetWithStagesOnlyWhereThereIsASync) {
  // The proposal carries the compiled text byte for byte, and its stages list pre before run with
  // their full argument vectors. An asset without onDrift still gets a proposal, but without
  // stages.
  const std::string with_sync = compiled_yaml("orders", "echo run", "echo pre");
  add_asset("orders", with_sync);
  add_asset("raw", compiled_yaml("raw", std::nullopt));
  write_graph();
  const auto proposals = propose();
  ASSERT_TRUE(proposals) << proposals.error().display();
  ASSERT_EQ(proposals->size(), 2u);
  const auto& orders = (*proposals)[0];
  EXPECT_EQ(orders.asset, "orders");
  EXPECT_EQ(orders.yaml, with_sync);
  ASSERT_TRUE(orders.stages);
  EXPECT_EQ(*orders.stages, (std::vector<DryRunStage>{{Stage::Pre, {"/bin/sh", "-c", "echo pre"}},
                                                      {Stage::Run, {"/bin/sh", "-c", "echo run"}}}));
  EXPECT_EQ((*proposals)[1].asset, "raw");
  EXPECT_FALSE((*proposals)[1].stages);
}

struct ProposeCase {
  std::string_view label;
  std::string sync_type;
  std::optional<std::string> stages;
  // any_sync gives the asset a run step of just "true".
  bool any_sync;       // whether a selected asset has a sync spec
  std::string error;   // empty: succeeds
};
void PrintTo(const ProposeCase& c, std::ostream* os) { *os << c.label; }

class SyncProposalsRefuse : public SyncProposals, public ::testing::WithParamInterface<ProposeCase> {};

TEST_P(SyncProposalsRefuse, ChecksTheArguments) {
  const auto& c = GetParam();
  add_asset("orders", compiled_yaml("orders", c.any_sync ? std::optional<std::string>("true") : std::nullopt));
  write_graph();
  // A non-empty error is compared whole against the display text, not as a prefix.
  const auto proposals = propose(c.sync_type, c.stages);
  if (c.error.empty()) {
    EXPECT_TRUE(proposals) << proposals.error().display();
  } else {
    ASSERT_FALSE(proposals);
    EXPECT_EQ(proposals.error().display(), c.error);
  }
}

// The sync type must match exactly, with no case folding and no trimming. "post, run" passes even
// though this spec has no post step, so stage names are checked against the known stages and a
// blank after the comma is tolerated; "deploy" is rejected.
INSTANTIATE_TEST_SUITE_P(
    SyncProposalsRefuse, SyncProposalsRefuse,
    ::testing::Values(ProposeCase{"capital_s", "Sync", std::nullopt, true, "invalid sync_type: Sync"},
                      ProposeCase{"empty_type", "", std::nullopt, true, "invalid sync_type: "},
                      ProposeCase{"padded_type", " sync", std::nullopt, true, "invalid sync_type:  sync"},
                      ProposeCase{"unknown_stage", "sync", "run,deploy", true,
                                  "stage 'deploy' is not defined in sync spec"},
                      // The subset is read only for an asset that has a sync.
                      ProposeCase{"unknown_stage_no_sync", "sync", "run,deploy", false, ""},
                      ProposeCase{"known_stages", "sync", "post, run", true, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Loading the target happens before the sync type is checked, so a missing directory yields a
// Compile error even with the invalid "Sync".
TEST_F(SyncProposals, ALoadingErrorWinsOverABadSyncType) {
  const auto proposals = propose("Sync");  // no target directory at all
  ASSERT_FALSE(proposals);
  EXPECT_EQ(proposals.error().kind, SyncError::Kind::Compile);
  EXPECT_THAT(proposals.error().display(), ::testing::StartsWith("compile error: "));
}

// One malformed asset file fails the whole call; the readable asset "a" is not returned on its
// own.
TEST_F(SyncProposals, AnUnreadableCompiledFileFailsTheWholeCall) {
  add_asset("a", compiled_yaml("a", "true"));
  add_asset("b", "apiVersion: [not, a, text\n");
  write_graph();
  const auto proposals = propose();
  ASSERT_FALSE(proposals);
  EXPECT_THAT(proposals.error().display(), ::testing::StartsWith("failed to parse compiled asset: "));
}

TEST_F(SyncProposals, AStageSubsetNarrowsTheShownStages) {
  add_asset("orders", compiled_yaml("orders", "echo run", "echo pre"));
  write_graph();
  // The spec defines pre and run, but only run is shown.
  const auto proposals = propose("sync", "run");
  ASSERT_TRUE(proposals) << proposals.error().display();
  ASSERT_TRUE((*proposals)[0].stages);
  ASSERT_EQ((*proposals)[0].stages->size(), 1u);
  EXPECT_EQ((*proposals)[0].stages->front().stage, Stage::Run);
}

// The condition is a CommandCondition run through /bin/sh, so the script's exit status decides its
// outcome.
kind::DesiredCondition command_condition(std::string name, std::string script) {
  kind::CommandCondition c;
  c.name = std::move(name);
  c.run = {"/bin/sh", "-c", std::move(script)};
  return c;
}

std::string conditioned_yaml(const std::string& name, std::optional<kind::ResolvedConnection> connection) {
  compile::ResolvedAsset asset;
  asset.metadata.name = name;
  asset.model_name = name;
  asset.connection = std::move(connection);
  compile::ResolvedOnDriftEntry entry;
  entry.conditions_ref = "checks";
  entry.sync_ref_name = "rebuild";
  entry.sync.run = make_step({"true"});
  // "ok" exits 0 and "bad" exits 1, so each evaluation holds one ready and one not-ready condition
  // and is not ready overall.
  entry.conditions = {command_condition("ok", "exit 0"), command_condition("bad", "exit 1")};
  asset.on_drift.push_back(std::move(entry));
  auto text = compile::compiled_asset_yaml(asset);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST_F(SyncProposals, EachProposalCarriesItsEvaluation) {
  add_asset("orders", conditioned_yaml("orders", std::nullopt));
  add_asset("raw", compiled_yaml("raw", std::nullopt));
  write_graph();
  const fs::path cache = dir_ / "cache";
  const auto proposals = rt_->block_on(
      sync::propose_sync(target_, {}, {}, "sync", std::nullopt, cache, std::nullopt, std::nullopt));
  ASSERT_TRUE(proposals) << proposals.error().display();
  ASSERT_EQ(proposals->size(), 2u);

  const auto& orders = (*proposals)[0].evaluation;
  ASSERT_TRUE(orders);
  EXPECT_FALSE(orders->ready);
  ASSERT_EQ(orders->conditions.size(), 2u);
  EXPECT_EQ(orders->conditions[0].condition_name, "ok");
  EXPECT_TRUE(orders->conditions[0].status.is_ready());
  EXPECT_EQ(orders->conditions[1].condition_name, "bad");
  EXPECT_FALSE(orders->conditions[1].status.is_ready());
  EXPECT_FALSE(orders->evaluation_id) << "not logged without a log store";

  // No onDrift: nothing to evaluate, so ready, and no stages.
  const auto& raw = (*proposals)[1];
  ASSERT_TRUE(raw.evaluation);
  EXPECT_TRUE(raw.evaluation->ready);
  EXPECT_TRUE(raw.evaluation->conditions.empty());
  EXPECT_FALSE(raw.stages);

  EXPECT_TRUE(fs::exists(cache / "orders.json"));
  EXPECT_TRUE(fs::exists(cache / "raw.json"));
}

TEST_F(SyncProposals, ALoggedEvaluationHasAnId) {
  add_asset("orders", conditioned_yaml("orders", std::nullopt));
  write_graph();
  // The log directory exists beforehand; with it and a database path, the evaluation is logged and
  // gets an id.
  fs::create_directories(dir_ / "logs");
  const auto proposals = rt_->block_on(sync::propose_sync(target_, {}, {}, "sync", std::nullopt, std::nullopt,
                                                          dir_ / "logs.db", dir_ / "logs"));
  ASSERT_TRUE(proposals) << proposals.error().display();
  ASSERT_TRUE((*proposals)[0].evaluation);
  EXPECT_TRUE((*proposals)[0].evaluation->evaluation_id);
}

TEST_F(SyncProposals, AnUnreachableConnectionLeavesOutOnlyTheEvaluation) {
  // The dbt profiles directory does not exist, so the connection cannot be set up. The call still
  // succeeds; only the evaluation is missing, while the stages are still shown.
  kind::ResolvedDbt dbt;
  dbt.name = "warehouse";
  dbt.profile = "analytics";
  dbt.profiles_dir = (dir_ / "no-profiles-here").string();
  add_asset("orders", conditioned_yaml("orders", kind::ResolvedConnection(dbt)));
  write_graph();
  const auto proposals = propose();
  ASSERT_TRUE(proposals) << proposals.error().display();
  EXPECT_FALSE((*proposals)[0].evaluation);
  EXPECT_TRUE((*proposals)[0].stages);
}

// ---------------------------------------------------------------- the host's JSON form

TEST(SyncProposalsJson, KeysAreSortedAtEveryLevelAndTheTextIsCompact) {
  // Keys are sorted at every level, so "_yaml" comes before "asset" because '_' sorts before
  // lowercase letters. Optional parts left unset, as in `bare`, are omitted, and syncType is
  // "sync" without being set. A ready status carries no reason key, and the quotes and newline in
  // the YAML come out escaped.
  SyncProposal p;
  p.asset = "orders";
  p.yaml = "\"apiVersion\": \"v\"\n";
  evaluate::ConditionResult drifted{"fresh", "SQL", evaluate::ConditionStatus::drifted("too old")};
  evaluate::ConditionResult ready{"rows", "Command", evaluate::ConditionStatus::ready()};
  // The fields are, in order: ready, the condition results and the evaluation id.
  p.evaluation = SyncProposalEvaluation{false, {drifted, ready}, std::string("ev-1")};
  p.stages = std::vector<DryRunStage>{{Stage::Run, {"make", "all"}}};
  SyncProposal bare;
  bare.asset = "raw";
  bare.yaml = "y";

  EXPECT_EQ(proposals_to_json({p, bare}),
            R"([{"_yaml":"\"apiVersion\": \"v\"\n","asset":"orders","evaluation":{"conditions":[)"
            R"({"conditionName":"fresh","conditionType":"SQL","status":{"reason":"too old","state":"drifted"}},)"
            R"({"conditionName":"rows","conditionType":"Command","status":{"state":"ready"}}],)"
            R"("evaluationId":"ev-1","ready":false},"stages":[{"args":["make","all"],"stage":"run"}],)"
            R"("syncType":"sync"},{"_yaml":"y","asset":"raw","syncType":"sync"}])");
}

TEST(SyncProposalsJson, NoProposalsIsAnEmptyArray) { EXPECT_EQ(proposals_to_json({}), "[]"); }

// ---------------------------------------------------------------- executing one compiled asset

class SyncFromCompiled : public ::testing::Test {
 protected:
  // Pointing veskDir at dir_/state places the lock files in dir_/state/locks, where lock_free and
  // the refusal checks look.
  SyncFromCompiled() {
    write_bytes(project_ / "vesk.yaml", "veskDir: \"" + (dir_ / "state").string() + "\"\n");
  }
  // A project_dir set by the caller is kept. The result is turned into compact JSON, and errors
  // pass through unchanged.
  SyncResult<std::string> sync(std::string yaml, SyncFromCompiledOptions options = {}, std::string type = "sync") {
    if (!options.project_dir) options.project_dir = project_;
    auto result = rt_->block_on(sync_from_compiled(std::move(yaml), std::move(type), std::move(options), duration("1m")));
    if (!result) return std::unexpected(result.error());
    return to_compact_json(*result);
  }
  // Whether a third party could take the asset's lock now (then it gives it back).
  bool lock_free(const std::string& name) {
    storage::LocalSyncLock lock(dir_ / "state" / "locks");
    auto taken = lock.acquire(name, duration("1h"), "probe");
    EXPECT_TRUE(taken.has_value());
    if (taken.value_or(false)) EXPECT_TRUE(lock.release(name, "probe"));
    return taken.value_or(false);
  }

  // dir_ must stay above project_, which is initialised from it.
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path project_ = dir_ / "project";
};

TEST_F(SyncFromCompiled, ReturnsTheResultInDeclaredKeyOrder) {
  // The pre step is just "true", so stages[1] is run. printf adds no newline, so stdout and stderr
  // must be exactly "out" and "err".
  const auto json = sync(compiled_yaml("orders", "printf out; printf err >&2", "true"));
  ASSERT_TRUE(json) << json.error().display();
  const auto parsed = nlohmann::ordered_json::parse(*json);
  EXPECT_THAT(keys_of(parsed), ElementsAre("executionId", "assetName", "syncType", "stages", "success"));
  ASSERT_EQ(parsed["stages"].size(), 2u);
  EXPECT_THAT(keys_of(parsed["stages"][1]),
              ElementsAre("stage", "exitCode", "stdout", "stderr", "startedAt", "finishedAt", "args"));
  EXPECT_EQ(parsed["assetName"], "orders");
  EXPECT_EQ(parsed["syncType"], "sync");
  EXPECT_EQ(parsed["stages"][1]["stdout"], "out");
  EXPECT_EQ(parsed["stages"][1]["stderr"], "err");
  EXPECT_EQ(parsed["success"], true);
  // dump() without an indent writes compact JSON, so equal text proves the result has no extra
  // whitespace and keeps its key order.
  EXPECT_EQ(*json, parsed.dump());  // compact: no blanks added
  EXPECT_TRUE(lock_free("orders"));
}

TEST_F(SyncFromCompiled, AStageSubsetRunsOnlyThoseStages) {
  SyncFromCompiledOptions options;
  options.stages = "run";
  // The spec has pre and run; only run executes, and echo's newline remains in stdout.
  const auto json = sync(compiled_yaml("orders", "echo run", "echo pre"), std::move(options));
  ASSERT_TRUE(json) << json.error().display();
  const auto parsed = nlohmann::json::parse(*json);
  ASSERT_EQ(parsed["stages"].size(), 1u);
  EXPECT_EQ(parsed["stages"][0]["stage"], "run");
  EXPECT_EQ(parsed["stages"][0]["stdout"], "run\n");
}

struct RefusalCase {
  std::string_view label;
  std::string yaml;
  std::string type;
  std::optional<std::string> stages;
  std::string error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class SyncFromCompiledRefuse : public SyncFromCompiled, public ::testing::WithParamInterface<RefusalCase> {};

// No locks directory may exist afterwards, which shows each refusal happens before locking is
// attempted, not only before the step runs.
TEST_P(SyncFromCompiledRefuse, RefusesBeforeLockingOrRunning) {
  const auto& c = GetParam();
  SyncFromCompiledOptions options;
  options.stages = c.stages;
  const auto json = sync(c.yaml, std::move(options), c.type);
  ASSERT_FALSE(json);
  EXPECT_THAT(json.error().display(), ::testing::StartsWith(c.error));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "locks")) << "nothing may be locked";
}

// An empty stages string is refused as the stage named '' rather than read as no subset. A YAML
// list parses as YAML but not as an asset.
INSTANTIATE_TEST_SUITE_P(
    SyncFromCompiledRefuse, SyncFromCompiledRefuse,
    ::testing::Values(
        RefusalCase{"capital_s", compiled_yaml("a", "true"), "Sync", std::nullopt, "invalid sync_type: Sync"},
        RefusalCase{"empty_type", compiled_yaml("a", "true"), "", std::nullopt, "invalid sync_type: "},
        RefusalCase{"bad_stage", compiled_yaml("a", "true"), "sync", "pre,deploy",
                    "stage 'deploy' is not defined in sync spec"},
        RefusalCase{"empty_stage", compiled_yaml("a", "true"), "sync", "", "stage '' is not defined in sync spec"},
        RefusalCase{"not_an_asset", "- just\n- a list\n", "sync", std::nullopt, "failed to parse compiled asset: "}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- the lock

struct LockCase {
  std::string_view label;
  std::string run_script;
  std::optional<std::string> step_timeout;
  // "ok" and "failed" mean the call returned a result with success true or false; any other text
  // is the expected error display.
  std::string outcome;  // "ok", "failed" (success false) or the error text
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.label; }

class SyncFromCompiledLock : public SyncFromCompiled, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SyncFromCompiledLock, IsReleasedWhateverTheOutcome) {
  const auto& c = GetParam();
  compile::ResolvedAsset asset;
  asset.metadata.name = "orders";
  asset.model_name = "orders";
  compile::ResolvedOnDriftEntry entry;
  entry.conditions_ref = "checks";
  entry.sync_ref_name = "rebuild";
  // The step sees the lock held while it runs.
  entry.sync.run = make_step({"/bin/sh", "-c", "test -n \"$(ls \"$LOCKS\")\" || exit 99; " + c.run_script},
                             {{"LOCKS", (dir_ / "state" / "locks").string()}});
  if (c.step_timeout) entry.sync.run.timeout = duration(*c.step_timeout);
  asset.on_drift.push_back(std::move(entry));
  const auto yaml = compile::compiled_asset_yaml(asset);
  ASSERT_TRUE(yaml);

  const auto json = sync(*yaml);
  if (c.outcome == "ok" || c.outcome == "failed") {
    ASSERT_TRUE(json) << json.error().display();
    const auto parsed = nlohmann::json::parse(*json);
    EXPECT_EQ(parsed["success"], c.outcome == "ok");
    // An exit code of 99 would be reported as an ordinary failed stage, so it is checked
    // explicitly.
    EXPECT_NE(parsed["stages"][0]["exitCode"], 99) << "the lock was not held while the step ran";
  } else {
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().display(), c.outcome);
  }
  EXPECT_TRUE(lock_free("orders"));
}

// The time-out case makes the call fail, and the lock must still be free afterwards.
INSTANTIATE_TEST_SUITE_P(SyncFromCompiledLock, SyncFromCompiledLock,
                         ::testing::Values(LockCase{"success", "true", std::nullopt, "ok"},
                                           LockCase{"failing_step", "exit 4", std::nullopt, "failed"},
                                           LockCase{"step_time_out", "sleep 30", "1s",
                                                    "sync step 'run' timed out after 1s"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SyncFromCompiled, AWorkflowErrorAfterLockingStillReleases) {
  // Opening the log store fails after the lock was taken.
  SyncFromCompiledOptions options;
  // The database path lies in a directory that does not exist, so opening the log store fails
  // after the lock is taken; the error is of kind Log and the lock must still come free.
  options.db_path = dir_ / "no-such-dir" / "logs.db";
  options.logs_dir = dir_ / "logs";
  const auto json = sync(compiled_yaml("orders", "true"), std::move(options));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind, SyncError::Kind::Log);
  EXPECT_TRUE(lock_free("orders"));
}

TEST_F(SyncFromCompiled, AHeldLockFailsAndStaysWithItsHolder) {
  // A separate owner takes the asset's lock first. The sync must fail with LockAcquire before its
  // step runs, so the marker file is never created, and the lock must stay with the other owner
  // until that owner releases it.
  storage::LocalSyncLock other(dir_ / "state" / "locks");
  ASSERT_EQ(other.acquire("orders", duration("1h"), "other-owner"), true);
  const fs::path marker = dir_ / "ran";
  const auto json = sync(compiled_yaml("orders", "touch '" + marker.string() + "'"));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind, SyncError::Kind::LockAcquire);
  EXPECT_EQ(json.error().display(), "failed to acquire sync lock for asset 'orders'");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(lock_free("orders")) << "the other holder's lock must stay";
  ASSERT_TRUE(other.release("orders", "other-owner"));
  EXPECT_TRUE(lock_free("orders"));
}

TEST_F(SyncFromCompiled, TheLockKeyIsTheAssetNameNotTheSyncName) {
  storage::LocalSyncLock other(dir_ / "state" / "locks");
  // "rebuild" is the sync's name in compiled_yaml; holding it does not block the asset "orders".
  ASSERT_EQ(other.acquire("rebuild", duration("1h"), "other-owner"), true);
  const auto json = sync(compiled_yaml("orders", "true"));
  EXPECT_TRUE(json) << json.error().display();
}

TEST_F(SyncFromCompiled, AnUnreadableConfigurationIsALockStorageError) {
  // An unparseable configuration is reported as a LockStorage error, since the lock's location
  // comes from that configuration.
  write_bytes(project_ / "vesk.yaml", "backend: [unclosed\n");
  const auto json = sync(compiled_yaml("orders", "true"));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind, SyncError::Kind::LockStorage);
  EXPECT_THAT(json.error().display(), ::testing::StartsWith("lock storage error: "));
}

// ---------------------------------------------------------------- the host's entry points

// The host's call on the shared runtime, its result as the host receives it.
TextResult<std::string> execute(std::string_view proposal_json, std::string sync_type,
                                std::optional<std::string> stages, std::optional<fs::path> cache_dir, bool force) {
  // A failure to obtain the shared runtime becomes a TextError with its message. A successful
  // result is rendered as compact JSON, like the host receives it.
  auto shared = rt::shared_runtime();
  if (!shared) return std::unexpected(TextError{shared.error().message});
  auto result = entry::execute_sync_proposal(**shared, proposal_json, std::move(sync_type), std::move(stages),
                                             std::move(cache_dir), force);
  if (!result) return std::unexpected(result.error());
  return to_compact_json(*result);
}

struct MissingYamlCase {
  std::string_view label;
  std::string json;
};
void PrintTo(const MissingYamlCase& c, std::ostream* os) { *os << c.label; }

class SyncProposalEntryMissingYaml : public ::testing::TestWithParam<MissingYamlCase> {};

TEST_P(SyncProposalEntryMissingYaml, Refuses) {
  const auto result = execute(GetParam().json, "sync", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "proposal missing _yaml field");
}

// None of these carries a string _yaml: an empty object, an array, a number, null and a bare JSON
// string all get the same refusal.
INSTANTIATE_TEST_SUITE_P(SyncProposalEntryMissingYaml, SyncProposalEntryMissingYaml,
                         ::testing::Values(MissingYamlCase{"empty_object", "{}"}, MissingYamlCase{"array", "[]"},
                                           MissingYamlCase{"number_yaml", R"({"_yaml": 1})"},
                                           MissingYamlCase{"null_yaml", R"({"_yaml": null})"},
                                           MissingYamlCase{"text", R"("_yaml")"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SyncProposalEntry, TextThatIsNotJsonIsRefusedWithTheReaderText) {
  // The input is 10 characters long, so the reader reports the unexpected end at column 11, and
  // its message is passed on unchanged.
  const auto result = execute("{\"_yaml\": ", "sync", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
            "at line 1 column 11");
}

// Runs in a project directory of its own (the entry uses the current one).
class SyncProposalEntryRoundTrip : public ::testing::Test {
 protected:
  // The entry functions read their configuration from the current directory, so SetUp moves into a
  // fresh project, and TearDown moves back so later tests do not run inside a deleted directory.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    write_bytes(dir_ / "project" / "vesk.yaml", "veskDir: \"" + (dir_ / "state").string() + "\"\n");
    fs::current_path(dir_ / "project");
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  fs::path old_cwd_;
  TestDir dir_;
};

TEST_F(SyncProposalEntryRoundTrip, AProposalPassedBackRunsItsOwnYaml) {
  const fs::path target = dir_ / "target";
  const fs::path journal = dir_ / "journal";
  write_bytes(target / "assets" / "orders.yaml", compiled_yaml("orders", "echo first >> '" + journal.string() + "'"));
  write_bytes(target / "graph.json", compile::graph_json_text(compile::DependencyGraph{}));

  // entry::propose_sync runs without a log store, so the evaluation has no evaluationId key.
  const auto proposals = entry::propose_sync(target, {}, "sync", {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(proposals) << proposals.error().display();
  const auto array = nlohmann::ordered_json::parse(proposals_to_json(*proposals));
  ASSERT_EQ(array.size(), 1u);
  EXPECT_THAT(keys_of(array[0]), ElementsAre("_yaml", "asset", "evaluation", "stages", "syncType"));
  EXPECT_THAT(keys_of(array[0]["evaluation"]), ElementsAre("conditions", "ready"));

  // The compiled output changes afterwards; the proposal still runs what it carries.
  write_bytes(target / "assets" / "orders.yaml", compiled_yaml("orders", "echo second >> '" + journal.string() + "'"));
  const auto result = execute(array[0].dump(), "sync", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(nlohmann::json::parse(*result)["success"], true);
  EXPECT_EQ(read_bytes(journal), "first\n");

  // A new owner can take "orders" only if the execution released its lock.
  storage::LocalSyncLock lock(dir_ / "state" / "locks");
  EXPECT_EQ(lock.acquire("orders", duration("1h"), "probe"), true) << "the lock must be released";

  // The same proposal with "Sync" is refused, so the sync type is checked on execution as well as
  // on proposing.
  const auto refused = execute(array[0].dump(), "Sync", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid sync_type: Sync");
}

TEST_F(SyncProposalEntryRoundTrip, ProposingRefusesABadSyncType) {
  const fs::path target = dir_ / "target";
  write_bytes(target / "assets" / "orders.yaml", compiled_yaml("orders", "true"));
  write_bytes(target / "graph.json", compile::graph_json_text(compile::DependencyGraph{}));
  // Proposing through the entry refuses "SYNC" just as the core function refuses "Sync".
  const auto proposals = entry::propose_sync(target, {}, "SYNC", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(proposals);
  EXPECT_EQ(proposals.error().display(), "invalid sync_type: SYNC");
}

}  // namespace
}  // namespace vesk::runtime::sync

namespace vesk::runtime::sync {
namespace {

// ---------------------------------------------------------------- the lock's time to live

struct LockTtlCase {
  std::string_view label;
  // Used by steps that have no time-out of their own.
  std::optional<std::string> spec_timeout;     // the Sync's own time-out
  std::optional<std::string> run_timeout;      // the run step's own
  std::optional<std::string> condition_timeout;
  std::optional<std::vector<Stage>> subset;
  // The configured time to live, and the floor of the result.
  std::string configured;
  std::uint64_t expected_secs;
};
void PrintTo(const LockTtlCase& c, std::ostream* os) { *os << c.label; }

class SyncLockTtl : public ::testing::TestWithParam<LockTtlCase> {};

// The expected value is the sum, for each stage that will run, of its time-out (the step's own,
// else the spec's, else the default hour), plus each condition's time-out when no subset is given,
// plus a 60-second margin. The result never drops below the configured value, whole seconds round
// up and the total is capped at a hundred years. There is no post step, so it adds nothing.
TEST_P(SyncLockTtl, CoversTheLongestTheSyncMayRun) {
  const auto& c = GetParam();
  compile::CompiledAsset asset;
  asset.metadata.name = "orders";
  compile::ResolvedOnDriftEntry entry;
  kind::CommandCondition condition;
  condition.name = "c";
  condition.run = {"true"};
  // Every duration string here parses, so the result is dereferenced without a check.
  if (c.condition_timeout) condition.timeout = *Duration::parse(*c.condition_timeout);
  entry.conditions = {condition, condition};
  kind::SyncStep pre;
  pre.args = {"true"};
  entry.sync.pre = pre;
  entry.sync.run.args = {"true"};
  if (c.run_timeout) entry.sync.run.timeout = *Duration::parse(*c.run_timeout);
  if (c.spec_timeout) entry.sync.timeout = *Duration::parse(*c.spec_timeout);
  asset.spec.on_drift = {entry};
  const Duration ttl = sync_lock_ttl(asset, c.subset, *Duration::parse("1h"), *Duration::parse(c.configured));
  EXPECT_EQ(ttl.secs(), c.expected_secs);
}

// Worked numbers: the defaults give 3600+3600+3600+3600+60 = 14460, and "1d" = 86400 wins over
// that. own_timeouts gives 10+5+2+2+60 = 79 against a configured 2. The cap is 100 × 365 × 24 ×
// 3600 = 3153600000 seconds.
INSTANTIATE_TEST_SUITE_P(
    SyncLockTtl, SyncLockTtl,
    ::testing::Values(
        // pre and run at the default hour each, two conditions at an hour each, the margin
        LockTtlCase{"defaults", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1h", 4 * 3600 + 60},
        // the configured time to live wins when it is longer
        LockTtlCase{"configured_longer", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1d", 86400},
        // step and spec time-outs: pre takes the spec's 10s, run its own 5s; conditions 2s each
        LockTtlCase{"own_timeouts", "10s", "5s", "2s", std::nullopt, "2s", 10 + 5 + 2 + 2 + 60},
        // a stage subset runs only its stages and evaluates nothing again
        LockTtlCase{"subset", "10s", "5s", "2s", std::vector<Stage>{Stage::Run}, "2s", 5 + 60},
        // a fraction of a second counts as a whole one
        LockTtlCase{"fraction", "1.5s", std::nullopt, "0.1s", std::vector<Stage>{Stage::Pre}, "1s", 2 + 60},
        // beyond a hundred years it stops growing
        LockTtlCase{"huge", "200y", std::nullopt, std::nullopt, std::nullopt, "1s", 100ull * 365 * 24 * 3600}),
    [](const auto& info) { return std::string(info.param.label); });

// With no onDrift entry, nothing is summed and no margin is added, so the configured 7s comes back
// unchanged.
TEST(SyncLockTtl, AnAssetWithoutASyncKeepsTheConfiguredOne) {
  compile::CompiledAsset asset;
  asset.metadata.name = "bare";
  EXPECT_EQ(sync_lock_ttl(asset, std::nullopt, *Duration::parse("1h"), *Duration::parse("7s")).secs(), 7u);
}

}  // namespace
}  // namespace vesk::runtime::sync
