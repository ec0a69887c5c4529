// Controllers on a real runtime: Command conditions and steps as child
// processes, the local stores and the log database in a temporary state
// directory, and the controller's own log events.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "runtime/kind/connection/cli_env.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "runtime/kind/connection/file_gate.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/serve/serve.hpp"
#include "runtime/storage/local.hpp"
#include "support/process.hpp"
#include "support/record.hpp"
#include "sync_task_fixture.hpp"

namespace vesk::runtime::serve::testing {
namespace {

namespace asio = boost::asio;

kind::DesiredCondition command_condition(std::string name, std::string script,
                                         std::optional<std::string> interval = std::nullopt) {
  kind::CommandCondition c;
  c.name = std::move(name);
  c.run = {"/bin/sh", "-c", std::move(script)};
  if (interval) c.interval = duration(*interval);
  return c;
}

class Controllers : public ::testing::Test {
 public:
  Controllers() {
    fs::create_directories(state_ / "logs");
    config_.vesk_dir = state_;
    stores_ = *storage::build_state_stores(config_);
  }

  // A compiled asset with one onDrift entry: the conditions, and a Sync that
  // runs `sync_script` (in the test directory as $DIR).
  std::string compiled(const std::string& name, std::vector<kind::DesiredCondition> conditions,
                       const std::string& sync_script = "true") const {
    compile::CompiledAsset asset;
    asset.api_version = "vesk.dev/v1alpha1";
    asset.metadata.name = name;
    compile::ResolvedOnDriftEntry entry;
    entry.conditions = std::move(conditions);
    for (auto& condition : entry.conditions)
      std::visit([&](auto& c) {
        if constexpr (requires { c.env; }) c.env = {{"DIR", dir_.path().string()}};
      }, static_cast<kind::DesiredCondition::variant&>(condition));
    entry.conditions_ref = "checks";
    entry.sync_ref_name = "rebuild";
    entry.sync.run = make_step({"/bin/sh", "-c", sync_script}, {{"DIR", dir_.path().string()}});
    asset.spec.on_drift.push_back(std::move(entry));
    auto text = to_yaml_text(asset);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  AssetEntry entry(const std::string& name, std::string yaml) const {
    std::map<std::string, std::string> texts{{name, std::move(yaml)}};
    auto parsed = parse_asset_entry(name, texts);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(AssetEntry{});
  }

  ControllerRun run_of(std::vector<AssetEntry> assets, Limits limits = {}) {
    auto store = log::LogStore::open(state_ / "logs.db", state_ / "logs");
    EXPECT_TRUE(store.has_value());
    ControllerRun run;
    run.input.assets = std::move(assets);
    run.input.cache_dir = state_ / "cache" / "evaluate";
    run.stores = stores_;
    run.log_store = std::make_shared<SharedLogStore>(std::move(*store));
    run.notifier = notifier_;
    run.shutdown = shutdown_;
    run.settings.limits = limits;
    run.settings.lock = {.ttl_secs = 900, .retry_interval_secs = 1, .max_attempts = 1};
    run.settings.default_timeout = duration("1m");
    run.settings.state_dir = state_;
    run.log = EventLog(&sink_);
    // As serve does: read once before the controllers start.
    run.restored = std::make_shared<const storage::ReadinessMap>(restore_readiness(*stores_.readiness, run.log));
    return run;
  }

  ControllerHandle start(ControllerRun run) { return spawn_controller(rt_->executor(), std::move(run)); }

  // Stops the controllers and waits for them; the seconds it took.
  double stop(const std::vector<ControllerHandle>& handles, std::optional<std::chrono::seconds> grace = std::nullopt) {
    const auto started = std::chrono::steady_clock::now();
    shutdown_.request();
    rt_->block_on(await_controller_shutdown(handles, grace, EventLog(&sink_)));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  std::vector<nlohmann::json> table(const std::string& name) {
    auto store = log::LogStore::open(state_ / "logs.db", state_ / "logs");
    EXPECT_TRUE(store.has_value());
    std::ostringstream out;
    EXPECT_TRUE(store->extract_rows_jsonl(name, 0, out).has_value());
    std::vector<nlohmann::json> rows;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
    return rows;
  }

  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path state_ = dir_ / "state";
  VeskConfig config_ = VeskConfig::defaults();
  BackendStores stores_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  ShutdownSignal shutdown_;
  RecordingSink sink_;
};

TEST_F(Controllers, OneEvaluationAtATimeInTheByteOrderOfTheNames) {
  std::vector<AssetEntry> assets;
  for (const char* name : {"a", "b", "c"})
    assets.push_back(entry(name, compiled(name, {command_condition("slow", "sleep 0.3")})));
  auto handle = start(run_of(assets, Limits{1, std::nullopt}));
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() == 3; }, 10s));
  stop({handle});

  auto rows = table("evaluate_logs");
  std::ranges::sort(rows, {}, [](const nlohmann::json& r) { return r["started_at"].get<std::string>(); });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["asset_name"], "a");
  EXPECT_EQ(rows[1]["asset_name"], "b");
  EXPECT_EQ(rows[2]["asset_name"], "c");
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_GE(rows[i]["started_at"].get<std::string>(), rows[i - 1]["finished_at"].get<std::string>()) << i;
  EXPECT_TRUE(sink_.with_message("waiting for in-flight sync tasks to finish").empty());
  EXPECT_EQ(sink_.with_message("shutting down controller").size(), 1u);
}

// Entries handed over out of the order of their names: each evaluation runs
// its own asset's conditions.
TEST_F(Controllers, EachAssetIsEvaluatedWithItsOwnEntryWhateverTheirOrder) {
  std::vector<AssetEntry> assets;
  for (const char* name : {"c", "a", "d", "b"})
    assets.push_back(
        entry(name, compiled(name, {command_condition(std::string("own-") + name,
                                                      std::string("echo ") + name + " >> \"$DIR/ran-" + name + "\"")})));
  auto handle = start(run_of(assets));
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() == 4; }, 10s));
  stop({handle});

  for (const char* name : {"a", "b", "c", "d"}) {
    std::ifstream ran(dir_ / (std::string("ran-") + name));
    std::string line;
    ASSERT_TRUE(std::getline(ran, line)) << name;
    EXPECT_EQ(line, name);
    EXPECT_FALSE(std::getline(ran, line)) << name << " ran twice";
  }
  std::set<std::string> evaluated;
  for (const auto& row : table("evaluate_logs")) evaluated.insert(row["asset_name"].get<std::string>());
  EXPECT_EQ(evaluated, (std::set<std::string>{"a", "b", "c", "d"}));
}

