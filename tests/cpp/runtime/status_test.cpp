/*
 * Exercises asset_status, which lists the compiled assets (all of them, or those kept by selectors
 * and excludes) and attaches up to three records to each: the cached evaluation, the stage rows of
 * the latest sync execution from the log database, and the suspended flag. The fixture compiles a
 * two-asset project in SetUp and hands asset_status the target plus four state paths under one
 * state directory. Each test prepares only the sources it needs, then reads the result as structs
 * or as JSON text. Parameterised suites check two things: that the state directory's listing is
 * unchanged for four prior database states, and that each failure carries the wrapped component's
 * kind and text.
 */
#include "runtime/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/compile/compile.hpp"
#include "runtime/compile/project.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/local.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/sync/result.hpp"
#include "support/json_tree.hpp"
#include "support/record.hpp"

namespace vesk::runtime::status {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using compile::testing::asset;
using compile::testing::asset_with;
using compile::testing::command_sync;
using compile::testing::Project;
using compile::testing::sql_conditions;
namespace stdfs = std::filesystem;

// A compiled target with the assets "orders" and "payments" (and the state
// paths a status call takes, none of which exists yet).
class AssetStatusTest : public ::testing::Test {
 protected:
  // Both assets share the conditions "checks" and the sync "load". Compiling must succeed here, or
  // every test below would see a missing graph instead of the case it targets.
  void SetUp() override {
    p_.manifest("all.yaml", asset_with("orders", "checks", "load") + asset_with("payments", "checks", "load") +
                                sql_conditions("checks") + command_sync("load"));
    const auto compiled = compile::compile_assets(p_.resources().string(), p_.target().string(), std::nullopt);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
  }

  // All four state paths sit under this one root, so a check that state() does not exist shows
  // that none of them was created.
  stdfs::path state() const { return p_.root() / "state"; }
  stdfs::path cache_dir() const { return state() / "cache" / "evaluate"; }
  stdfs::path db_path() const { return state() / "logs.db"; }
  stdfs::path logs_dir() const { return state() / "logs"; }
  stdfs::path suspended_dir() const { return state() / "suspended"; }

  // With no selectors and no excludes, every asset in the graph is returned, in the order the
  // tests below expect ("orders" before "payments").
  StatusResultOr<StatusResult> run(const std::vector<std::string>& selectors = {},
                                   const std::vector<std::string>& excludes = {}) const {
    return asset_status(p_.target(), selectors, excludes, cache_dir(), db_path(), logs_dir(), suspended_dir());
  }
  // On failure this records a non-fatal failure and returns an empty string, so the caller's
  // EXPECT_EQ fails as well instead of the test aborting.
  std::string run_json(const std::vector<std::string>& selectors = {}) const {
    const auto r = run(selectors);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? to_json_text(*r) : std::string();
  }

  // Every call builds the same value, including the fixed evaluation id, so a result read back can
  // be compared by equality with a fresh call.
  static evaluate::AssetEvalResult drifted(std::string asset) {
    return evaluate::AssetEvalResult::from_conditions(
        std::move(asset), {{"c1", "SQL", evaluate::ConditionStatus::drifted("condition returned false")}},
        std::string("eval-1"));
  }
  // Started and finished carry the same text, so only the started value passed in distinguishes
  // executions.
  static sync::StageResult stage(sync::Stage s, int code, std::string started) {
    return sync::StageResult{s, code, "out", "", started, started, {"echo", "x"}};
  }