// A drifted asset's sync is running at the stop: it is waited for, its row
// written, its lock released; readiness goes back for the own asset only.
TEST_F(Controllers, ASyncRunningAtTheStopIsDrainedAndLogged) {
  ASSERT_TRUE(stores_.readiness->write_all({{"other", true}}).has_value());
  auto handle = start(run_of({entry("a", compiled("a", {command_condition("marker", "test -f \"$DIR/marker\"")},
                                                  "sleep 1; touch \"$DIR/marker\""))}));
  ASSERT_TRUE(eventually([&] { return !sink_.with_message("starting sync").empty(); }));
  // Another controller's entry changes while this one runs.
  ASSERT_TRUE(stores_.readiness->write_all({{"other", false}}).has_value());
  const double took = stop({handle});

  EXPECT_GE(took, 0.5);
  const auto waiting = sink_.with_message("waiting for in-flight sync tasks to finish");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].field("count"), "1");
  EXPECT_TRUE(fs::exists(dir_ / "marker"));
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
  const auto syncs = table("sync_logs");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0]["asset_name"], "a");
  EXPECT_EQ(syncs[0]["exit_code"], 0);
  const auto readiness = stores_.readiness->read_all();
  ASSERT_TRUE(readiness.has_value());
  EXPECT_EQ(readiness->at("other"), false);  // not overwritten with the stale copy
  EXPECT_EQ(readiness->at("a"), false);      // the drained sync never reached the state
  const auto restored = sink_.with_message("restored readiness from previous run");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].field("count"), "1");
}

// Two controllers whose syncs never end, a grace of one second each: both are
// aborted in turn, their steps killed and their locks released.
TEST_F(Controllers, AGraceOverrunAbortsTheDrain) {
  std::vector<ControllerHandle> handles;
  for (const char* name : {"a", "b"}) {
    const std::string script = std::string("touch \"$DIR/started-") + name + "\"; sleep 30";
    handles.push_back(start(run_of({entry(name, compiled(name, {command_condition("never", "false")}, script))})));
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "started-a") && fs::exists(dir_ / "started-b"); }));
  const double took = stop(handles, std::chrono::seconds(1));

  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);
  const auto overrun = sink_.with_message("controller did not shut down within timeout, aborting");
  ASSERT_EQ(overrun.size(), 2u);
  EXPECT_EQ(overrun[0].field("timeout"), "1s");
  const auto failed = sink_.with_message("sync failed during shutdown");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& e : failed) {
    EXPECT_EQ(e.level, vesk::log::Level::Error);
    EXPECT_EQ(e.field("error"), "the task was cancelled");
  }
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
  EXPECT_FALSE(fs::exists(state_ / "locks" / "b.lock"));
  EXPECT_TRUE(table("sync_logs").empty());
  EXPECT_TRUE(stores_.readiness->read_all()->contains("a"));
}

// An evaluation cut off by the stop is not waited for to its end.
TEST_F(Controllers, AnEvaluationRunningAtTheStopIsGivenUp) {
  auto handle = start(run_of({entry("a", compiled("a", {command_condition("slow", "touch \"$DIR/began\"; sleep 30")}))}));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "began"); }));
  rt::detail::set_interrupting(true);
  const double took = stop({handle});
  rt::detail::set_interrupting(false);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(table("evaluate_logs").empty());
  EXPECT_TRUE(sink_.with_message("waiting for in-flight sync tasks to finish").empty());
}

// A compiled text that cannot be read fails in the evaluation task: an
// EvaluationFailed notification, and no evaluation row.
TEST_F(Controllers, AnUnreadableAssetIsAFailedEvaluationAndNotified) {
  auto handle = start(run_of({AssetEntry{.name = "z", .compiled_yaml = "apiVersion: [", .interval = std::nullopt, .auto_sync = true, .has_on_drift = true}}));
  ASSERT_TRUE(eventually([&] { return !notifier_->sent().empty(); }));
  stop({handle});
  const auto sent = notifier_->sent();
  // The failed sync that follows makes it evaluate again, and fail again.
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0], "[vesk] Asset `z` evaluation failed: failed to parse compiled asset: end of sequence flow not "
                     "found at line 1 column 1");
  EXPECT_TRUE(table("evaluate_logs").empty());
}

// The caches of a finished evaluation are written in the step that takes it.
// An evaluation cache that cannot be written (its directory would be below a
// regular file, which stops root too) is a fault of this host: every
// evaluation stands with its row, its readiness and its condition results,
// nothing is notified or synced, and the failure is told once, with its path.
TEST_F(Controllers, AnEvaluationCacheThatCannotBeWrittenLeavesEveryEvaluationStanding) {
  write_bytes(dir_ / "blocked", "a file where the cache directory would be");
  auto run = run_of({entry("a", compiled("a", {command_condition("fine", "true", "1s")}, "touch \"$DIR/synced\""))});
  run.input.cache_dir = dir_ / "blocked" / "evaluate";
  auto handle = start(std::move(run));
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() >= 3; }, 20s));
  stop({handle});
  EXPECT_TRUE(notifier_->sent().empty());
  EXPECT_TRUE(sink_.with_message("evaluation failed").empty());
  EXPECT_TRUE(sink_.with_message("starting sync").empty());
  EXPECT_FALSE(fs::exists(dir_ / "synced"));
  for (const auto& row : table("evaluate_logs")) EXPECT_EQ(row.at("result"), "Ready") << row;
  EXPECT_EQ(stores_.readiness->read_all()->at("a"), true);
  EXPECT_TRUE(fs::exists(state_ / "cache" / "evaluate" / "a" / "fine.json"));
  const auto warned = sink_.with_message("failed to write evaluation cache");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, vesk::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "vesk_core::runtime::serve::reconciler");
  EXPECT_EQ(warned[0].field("asset"), "a");
  EXPECT_EQ(warned[0].field("path"), (dir_ / "blocked" / "evaluate" / "a.json").string());
  EXPECT_EQ(warned[0].field("error"), "I/O error: Not a directory (os error 20)");
}