  Project p_;
};

// With no cache, database or flag files, each entry has no evaluation, lastSync or suspended key
// at all.
TEST_F(AssetStatusTest, NothingRunYetGivesOnlyNamesAndCreatesNothing) {
  EXPECT_EQ(run_json(), R"({"assets":[{"asset":"orders"},{"asset":"payments"}]})");
  EXPECT_FALSE(stdfs::exists(state()));  // no logs.db, and not even its directory
}

// Only "orders" gets records, and it gets two executions, so the call must pick the newer one and
// must leave "payments" bare.
TEST_F(AssetStatusTest, AllThreeSourcesInRecordOrder) {
  const storage::LocalCache cache(cache_dir());
  ASSERT_TRUE(cache.write(drifted("orders")).has_value());
  stdfs::create_directories(state());
  {
    // The store lives only inside this block, so it is closed before run() opens the database on
    // its own.
    auto store = log::LogStore::open(db_path(), logs_dir());
    ASSERT_TRUE(store.has_value()) << store.error().display();
    // exec-old has one run stage that failed with code 1; exec-new has pre and run stages started
    // a day later. exec-new is therefore the latest, and its two rows are expected in stage order.
    ASSERT_TRUE(store->write_sync_log(sync::SyncExecutionResult::from_stages(
        "exec-old", "orders", {stage(sync::Stage::Run, 1, "2024-01-05T10:00:00+00:00")})));
    ASSERT_TRUE(store->write_sync_log(sync::SyncExecutionResult::from_stages(
        "exec-new", "orders",
        {stage(sync::Stage::Pre, 0, "2024-01-06T10:00:00+00:00"), stage(sync::Stage::Run, 0, "2024-01-06T10:00:01+00:00")})));
  }
  const storage::LocalSuspendedStore flags(suspended_dir());
  // The last field is left empty, and the expected JSON below has no key for it.
  const serve::SuspendedInfo info{"orders", "too many failures", "2024-01-06T11:00:00+00:00", std::nullopt};
  ASSERT_TRUE(flags.write(info).has_value());

  const auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->assets.size(), 2u);
  const AssetStatus& orders = r->assets[0];
  EXPECT_EQ(orders.evaluation, drifted("orders"));
  ASSERT_TRUE(orders.last_sync.has_value());
  ASSERT_EQ(orders.last_sync->size(), 2u);  // only the latest execution
  EXPECT_EQ((*orders.last_sync)[0].execution_id, "exec-new");
  EXPECT_EQ((*orders.last_sync)[0].stage, "pre");
  EXPECT_EQ((*orders.last_sync)[1].stage, "run");
  EXPECT_EQ(orders.suspended, info);
  // The asset that never synced has no lastSync even though the database exists.
  EXPECT_EQ(r->assets[1], (AssetStatus{"payments", std::nullopt, std::nullopt, std::nullopt}));

  // The records keep the key orders of their own writers; nothing is sorted.
  const std::string rows = dump_json(to_json_value(*orders.last_sync), JsonLayout::Compact);
  // The expected text is assembled from each record's own serialisation: the evaluation's compact
  // JSON, the lastSync rows dumped compactly, and the flag with its snake_case keys.
  EXPECT_EQ(to_json_text(*r), R"({"assets":[{"asset":"orders","evaluation":)" + evaluate::to_compact_json(drifted("orders")) +
                                  R"(,"lastSync":)" + rows + R"(,"suspended":)" +
                                  R"({"asset_name":"orders","reason":"too many failures",)"
                                  R"("suspended_at":"2024-01-06T11:00:00+00:00"}},{"asset":"payments"}]})");
  // This pins the row's key order (executionId, stage, assetName, syncType), which is not
  // alphabetical.
  EXPECT_THAT(rows, StartsWith(R"([{"executionId":"exec-new","stage":"pre","assetName":"orders","syncType":"sync",)"));
  EXPECT_THAT(to_json_text(*r), HasSubstr(R"("evaluation":{"assetName":"orders","ready":false,"conditions":)"));
}

// An empty file at the database path does not cause a failure: the call returns names only, and
// sync_logs can be queried afterwards.
TEST_F(AssetStatusTest, OpeningAnEmptyDatabaseFileCreatesItsTables) {
  stdfs::create_directories(state());
  compile::testing::Project::write(db_path(), "");
  EXPECT_EQ(run_json(), R"({"assets":[{"asset":"orders"},{"asset":"payments"}]})");
  auto store = log::LogStore::open(db_path(), logs_dir());
  ASSERT_TRUE(store.has_value());
  // Zero rows are expected: the file held nothing before, and the status call wrote nothing.
  EXPECT_EQ(store->count_rows("SELECT COUNT(*) FROM sync_logs WHERE rowid > ?1", 0), 0);
}

// ---- The state directory stays as it was ------------------------------------

// How the log database came to be before a status call opens it.
enum class LogDbState {
  Closed,           // written by a store, closed
  RollbackJournal,  // written in the rollback-journal mode of earlier databases, closed
  Empty,            // an empty file
  OpenElsewhere,    // written by a store that stays open (a running serve), its log files present
};

// Pairs the name used as the generated test's suffix with the database state to prepare.
struct LeftBehindCase {
  std::string_view name;
  LogDbState state;
};