// Controllers of one asset each hand their steps to the run's one gather.
// While a batch waits on the log database (its write lock held from
// outside), the steps handed in meanwhile form the next batch, whose rows go
// in one transaction. A row refused in that transaction is its own asset's
// WARN; every other asset's row is kept.
TEST_F(Controllers, StepsOfManyControllersShareABatchAndItsCommit) {
  constexpr int kAssets = 24;
  auto opened = log::LogStore::open(state_ / "logs.db", state_ / "logs");
  ASSERT_TRUE(opened.has_value());
  const auto log_store = std::make_shared<SharedLogStore>(std::move(*opened));
  const auto steps = gather_steps(log_store);
  std::atomic<int> commits{0};
  log_store->with([&](log::LogStore& db) {
    sqlite3_commit_hook(db.handle(), [](void* n) { return ++*static_cast<std::atomic<int>*>(n), 0; }, &commits);
  });
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open((state_ / "logs.db").c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside,
                         "CREATE TRIGGER refuse BEFORE INSERT ON evaluate_logs WHEN NEW.asset_name LIKE 'bad%' "
                         "BEGIN SELECT RAISE(ABORT, 'refused here'); END; BEGIN IMMEDIATE;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  commits = 0;
  std::vector<ControllerHandle> handles;
  std::set<std::string> good, bad;
  for (int i = 0; i < kAssets; ++i) {
    const std::string name = (i % 6 == 5 ? "bad" : "good") + std::to_string(i);
    (i % 6 == 5 ? bad : good).insert(name);
    auto run = run_of({entry(name, compiled(name, {command_condition("c", "touch \"$DIR/ran_" + name + "\"")}))});
    run.log_store = log_store;
    run.steps = steps;
    handles.push_back(start(std::move(run)));
  }
  const auto ran = [&] {
    int n = 0;
    for (const auto& file : fs::directory_iterator(dir_.path())) n += file.path().filename().string().starts_with("ran_");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ran() == kAssets; }, 20s)) << ran();
  std::this_thread::sleep_for(300ms);  // the last completions reach the gather
  ASSERT_EQ(sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() == good.size(); }, 20s)) << [&] { std::string o; for (auto& e : sink_.events()) o += e.message + " " + e.field("asset") + " " + e.field("error") + "\n"; return o; }();
  ASSERT_TRUE(eventually([&] { return sink_.with_message("failed to log evaluation").size() == bad.size(); }, 20s));
  stop(handles);

  // The first batch took what came before the lock was noticed; the rest
  // came together behind it.
  EXPECT_LE(commits.load(), 3) << "commits for " << kAssets << " evaluations";
  std::set<std::string> logged;
  for (const auto& row : table("evaluate_logs")) logged.insert(row["asset_name"].get<std::string>());
  EXPECT_EQ(logged, good);
  std::set<std::string> warned;
  for (const auto& event : sink_.with_message("failed to log evaluation")) {
    warned.insert(event.field("asset"));
    EXPECT_NE(event.field("error").find("refused here"), std::string::npos) << event.field("error");
  }
  EXPECT_EQ(warned, bad);
  const auto readiness = stores_.readiness->read_all();
  for (const auto& name : good) EXPECT_EQ(readiness->at(name), true) << name;
  for (const auto& name : bad) EXPECT_EQ(readiness->at(name), true) << name;
}

// Controllers started together wait for their instants on one timer: each
// still wakes at its own interval, and one that ends (here aborted) takes
// its wake-up with it while the others go on.
TEST_F(Controllers, ControllersStartedTogetherEachWakeAtTheirOwnInterval) {
  auto run = run_of({});
  run.steps = gather_steps(run.log_store, run.stores.suspended.get());
  std::vector<ControllerInput> inputs;
  for (const auto& [name, interval] : std::vector<std::pair<std::string, std::string>>{
           {"often", "200ms"}, {"seldom", "500ms"}, {"hourly", "1h"}}) {
    ControllerInput input;
    input.assets.push_back(entry(name, compiled(name, {command_condition("c", "true", interval)})));
    input.cache_dir = state_ / "cache" / "evaluate";
    inputs.push_back(std::move(input));
  }
  const auto handles =
      start_controllers(rt_->executor(), std::make_shared<const ControllerRun>(std::move(run)), std::move(inputs));
  const auto rows = [&] {
    std::map<std::string, int> n;
    for (const auto& row : table("evaluate_logs")) ++n[row["asset_name"].get<std::string>()];
    return n;
  };
  ASSERT_TRUE(eventually([&] { return rows().size() == 3; }, 10s));
  std::this_thread::sleep_for(2s);
  auto seen = rows();
  EXPECT_GE(seen["often"], 5);
  EXPECT_GE(seen["seldom"], 2);
  EXPECT_LE(seen["seldom"], 6);
  EXPECT_LT(seen["seldom"], seen["often"]);
  EXPECT_EQ(seen["hourly"], 1);

  handles[1].abort();
  ASSERT_TRUE(rt_->block_on(handles[1].wait(10s)));
  const auto after_abort = rows();
  std::this_thread::sleep_for(1s);
  seen = rows();
  EXPECT_EQ(seen["seldom"], after_abort.at("seldom"));
  EXPECT_GE(seen["often"], after_abort.at("often") + 3);
  EXPECT_EQ(seen["hourly"], 1);
  stop(handles);
}

// A stop already requested when controllers start reaches each of them
// before its start has run: the start runs, and the stop that came during
// it is then handled, so every controller shuts down (its evaluation given
// up, nothing logged) rather than resting with it queued.
TEST_F(Controllers, AStopRequestedBeforeTheStartsEndsEveryController) {
  auto run = run_of({});
  run.steps = gather_steps(run.log_store, run.stores.suspended.get());
  std::vector<ControllerInput> inputs;
  for (const char* name : {"a", "b", "c"}) {
    ControllerInput input;
    input.assets.push_back(entry(name, compiled(name, {command_condition("c", "sleep 30")})));
    input.cache_dir = state_ / "cache" / "evaluate";
    inputs.push_back(std::move(input));
  }
  shutdown_.request();
  const auto handles =
      start_controllers(rt_->executor(), std::make_shared<const ControllerRun>(std::move(run)), std::move(inputs));
  for (std::size_t i = 0; i < handles.size(); ++i) EXPECT_TRUE(rt_->block_on(handles[i].wait(10s))) << i;
  EXPECT_EQ(sink_.with_message("shutting down controller").size(), 3u);
  EXPECT_TRUE(table("evaluate_logs").empty());
}

// The evaluations of a run that are past their start at once are bounded
// across its controllers: those beyond the bound wait for a place before
// their conditions run, and follow as places come free. The wait is part
// of the evaluation (its row's started_at is from before it).
TEST_F(Controllers, EvaluationsOfARunAreBoundedAcrossControllers) {
  constexpr int kAssets = 6;
  const auto places = std::make_shared<EvaluationPlaces>(rt_->executor(), 2);
  const auto began = [&] {
    int n = 0;
    for (const auto& file : fs::directory_iterator(dir_.path())) n += file.path().filename().string().starts_with("began_");
    return n;
  };
  std::vector<ControllerHandle> handles;
  for (int i = 0; i < kAssets; ++i) {
    const std::string name = "a" + std::to_string(i);
    auto run = run_of({entry(name, compiled(name, {command_condition("held", "touch \"$DIR/began_" + name +
                                                                                "\"; while [ ! -e \"$DIR/go\" ]; do "
                                                                                "sleep 0.02; done")}))});
    run.places = places;
    handles.push_back(start(std::move(run)));
  }
  ASSERT_TRUE(eventually([&] { return began() == 2; }));
  std::this_thread::sleep_for(400ms);  // the others would have begun by now
  EXPECT_EQ(began(), 2);
  const std::string released = format_rfc3339(now_utc());
  write_bytes(dir_ / "go", "");
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() == kAssets; }, 20s));
  stop(handles);
  EXPECT_EQ(began(), kAssets);
  // Every evaluation started once it held its place: the two that held one
  // before the release, the waiting ones after it.
  int before = 0;
  for (const auto& row : table("evaluate_logs")) {
    before += row["started_at"].get<std::string>() < released;
    EXPECT_EQ(row["result"], "Ready") << row["asset_name"];
  }
  EXPECT_EQ(before, 2);
}

// The places spread a burst: an evaluation past its first second gives its
// place back, so one that runs long never holds another's start. The slow
// one runs until the test lets it go, after the quick one began: the quick
// one begins only on a place given back by an evaluation that still runs.
TEST_F(Controllers, AnEvaluationPastItsFirstSecondHoldsNoPlace) {
  const auto places = std::make_shared<EvaluationPlaces>(rt_->executor(), 1);
  std::vector<ControllerHandle> handles;
  for (const char* name : {"slow", "quick"}) {
    const std::string began = std::string("touch \"$DIR/began_") + name + "\"";
    auto run = run_of({entry(name, compiled(name, {command_condition(
                                                       "c", std::string(name) == "slow"
                                                                ? began + "; while [ ! -e \"$DIR/go\" ]; do sleep 0.02; done"
                                                                : began)}))});
    run.places = places;
    handles.push_back(start(std::move(run)));
    if (handles.size() == 1) ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "began_slow"); }, 30s));
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "began_quick"); }, 30s));
  for (const auto& row : table("evaluate_logs")) EXPECT_NE(row["asset_name"], "slow") << "it ended before the quick one began";
  write_bytes(dir_ / "go", "");
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() == 2; }, 20s));
  stop(handles);
}

// A stop while evaluations wait for a place ends them at once: nothing of
// theirs ran and nothing is logged for them.
TEST_F(Controllers, EvaluationsWaitingForAPlaceEndAtTheStop) {
  const auto places = std::make_shared<EvaluationPlaces>(rt_->executor(), 1);
  std::vector<ControllerHandle> handles;
  for (const char* name : {"a", "b", "c"}) {
    auto run = run_of({entry(name, compiled(name, {command_condition("slow", std::string("touch \"$DIR/began_") +
                                                                               name + "\"; sleep 30")}))});
    run.places = places;
    handles.push_back(start(std::move(run)));
  }
  const auto began = [&] {
    int n = 0;
    for (const char* name : {"a", "b", "c"}) n += fs::exists(dir_ / (std::string("began_") + name));
    return n;
  };
  ASSERT_TRUE(eventually([&] { return began() == 1; }));
  rt::detail::set_interrupting(true);
  const double took = stop(handles);
  rt::detail::set_interrupting(false);
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(began(), 1);
  EXPECT_TRUE(table("evaluate_logs").empty());
}

// The line of evaluations waiting for a place passes over those of a
// controller that has stopped: with one place, held by `a`, `b` stops while
// it waits and `c` waits behind it. Once `a` ends, the place goes to `c`:
// nothing of `b` runs or is logged, and the place `b` was handed, or passed
// over, is not lost.
TEST_F(Controllers, TheLineOfWaitingEvaluationsPassesOverAStoppedController) {
  const auto places = std::make_shared<EvaluationPlaces>(rt_->executor(), 1);
  const auto began = [&](const std::string& name) { return fs::exists(dir_ / ("began_" + name)); };
  ShutdownSignal b_stop;
  std::vector<ControllerHandle> handles;
  for (const std::string name : {"a", "b", "c"}) {
    const std::string wait = name == "a" ? "while [ ! -e \"$DIR/go\" ]; do sleep 0.02; done" : "true";
    auto run = run_of({entry(name, compiled(name, {command_condition("held", "touch \"$DIR/began_" + name + "\"; " + wait)}))});
    run.places = places;
    if (name == "b") run.shutdown = b_stop;
    handles.push_back(start(std::move(run)));
    if (name == "a") ASSERT_TRUE(eventually([&] { return began("a"); }));
    if (name == "b") ASSERT_TRUE(eventually([&] { return places->waiting() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return places->waiting() == 2; }));
  b_stop.request();
  ASSERT_TRUE(rt_->block_on(handles[1].wait(10s)));
  write_bytes(dir_ / "go", "");
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() == 2; }, 20s));
  EXPECT_EQ(places->waiting(), 0u);
  EXPECT_FALSE(began("b"));
  EXPECT_TRUE(began("c"));
  std::set<std::string> logged;
  for (const auto& row : table("evaluate_logs")) logged.insert(row["asset_name"].get<std::string>());
  EXPECT_EQ(logged, (std::set<std::string>{"a", "c"}));
  stop(handles);
  // Every place is free again.
  EXPECT_TRUE(places->semaphore()->try_acquire().has_value());
}

// A stop that comes while hundreds of evaluations wait in line for the
// run's places: the 48 evaluations holding one are given up, and each place
// they give back is handed on to a waiting evaluation whose controller is
// shutting down. Every controller shuts down, none ends in a failure (nor
// takes the process down), and every place comes back. A few runs, each
// stopped at its own moment.
TEST_F(Controllers, AStopWhileEvaluationsWaitForPlacesEndsEveryControllerCleanly) {
  constexpr int kControllers = 600;
  constexpr std::size_t kPlaces = 48;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto run = run_of({});
    run.steps = gather_steps(run.log_store, run.stores.suspended.get());
    const auto places = std::make_shared<EvaluationPlaces>(rt_->executor(), kPlaces);
    run.places = places;
    ShutdownSignal stop_signal;
    run.shutdown = stop_signal;
    std::vector<ControllerInput> inputs;
    for (int i = 0; i < kControllers; ++i) {
      const std::string name = "a" + std::to_string(attempt) + "_" + std::to_string(i);
      ControllerInput input;
      input.assets.push_back(entry(name, compiled(name, {command_condition("brief", "sleep 0.05")})));
      input.cache_dir = state_ / "cache" / "evaluate";
      inputs.push_back(std::move(input));
    }
    const std::size_t logged_before = table("evaluate_logs").size();
    const auto handles =
        start_controllers(rt_->executor(), std::make_shared<const ControllerRun>(std::move(run)), std::move(inputs));
    ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() >= logged_before + 5 * (attempt + 1); }));
    stop_signal.request();
    for (std::size_t i = 0; i < handles.size(); ++i) {
      ASSERT_TRUE(rt_->block_on(handles[i].wait(20s))) << attempt << " " << i;
      EXPECT_EQ(handles[i].failure(), std::nullopt) << attempt << " " << i;
    }
    EXPECT_LT(table("evaluate_logs").size(), logged_before + kControllers) << "the stop came before the end";
    std::vector<rt::AsyncSemaphore::Permit> back;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      ASSERT_TRUE(eventually([&] {
        auto place = places->semaphore()->try_acquire();
        if (place) back.push_back(std::move(*place));
        return back.size() == i + 1;
      })) << "place " << i;
    }
  }
}