class AssetStatusLeavesNothing : public AssetStatusTest, public ::testing::WithParamInterface<LeftBehindCase> {
 protected:
  // Every entry under the state directory, hidden ones too.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    // Paths are made relative to the state directory and sorted, so two listings compare equal
    // whatever order the iterator yields.
    for (const auto& entry : stdfs::recursive_directory_iterator(state()))
      out.push_back(stdfs::relative(entry.path(), state()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Reading opens the database in write-ahead-log mode, which makes the files
// "logs.db-wal" and "logs.db-shm" beside it; the last connection to close
// removes them again.
TEST_P(AssetStatusLeavesNothing, StateDirectoryListingIsUnchanged) {
  stdfs::create_directories(state());
  // The writer is held in an optional so the OpenElsewhere case can keep it open across run(),
  // while the other cases reset it first.
  std::optional<log::LogStore> writer;
  if (GetParam().state == LogDbState::Empty) {
    compile::testing::Project::write(db_path(), "");
  } else {
    auto opened = log::LogStore::open(db_path(), logs_dir());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    writer.emplace(std::move(*opened));
    ASSERT_TRUE(writer->write_sync_log(sync::SyncExecutionResult::from_stages(
        "exec-1", "orders", {stage(sync::Stage::Run, 0, "2024-01-05T10:00:00+00:00")})));
    // After switching to DELETE journal mode and closing, the database has no -wal or -shm files,
    // so the read below must not leave its own behind.
    if (GetParam().state == LogDbState::RollbackJournal)
      ASSERT_EQ(sqlite3_exec(writer->handle(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Closing the writer makes it the last connection to close, which removes logs.db-wal; the
    // count check below confirms this.
    if (GetParam().state != LogDbState::OpenElsewhere) writer.reset();
  }
  const auto before = listing();
  ASSERT_THAT(before, ::testing::Contains("logs.db"));
  // Only a writer that is still open keeps logs.db-wal present, which pins the starting state each
  // case claims.
  EXPECT_EQ(std::count(before.begin(), before.end(), "logs.db-wal"),
            GetParam().state == LogDbState::OpenElsewhere ? 1 : 0);

  const auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Equal listings mean the read added no file and removed none, not even the open writer's -wal
  // and -shm.
  EXPECT_EQ(listing(), before);
  // The empty file holds no rows, so lastSync is absent there; every other case wrote exec-1 for
  // "orders".
  EXPECT_EQ(r->assets[0].last_sync.has_value(), GetParam().state != LogDbState::Empty);  // the database was read
}

// The lambda gives each instance its case name as the suffix, for example
// StateDirectoryListingIsUnchanged/Closed.
INSTANTIATE_TEST_SUITE_P(AssetStatusLeavesNothing, AssetStatusLeavesNothing,
                         ::testing::Values(LeftBehindCase{"Closed", LogDbState::Closed},
                                           LeftBehindCase{"RollbackJournal", LogDbState::RollbackJournal},
                                           LeftBehindCase{"Empty", LogDbState::Empty},
                                           LeftBehindCase{"OpenElsewhere", LogDbState::OpenElsewhere}),
                         [](const auto& info) { return std::string(info.param.name); });

// Selecting "payments" and excluding "orders" both leave only "payments".
TEST_F(AssetStatusTest, SelectorsPickNamesFromTheGraph) {
  EXPECT_EQ(run_json({"payments"}), R"({"assets":[{"asset":"payments"}]})");
  const auto r = run({}, {"orders"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_json_text(*r), R"({"assets":[{"asset":"payments"}]})");
}

TEST_F(AssetStatusTest, EmptyAssetsDirectoryGivesAnEmptyList) {
  // Only the per-asset files are removed and graph.json stays, so the call succeeds with an empty
  // list instead of failing.
  for (const auto& entry : stdfs::directory_iterator(p_.target() / "assets")) stdfs::remove(entry.path());
  EXPECT_EQ(run_json(), R"({"assets":[]})");
}

// ---- Failures: each ends the whole call with the failing component's text ----

struct CorruptCacheCase {
  std::string_view name;
  std::string_view content;
  std::string_view expected_in_message;
};

class AssetStatusCorruptCache : public AssetStatusTest, public ::testing::WithParamInterface<CorruptCacheCase> {};

// Only payments.json is corrupt, since "orders" has no cache file. One unreadable record ends the
// whole call instead of that asset being skipped.
TEST_P(AssetStatusCorruptCache, FailsWithTheReaderText) {
  compile::testing::Project::write(cache_dir() / "payments.json", GetParam().content);
  const auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StatusError::Kind::Storage);
  EXPECT_THAT(r.error().display(), StartsWith("failed to serialize/deserialize: "));
  EXPECT_THAT(r.error().display(), HasSubstr(GetParam().expected_in_message));
}

// Each case damages a different level of the record: the top value, a condition, a status reason,
// a required field, or the JSON syntax. The expected fragment is part of the reader's own message.
INSTANTIATE_TEST_SUITE_P(
    AssetStatusCorruptCache, AssetStatusCorruptCache,
    ::testing::Values(
        CorruptCacheCase{"NotAnObject", "[1]", "struct AssetEvalResult"},
        CorruptCacheCase{"ConditionNotAnObject", R"({"assetName":"payments","ready":true,"conditions":[1]})",
                         "struct ConditionResult"},
        CorruptCacheCase{"ReasonNotText",
                         R"({"assetName":"payments","ready":false,"conditions":[{"conditionName":"c",)"
                         R"("conditionType":"SQL","status":{"state":"drifted","reason":[]}}]})",
                         "invalid type: sequence, expected a string at line 1 column "},
        CorruptCacheCase{"MissingField", R"({"assetName":"payments","conditions":[]})", "missing field `ready`"},
        CorruptCacheCase{"NotJson", "{", "line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AssetStatusTest, CorruptSuspendedFlagFails) {
  compile::testing::Project::write(suspended_dir() / "orders.json", R"({"asset_name":"orders"})");
  const auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StatusError::Kind::Storage);
  EXPECT_EQ(r.error().display(), "failed to serialize/deserialize: missing field `reason` at line 1 column 1");
}

TEST_F(AssetStatusTest, UnopenableLogDatabaseFails) {
  // 4096 bytes of 'x' are not a database file, so unlike the empty file above, opening fails as a
  // Log error.
  compile::testing::Project::write(db_path(), std::string(4096, 'x'));  // not a database
  const auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StatusError::Kind::Log);
  EXPECT_THAT(r.error().display(), StartsWith("sqlite error: "));
}

TEST_F(AssetStatusTest, CompileFailuresCarryTheCompileText) {
  // The displayed text nests the resolver's message inside the compile error's wording, and it is
  // kept exactly as shown.
  const auto unknown = run({"ghost"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), StatusError::Kind::Compile);
  EXPECT_EQ(unknown.error().display(), "unresolved reference: asset 'asset 'ghost' not found in graph' not found");

  // Without graph.json the call fails while reading the target, before any state path is touched,
  // so the state directory is still absent.
  stdfs::remove(p_.target() / "graph.json");
  const auto no_graph = run();
  ASSERT_FALSE(no_graph.has_value());
  EXPECT_EQ(no_graph.error().kind(), StatusError::Kind::Compile);
  EXPECT_THAT(no_graph.error().display(), StartsWith("failed to read assets directory: "));
  EXPECT_FALSE(stdfs::exists(state()));
}

// ---- One asset ----------------------------------------------------------------

TEST_F(AssetStatusTest, CollectWithoutLogStoreLeavesLastSyncOut) {
  const storage::LocalCache cache(cache_dir());
  ASSERT_TRUE(cache.write(drifted("orders")).has_value());
  const storage::LocalSuspendedStore flags(suspended_dir());
  // Passing nullptr for the log store yields no lastSync. The evaluation still comes from the
  // cache, and with no flag file, suspended stays empty.
  const auto one = collect_asset_status("orders", cache, nullptr, flags);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_EQ(*one, (AssetStatus{"orders", drifted("orders"), std::nullopt, std::nullopt}));
}

// Each factory keeps the wrapped error's display text unchanged and records the failing component
// in kind().
TEST(StatusErrorDisplay, ShowsTheWrappedTextUnchanged) {
  EXPECT_EQ(StatusError::compile(compile::CompileError::cycle("a")).display(),
            "dependency cycle detected involving 'a'");
  EXPECT_EQ(StatusError::storage(storage::StorageError::json_text("bad")).display(),
            "failed to serialize/deserialize: bad");
  EXPECT_EQ(StatusError::log(log::LogError::sqlite("locked")).display(), "sqlite error: locked");
  EXPECT_EQ(StatusError::log(log::LogError::sqlite("x")).kind(), StatusError::Kind::Log);
}

}  // namespace
}  // namespace vesk::runtime::status