// Two controllers, one asset each, on one DuckDB file: each evaluates its
// table's presence every second and creates it when missing with the duckdb
// program. Their reads and the other's writing steps never meet on the file:
// no evaluation fails, each asset is synced once and becomes Ready.
TEST_F(Controllers, TwoControllersOnOneDuckdbFileNeverCollide) {
  kind::connection::test::ScopedEnv env;
  kind::connection::test::prepare_duckdb_env(env, dir_ / "home");
  const std::string db = (dir_ / "shared.duckdb").string();
  kind::connection::DuckDbConnection seed(db);
  ASSERT_TRUE(rt_->block_on(seed.execute_sql("CREATE TABLE seed AS SELECT 1 AS x")).has_value());
  std::vector<ControllerHandle> handles;
  for (const char* name : {"a", "b"}) {
    compile::CompiledAsset asset;
    asset.api_version = "vesk.dev/v1alpha1";
    asset.metadata.name = name;
    kind::ResolvedDuckDb duckdb;
    duckdb.name = "warehouse";
    duckdb.path = db;
    asset.connection = duckdb;
    compile::ResolvedOnDriftEntry entry;
    kind::SqlCondition present;
    present.name = "present";
    present.query = std::string("SELECT count(*) > 0 FROM information_schema.tables WHERE table_name = 't_") + name + "'";
    present.interval = duration("1s");
    entry.conditions.push_back(present);
    entry.conditions_ref = "checks";
    entry.sync_ref_name = "rebuild";
    // Holds the file a while, as a real rebuild would.
    entry.sync.run = make_step({"duckdb", db, std::string("CREATE TABLE t_") + name + " AS SELECT 1 AS x; SELECT sleep_ms(300);"});
    asset.spec.on_drift.push_back(std::move(entry));
    handles.push_back(start(run_of({this->entry(name, *to_yaml_text(asset))})));
  }
  ASSERT_TRUE(eventually([&] { return sink_.with_message("evaluated").size() >= 8; }, 15s));
  stop(handles);

  EXPECT_TRUE(sink_.with_message("evaluation failed").empty()) << sink_.with_message("evaluation failed")[0].field("error");
  EXPECT_TRUE(sink_.with_message("sync failed").empty());
  const auto syncs = table("sync_logs");
  ASSERT_EQ(syncs.size(), 2u);
  for (const auto& row : syncs) EXPECT_EQ(row["exit_code"], 0) << row.dump();
  const auto readiness = stores_.readiness->read_all();
  EXPECT_EQ(readiness->at("a"), true);
  EXPECT_EQ(readiness->at("b"), true);
}

// ---- The stop and the syncs that have not begun -------------------------------------------

// A lock store that runs `hook` in every acquire, on the attempt's blocking
// thread, before answering as `inner` does.
class HookedLock final : public storage::SyncLock {
 public:
  HookedLock(std::shared_ptr<const storage::SyncLock> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  storage::StorageResult<bool> acquire(std::string_view name, const Duration& ttl,
                                       std::string_view owner_id) const override {
    hook_();
    return inner_->acquire(name, ttl, owner_id);
  }
  storage::StorageResult<void> release(std::string_view name, std::string_view owner_id) const override {
    return inner_->release(name, owner_id);
  }

 private:
  std::shared_ptr<const storage::SyncLock> inner_;
  std::function<void()> hook_;
};

// Where the sync of "w" waits when the stop comes.
enum class HeldAt { BetweenLockAttempts, LockAttemptInFlight, ConnectionPermit, FileTurn, Room };
struct NotBegunCase {
  std::string name;
  HeldAt at;
};
void PrintTo(const NotBegunCase& c, std::ostream* os) { *os << c.name; }

class StopBeforeTheFirstStep : public Controllers, public ::testing::WithParamInterface<NotBegunCase> {
 public:
  // An asset drifted until its step leaves its marker, on the DuckDB file `db` when given.
  std::string drifted(const std::string& name, const std::string& script, std::optional<std::string> db = {}) const {
    auto asset = compile::read_compiled_asset(
        compiled(name, {command_condition("marker", "test -f \"$DIR/marker-" + name + "\"")}, script));
    EXPECT_TRUE(asset.has_value());
    if (db) {
      kind::ResolvedDuckDb duckdb;
      duckdb.name = "warehouse";
      duckdb.path = *db;
      asset->connection = duckdb;
    }
    return to_yaml_text(*asset).value_or("");
  }
};

// A sync held back before its first step when the stop comes ("w"): its
// wait ends, nothing of it runs, nothing of it is logged or notified, it
// says so at INFO, and no lock of it stays behind. A sync whose step had
// begun runs to its end: with the connection's permit, the first of the two
// assets on it to sync holds the permit through a step of 1.5 s, and the
// other one waits for it.
TEST_P(StopBeforeTheFirstStep, EndsTheSyncWithoutRunningIt) {
  const HeldAt at = GetParam().at;
  const std::string db = (dir_ / "shared.duckdb").string();
  const bool on_file = at == HeldAt::ConnectionPermit || at == HeldAt::FileTurn;
  std::vector<AssetEntry> assets;
  if (at == HeldAt::ConnectionPermit) {
    for (const std::string name : {"r", "w"})
      assets.push_back(entry(name, drifted(name,
                                           "if mkdir \"$DIR/first\" 2>/dev/null; then echo -n " + name +
                                               " > \"$DIR/first/name\"; sleep 1.5; fi; touch \"$DIR/marker-" + name + "\"",
                                           db)));
  } else {
    assets.push_back(entry("w", drifted("w", "touch \"$DIR/marker-w\"", on_file ? std::optional(db) : std::nullopt)));
  }
  auto run = run_of(std::move(assets));
  run.settings.lock = {.ttl_secs = 900, .retry_interval_secs = 20, .max_attempts = 3};

  std::mutex mu;
  std::condition_variable let_go_cv;
  bool let_go = false;
  std::atomic<bool> hooked{false};
  std::vector<process::RoomTicket> room;
  kind::connection::KeyedGate::Permit turn;
  std::function<void()> hook;
  switch (at) {
    case HeldAt::BetweenLockAttempts:
      ASSERT_EQ(stores_.lock->acquire("w", duration("15m"), "another-host"), true);
      break;
    case HeldAt::LockAttemptInFlight:
      // The attempt answers only once let go, well after the stop, and then takes the lock.
      hook = [&] {
        hooked = true;
        std::unique_lock lock(mu);
        let_go_cv.wait(lock, [&] { return let_go; });
      };
      break;
    case HeldAt::FileTurn:
      // Another piece of work of this process holds the file once the lock is taken.
      hook = [&] {
        turn = asio::co_spawn(rt_->executor(),
                              kind::connection::file_gate().acquire(*kind::connection::database_key(db),
                                                                    kind::connection::Access::Write),
                              asio::use_future)
                   .get();
        hooked = true;
      };
      break;
    case HeldAt::Room:
      // Every start of this process's room taken once the lock is: the step waits for room.
      hook = [&] {
        while (auto ticket = process::try_take_room(rt_->executor(), 1)) room.push_back(std::move(*ticket));
        hooked = true;
      };
      break;
    case HeldAt::ConnectionPermit: break;
  }
  if (hook) run.stores.lock = std::make_shared<HookedLock>(stores_.lock, hook);
  auto handle = start(std::move(run));
  switch (at) {
    case HeldAt::BetweenLockAttempts:
      ASSERT_TRUE(eventually([&] { return !sink_.with_message("lock held, waiting").empty(); }, 10s));
      break;
    case HeldAt::ConnectionPermit:
      ASSERT_TRUE(eventually(
          [&] { return fs::exists(dir_ / "first" / "name") && sink_.with_message("starting sync").size() == 2; }, 10s));
      break;
    default: ASSERT_TRUE(eventually([&] { return hooked.load(); }, 10s));
  }
  std::this_thread::sleep_for(200ms);  // w waits there now
  // What held it back lets go three seconds after the stop.
  std::thread later([&] {
    std::this_thread::sleep_for(3s);
    {
      std::lock_guard lock(mu);
      let_go = true;
    }
    let_go_cv.notify_all();
    turn.release();
  });
  const double took = stop({handle});
  later.join();

  std::string held = "w";
  if (at == HeldAt::ConnectionPermit) {
    const std::string first = read_bytes(dir_ / "first" / "name");
    held = first == "r" ? "w" : "r";
    EXPECT_TRUE(fs::exists(dir_ / ("marker-" + first))) << "a step that had begun runs to its end";
    EXPECT_EQ(std::ranges::count(table("sync_logs"), nlohmann::json(first),
                                 [](const auto& row) { return row["asset_name"]; }),
              1);
  } else {
    EXPECT_LT(took, 2.0);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dir_ / ("marker-" + held))) << held << "'s step ran after the stop";
  const auto not_started = sink_.with_message("sync not started: shutting down");
  ASSERT_EQ(not_started.size(), 1u);
  EXPECT_EQ(not_started[0].level, vesk::log::Level::Info);
  EXPECT_EQ(not_started[0].target, "vesk_core::runtime::serve::reconciler");
  EXPECT_EQ(not_started[0].field("asset"), held);
  EXPECT_TRUE(sink_.with_message("sync failed during shutdown").empty());
  EXPECT_TRUE(sink_.with_message("skipping sync, lock unavailable").empty());
  std::vector<std::string> rows_of_held;
  for (const auto& row : table("sync_logs"))
    if (row["asset_name"] == held)
      rows_of_held.push_back(row["stage"].get<std::string>() + " " + row["sync_type"].get<std::string>());
  EXPECT_EQ(rows_of_held, at == HeldAt::BetweenLockAttempts ? std::vector<std::string>{"lock_retry_1 waiting"}
                                                             : std::vector<std::string>{});
  EXPECT_TRUE(notifier_->sent().empty());
  if (at == HeldAt::BetweenLockAttempts) {
    EXPECT_EQ(stores_.lock->acquire("w", duration("15m"), "third"), false) << "the other host's lock stays theirs";
  } else {
    // Also a lock the attempt in flight took after the stop.
    EXPECT_TRUE(eventually([&] { return !fs::exists(state_ / "locks" / (held + ".lock")); }, 5s));
  }
  EXPECT_EQ(stores_.readiness->read_all().value_or(storage::ReadinessMap{}).count(held), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopBeforeTheFirstStep,
    ::testing::Values(NotBegunCase{"between lock attempts", HeldAt::BetweenLockAttempts},
                      NotBegunCase{"a lock attempt in flight", HeldAt::LockAttemptInFlight},
                      NotBegunCase{"the connection's permit", HeldAt::ConnectionPermit},
                      NotBegunCase{"the file's turn", HeldAt::FileTurn},
                      NotBegunCase{"room to start the step", HeldAt::Room}),
    [](const auto& info) {
      std::string name;
      for (const char ch : info.param.name)
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

// A readiness store that records each write and takes a while, as a disk
// flush does; whether it asks callers to gather their writes is a setting.
// Gathered writes are prepared part by part (a shorter wait) and recorded at
// their commit.
class SlowReadinessStore final : public storage::ReadinessStore {
 public:
  explicit SlowReadinessStore(bool batches) : batches_(batches) {}
  std::string debug_description() const override { return "SlowReadinessStore"; }
  storage::StorageResult<void> write_all(const storage::ReadinessMap& readiness) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record(readiness);
    return {};
  }
  storage::StorageResult<storage::ReadinessMap> read_all() const override { return written(); }
  std::unique_ptr<storage::ReadinessBatch> begin_batch() const override {
    if (!batches_) return nullptr;
    return std::make_unique<Batch>(*this);
  }
  std::vector<std::size_t> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  storage::ReadinessMap written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  struct Batch final : storage::ReadinessBatch {
    explicit Batch(const SlowReadinessStore& store) : store(store) {}
    storage::StorageResult<void> add(const storage::ReadinessMap& readiness) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const auto& entry : readiness) staged.insert_or_assign(entry.first, entry.second);
      ++parts;
      return {};
    }
    storage::StorageResult<void> commit() override {
      EXPECT_GT(parts, 0) << "a commit with nothing handed in";
      parts = 0;
      return store.write_all(std::exchange(staged, {}));
    }
    const SlowReadinessStore& store;
    storage::ReadinessMap staged;
    int parts = 0;
  };

  void record(const storage::ReadinessMap& readiness) const {
    std::lock_guard lock(mu_);
    calls_.push_back(readiness.size());
    for (const auto& entry : readiness) written_.insert(entry);
  }

  bool batches_;
  mutable std::mutex mu_;
  mutable std::vector<std::size_t> calls_;
  mutable storage::ReadinessMap written_;
};

// Controllers stopping together hand their readiness to one writer: a store
// that flushes batches gets them gathered (what comes while the first part is
// prepared joins its batch, so there is one flush, or two when some come only
// while it runs); any other store is written once per controller. Every
// writer returns only once its entries are in the store.
TEST(ReadinessWriters, GatherWritesForAStoreThatBatchesThem) {
  constexpr int kWriters = 24;
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "one by one");
    auto rt = rt::Runtime::create({4, 16});
    ASSERT_TRUE(rt.has_value());
    const auto store = std::make_shared<SlowReadinessStore>(batches);
    const auto writer = std::make_shared<const ReadinessWriter>(store);
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kWriters; ++i) {
      const std::string name = "a" + std::to_string(i);
      done.push_back(asio::co_spawn(
          rt::spawn_executor((*rt)->executor()),
          [](auto writer, auto store, std::string name) -> asio::awaitable<bool> {
            co_await writer->write({{name, true}});
            co_return store->written().contains(name);
          }(writer, store, name),
          asio::use_future));
    }
    for (auto& f : done) EXPECT_TRUE(f.get());
    const auto calls = store->calls();
    EXPECT_EQ(store->written().size(), static_cast<std::size_t>(kWriters));
    if (batches) {
      EXPECT_LE(calls.size(), 2u);
    } else {
      EXPECT_EQ(calls, std::vector<std::size_t>(kWriters, 1));
    }
  }
}

// A writer told how many writes the run hands in gathers writes that come
// one by one, slower than a part is added, into one flush while they come
// within its quiet time; once none comes for that long, what came is flushed
// and its writers return without waiting for the rest.
TEST(ReadinessWriters, WaitForTheRunsOtherWritesOnlyWhileTheyKeepComing) {
  auto rt = rt::Runtime::create({4, 16});
  ASSERT_TRUE(rt.has_value());
  const auto write = [&](auto writer, auto store, std::string name) {
    return asio::co_spawn(
        rt::spawn_executor((*rt)->executor()),
        [](auto writer, auto store, std::string name) -> asio::awaitable<bool> {
          co_await writer->write({{name, true}});
          co_return store->written().contains(name);
        }(writer, store, std::move(name)),
        asio::use_future);
  };
  {
    SCOPED_TRACE("a trickle");
    constexpr int kWriters = 6;
    const auto store = std::make_shared<SlowReadinessStore>(true);
    const auto writer = std::make_shared<const ReadinessWriter>(store, EventLog{}, kWriters, 2s);
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kWriters; ++i) {
      done.push_back(write(writer, store, "a" + std::to_string(i)));
      std::this_thread::sleep_for(40ms);  // more than adding a part takes
    }
    for (auto& f : done) EXPECT_TRUE(f.get());
    EXPECT_EQ(store->calls(), std::vector<std::size_t>{kWriters});
  }
  {
    SCOPED_TRACE("a straggler");
    const auto store = std::make_shared<SlowReadinessStore>(true);
    const auto writer = std::make_shared<const ReadinessWriter>(store, EventLog{}, 3, 100ms);
    auto first = write(writer, store, "a");
    auto second = write(writer, store, "b");
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(write(writer, store, "c").get());
    EXPECT_EQ(store->calls(), (std::vector<std::size_t>{2, 1}));
  }
}

// Parts handed in without a wait are written in the writer's batches; a
// wait for the writer to settle returns only once all of them are in the
// store, also while the batch still waits for the run's other writes. A
// store written per write takes no part handed in: its writers wait.
TEST(ReadinessWriters, PartsHandedInAreWrittenWhenTheWriterHasSettled) {
  auto rt = rt::Runtime::create({4, 16});
  ASSERT_TRUE(rt.has_value());
  const auto ex = rt::spawn_executor((*rt)->executor());
  const auto store = std::make_shared<SlowReadinessStore>(true);
  // Three writes to come, two handed in: the batch waits its quiet time
  // for the third before it is flushed.
  const auto writer = std::make_shared<const ReadinessWriter>(store, EventLog{}, 3, 300ms);
  for (const char* name : {"a", "b"}) {
    storage::ReadinessMap part{{name, true}};
    EXPECT_TRUE(writer->hand_in(part, ex));
  }
  EXPECT_TRUE(store->written().empty());
  auto settled = asio::co_spawn(
      ex,
      [](auto writer, auto store) -> asio::awaitable<std::size_t> {
        co_await writer->settled();
        co_return store->written().size();
      }(writer, store),
      asio::use_future);
  ASSERT_EQ(settled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(settled.get(), 2u);
  EXPECT_EQ(store->calls(), std::vector<std::size_t>{2});

  const auto one_by_one = std::make_shared<const ReadinessWriter>(std::make_shared<SlowReadinessStore>(false));
  storage::ReadinessMap part{{"c", true}};
  EXPECT_FALSE(one_by_one->hand_in(part, ex));
}

// Each controller whose entries could not be saved reports it once, whether
// its part failed as it was added (a readiness "directory" that is a file)
// or the commit of the batch it joined failed.
TEST(ReadinessWriters, EachControllerWhoseEntriesFailedWarnsOnce) {
  struct CommitFails final : storage::ReadinessStore {
    std::string debug_description() const override { return "CommitFails"; }
    storage::StorageResult<void> write_all(const storage::ReadinessMap&) const override { return {}; }
    storage::StorageResult<storage::ReadinessMap> read_all() const override { return storage::ReadinessMap{}; }
    std::unique_ptr<storage::ReadinessBatch> begin_batch() const override {
      struct Batch final : storage::ReadinessBatch {
        storage::StorageResult<void> add(const storage::ReadinessMap& part) override {
          if (part.contains("refused")) return std::unexpected(storage::StorageError::invalid_filename("refused"));
          return {};
        }
        storage::StorageResult<void> commit() override {
          return std::unexpected(storage::StorageError::io(io_error_other("disk full")));
        }
      };
      return std::make_unique<Batch>();
    }
  };
  vesk::testing::TestDir root{"persist"};
  vesk::testing::write_bytes(root / "readiness", "not a directory");
  const std::vector<std::pair<std::string, std::shared_ptr<const storage::ReadinessStore>>> stores = {
      {"adding fails", std::make_shared<storage::LocalReadinessStore>(root / "readiness")},
      {"the commit fails", std::make_shared<CommitFails>()}};
  for (const auto& [what, store] : stores) {
    SCOPED_TRACE(what);
    auto rt = rt::Runtime::create({4, 16});
    ASSERT_TRUE(rt.has_value());
    RecordingSink sink;
    constexpr int kControllers = 5;
    const auto writer = std::make_shared<const ReadinessWriter>(store, EventLog(&sink), kControllers, 200ms);
    std::vector<std::future<void>> done;
    for (int i = 0; i < kControllers; ++i) {
      const std::string name = i == 0 ? "refused" : "a" + std::to_string(i);
      done.push_back(asio::co_spawn(
          rt::spawn_executor((*rt)->executor()),
          [](auto writer, std::string name) -> asio::awaitable<void> { co_await writer->write({{name, true}}); }(
              writer, name),
          asio::use_future));
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sink.with_message("failed to persist readiness").size(), static_cast<std::size_t>(kControllers));
  }
}

// Controllers that share the run's writer hand their readiness in as they
// stop and end without waiting for it; stopping them returns only once it
// is written, here while the batch still waits for a third controller's.
TEST_F(Controllers, StoppingTheRunsControllersWaitsForTheReadinessTheyHandedIn) {
  const auto store = std::make_shared<SlowReadinessStore>(true);
  auto run = run_of({});
  run.steps = gather_steps(run.log_store, run.stores.suspended.get());
  run.readiness_writer = std::make_shared<const ReadinessWriter>(store, EventLog{}, 3, 500ms);
  std::vector<ControllerInput> inputs;
  for (const char* name : {"a", "b"}) {
    ControllerInput input;
    input.assets.push_back(entry(name, compiled(name, {command_condition("c", "true", "1h")})));
    input.cache_dir = state_ / "cache" / "evaluate";
    inputs.push_back(std::move(input));
  }
  RunningControllers running;
  running.readiness = run.readiness_writer;
  running.handles =
      start_controllers(rt_->executor(), std::make_shared<const ControllerRun>(std::move(run)), std::move(inputs));
  ASSERT_TRUE(eventually([&] { return table("evaluate_logs").size() == 2; }, 10s));
  shutdown_.request();
  rt_->block_on(stop_controllers(running, std::nullopt));
  EXPECT_EQ(store->written(), (storage::ReadinessMap{{"a", true}, {"b", true}}));
}

TEST(ControllerInputs, GroupsEdgesAndEntries) {
  compile::DependencyGraph graph;
  for (const char* name : {"a", "b", "c", "d", "e"}) graph.nodes.push_back({name, "Asset", {}});
  graph.edges = {{"a", "b"}, {"c", "d"}};
  const auto yaml = [](const std::string& name, std::vector<std::optional<std::string>> intervals) {
    compile::CompiledAsset asset;
    asset.api_version = "vesk.dev/v1alpha1";
    asset.metadata.name = name;
    compile::ResolvedOnDriftEntry entry;
    int i = 0;
    for (auto& interval : intervals) entry.conditions.push_back(command_condition("c" + std::to_string(i++), "true", interval));
    asset.spec.on_drift.push_back(std::move(entry));
    return *to_yaml_text(asset);
  };
  // d is not run: its group keeps the edge to it. e is not run and alone: no group.
  const std::map<std::string, std::string> texts{
      {"a", yaml("a", {"10m", "5m"})}, {"b", yaml("b", {std::nullopt})}, {"c", yaml("c", {"1h"})}};
  RecordingSink sink;
  const auto inputs = build_controller_inputs(graph, texts, EventLog(&sink));
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_EQ(inputs[0].assets.size(), 2u);
  EXPECT_EQ(inputs[0].assets[0].name, "a");
  EXPECT_EQ(inputs[0].assets[0].interval->value(), duration("5m").value());
  EXPECT_FALSE(inputs[0].assets[1].interval.has_value());
  EXPECT_TRUE(inputs[0].assets[0].has_on_drift);
  EXPECT_EQ(inputs[0].edges, (std::vector<compile::GraphEdge>{{"a", "b"}}));
  ASSERT_EQ(inputs[1].assets.size(), 1u);
  EXPECT_EQ(inputs[1].assets[0].name, "c");
  EXPECT_EQ(inputs[1].edges, (std::vector<compile::GraphEdge>{{"c", "d"}}));
  EXPECT_FALSE(inputs[0].cache_dir.has_value());
  EXPECT_TRUE(sink.events().empty());

  // A text that is no compiled asset is skipped with a warning.
  const std::map<std::string, std::string> broken{{"e", "apiVersion: ["}};
  EXPECT_TRUE(build_controller_inputs(graph, broken, EventLog(&sink)).empty());
  const auto skipped = sink.with_message("skipping asset");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("asset"), "e");
  EXPECT_EQ(skipped[0].level, vesk::log::Level::Warn);
}

// Assets whose onDrift lists are equal hold one list for the run; a list
// that differs (here an interval, under the same names) stays its own.
TEST(ControllerInputs, AssetsWithEqualOnDriftListsShareOne) {
  compile::DependencyGraph graph;
  for (const char* name : {"a", "b", "c", "d"}) graph.nodes.push_back({name, "Asset", {}});
  graph.edges = {{"a", "b"}, {"a", "c"}};
  const auto yaml = [](const std::string& name, const std::string& interval, const std::string& sync_ref) {
    compile::CompiledAsset asset;
    asset.api_version = "vesk.dev/v1alpha1";
    asset.metadata.name = name;
    compile::ResolvedOnDriftEntry entry;
    entry.conditions.push_back(command_condition("ok", "true", interval));
    entry.conditions_ref = "checks";
    entry.sync_ref_name = sync_ref;
    entry.sync.run = make_step({"true"}, {});
    asset.spec.on_drift.push_back(std::move(entry));
    return *to_yaml_text(asset);
  };
  const std::map<std::string, std::string> texts{{"a", yaml("a", "1m", "rebuild")},
                                                 {"b", yaml("b", "1m", "rebuild")},
                                                 {"c", yaml("c", "5m", "rebuild")},
                                                 {"d", yaml("d", "1m", "rebuild")}};
  const auto inputs = build_controller_inputs(graph, texts);
  std::map<std::string, const AssetEntry*> by_name;
  for (const auto& input : inputs)
    for (const auto& entry : input.assets) by_name[entry.name] = &entry;
  ASSERT_EQ(by_name.size(), 4u);
  const auto on_drift = [&](const char* name) -> const auto& { return by_name.at(name)->parsed->spec.on_drift; };
  EXPECT_TRUE(on_drift("b").shares_with(on_drift("a")));
  EXPECT_TRUE(on_drift("d").shares_with(on_drift("a")));  // another group: one list for the run
  EXPECT_FALSE(on_drift("c").shares_with(on_drift("a")));
  EXPECT_EQ(by_name.at("c")->interval->value(), duration("5m").value());
  EXPECT_EQ(by_name.at("a")->interval->value(), duration("1m").value());
  EXPECT_EQ(on_drift("c").front().conditions.front().interval()->value(), duration("5m").value());
}

// A controller starts on its own thread when nothing is left to parse and no
// connection has to be reached for its limit; otherwise the start goes to
// the blocking pool.
TEST(ControllerInputs, OnlyParsedEntriesWithoutDbtStartWithoutThePool) {
  enum class Kind { Unparsed, NoConnection, DuckDb, BigQuery, Dbt };
  const auto entry_of = [](Kind kind) {
    AssetEntry entry;
    entry.name = "a";
    if (kind == Kind::Unparsed) {
      entry.compiled_yaml = "apiVersion: vesk.dev/v1alpha1";
      return entry;
    }
    auto asset = std::make_shared<compile::CompiledAsset>();
    kind::ResolvedDuckDb duckdb;
    kind::ResolvedBigQuery bigquery;
    kind::ResolvedDbt dbt;
    duckdb.name = bigquery.name = dbt.name = "w";
    if (kind == Kind::DuckDb) asset->connection = kind::ResolvedConnection(duckdb);
    if (kind == Kind::BigQuery) asset->connection = kind::ResolvedConnection(bigquery);
    if (kind == Kind::Dbt) asset->connection = kind::ResolvedConnection(dbt);
    entry.parsed = std::move(asset);
    return entry;
  };
  struct Case {
    std::vector<Kind> entries;
    bool ready;
  };
  const Case cases[] = {
      {{}, true},
      {{Kind::NoConnection}, true},
      {{Kind::NoConnection, Kind::DuckDb, Kind::BigQuery}, true},
      {{Kind::Unparsed}, false},
      {{Kind::Dbt}, false},
      {{Kind::DuckDb, Kind::Dbt}, false},
      {{Kind::NoConnection, Kind::Unparsed}, false},
  };
  for (const auto& c : cases) {
    std::vector<AssetEntry> entries;
    for (const Kind kind : c.entries) entries.push_back(entry_of(kind));
    EXPECT_EQ(ready_to_start(entries), c.ready) << "case with " << c.entries.size() << " entries";
  }
}

}  // namespace
}  // namespace vesk::runtime::serve::testing
