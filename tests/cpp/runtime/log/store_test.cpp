/*
 * Tests LogStore, which opens a SQLite log database and records sync stages, lock waits,
 * evaluation results and sync-to-evaluation links as rows, while stage output goes to files under
 * a separate logs directory. Each test opens a fresh store in SetUp and reads tables back through
 * the rows helper, which returns every column as text. The tests pin the schema and indexes, WAL
 * mode with synchronous NORMAL, and that a failing write leaves none of its rows. They also check
 * that kept statements are reset between calls and that the page cache stays bounded. Read-only
 * files, odd path names, bad timestamps, bad asset names and duplicate keys are checked for the
 * errors they give.
 */
#include "runtime/log/store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "support/record.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::log {
namespace {

using evaluate::AssetEvalResult;
using evaluate::ConditionResult;
using evaluate::ConditionStatus;
using sync::Stage;
using sync::StageResult;
using sync::SyncExecutionResult;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;

using Row = std::vector<std::string>;

// Every row of a query, NULL written as "NULL".
std::vector<Row> rows(sqlite3* db, const std::string& sql) {
  std::vector<Row> out;
  sqlite3_stmt* stmt = nullptr;
  // EXPECT rather than ASSERT, since the function returns a value. After a failed prepare, stmt
  // stays null, sqlite3_step returns SQLITE_MISUSE rather than SQLITE_ROW, and the result is
  // empty.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // sqlite3_column_text yields null for SQL NULL, which becomes the text "NULL". Integers come
      // back as decimal text, so exit code 3 reads "3".
      const auto* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Start and finish get the same text, so started_at drives both the file name and both time
// columns. The args are fixed and no test checks them.
StageResult stage(Stage which, int exit_code, std::string started_at, std::string out = "", std::string err = "") {
  StageResult s;
  s.stage = which;
  s.exit_code = exit_code;
  s.stdout_text = std::move(out);
  s.stderr_text = std::move(err);
  s.started_at = started_at;
  s.finished_at = started_at;
  s.args = {"echo", "x"};
  return s;
}

// Each test gets its own TestDir holding logs.db and a logs directory, which open does not create.
// store_ is optional so a test can reset it to close the connection and then reopen.
class LogDbStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LogStore::open(db_path_, logs_);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_.emplace(std::move(*opened));
  }
  sqlite3* db() { return store_->handle(); }
  // Rows come in insertion order by rowid. The table name is pasted into the SQL, so only fixed
  // names are passed.
  std::vector<Row> all(const std::string& table) { return rows(db(), "SELECT * FROM " + table + " ORDER BY rowid"); }

  // Declared before the two paths built from it, so it is constructed first.
  TestDir root_{"logdb"};
  std::filesystem::path db_path_ = root_ / "logs.db";
  std::filesystem::path logs_ = root_ / "logs";
  std::optional<LogStore> store_;
};

// Closing and reopening keeps the row and adds nothing. The sqlite_master listing pins exactly
// three tables and one named index, leaving out the automatic primary-key indexes.
TEST_F(LogDbStore, OpeningAgainKeepsTablesAndRows) {
  ASSERT_TRUE(store_->write_sync_lock_log("e1", "orders", 1, "waiting", "2024-01-05T10:00:00+00:00").has_value());
  store_.reset();
  auto again = LogStore::open(db_path_, logs_);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(rows(again->handle(), "SELECT count(*) FROM sync_logs"), (std::vector<Row>{{"1"}}));
  EXPECT_EQ(rows(again->handle(), "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
            (std::vector<Row>{{"table", "evaluate_logs"}, {"table", "sync_evaluations"}, {"table", "sync_logs"},
                              {"index", "sync_logs_asset_started"}}));
  EXPECT_FALSE(std::filesystem::exists(logs_));  // the stage-log directory is not created by open
}

// Commits go to the write-ahead log without waiting for the disk; the mode
// is kept in the file, so every later connection uses it too.
TEST_F(LogDbStore, OpensInWriteAheadLogModeWithoutFullSync) {
  EXPECT_EQ(rows(db(), "PRAGMA journal_mode"), (std::vector<Row>{{"wal"}}));
  EXPECT_EQ(rows(db(), "PRAGMA synchronous"), (std::vector<Row>{{"1"}}));  // NORMAL
  ASSERT_TRUE(store_->write_sync_lock_log("e1", "orders", 1, "waiting", "2024-01-05T10:00:00+00:00").has_value());
  // After the first commit the -wal file sits beside logs.db.
  EXPECT_TRUE(std::filesystem::exists(root_ / "logs.db-wal"));
  store_.reset();  // the last connection folds the log back and removes its files
  // Once the store closes, only logs.db is left in the directory, with no -wal or -shm file.
  EXPECT_EQ(vesk::testing::entry_count(root_.path()), 1u);
  sqlite3* plain = nullptr;
  // A fresh read-only connection still reports wal and sees the row written before the close.
  ASSERT_EQ(sqlite3_open_v2(db_path_.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(rows(plain, "PRAGMA journal_mode"), (std::vector<Row>{{"wal"}}));
  EXPECT_EQ(rows(plain, "SELECT execution_id FROM sync_logs"), (std::vector<Row>{{"e1"}}));
  sqlite3_close(plain);
}

// A database that may not be written here keeps its rollback journal and is
// read as before; a write fails with SQLite's text and leaves no file behind.
struct ReadOnlyCase {
  std::string_view name;
  bool file_read_only;
  bool dir_read_only;
};

// Reuses the fixture's SetUp, so a writable store exists first and is closed before the
// permissions change.
class LogDbReadOnly : public LogDbStore, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(LogDbReadOnly, ReadsAndRefusesWrites) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every file";
  ASSERT_TRUE(store_->write_sync_lock_log("e1", "orders", 1, "waiting", "2024-01-05T10:00:00+00:00").has_value());
  // Switches to a rollback journal before closing, so a later read needs no -wal or -shm file
  // beside the database.
  ASSERT_EQ(sqlite3_exec(db(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  store_.reset();
  namespace stdfs = std::filesystem;
  // owner_read alone makes the file unwritable. The directory case keeps owner_exec so the file
  // can still be reached by its path.
  if (GetParam().file_read_only) stdfs::permissions(db_path_, stdfs::perms::owner_read);
  if (GetParam().dir_read_only) stdfs::permissions(root_.path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);

  auto store = LogStore::open(db_path_, logs_);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  const auto latest = store->latest_sync_log("orders");
  ASSERT_TRUE(latest.has_value()) << latest.error().display();
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].execution_id, "e1");
  const auto write = store->write_sync_lock_log("e2", "orders", 1, "waiting", "2024-01-05T10:00:01+00:00");
  ASSERT_FALSE(write.has_value());
  // The text is SQLite's own message behind a 'sqlite error: ' prefix.
  EXPECT_EQ(write.error().display(), "sqlite error: attempt to write a readonly database");
  // Open leaves this database in delete mode instead of switching it to WAL.
  EXPECT_EQ(rows(store->handle(), "PRAGMA journal_mode"), (std::vector<Row>{{"delete"}}));
  // The refused write left no journal or other file in the directory.
  EXPECT_EQ(vesk::testing::entry_count(root_.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, LogDbReadOnly,
                         ::testing::Values(ReadOnlyCase{"File", true, false}, ReadOnlyCase{"Directory", false, true},
                                           ReadOnlyCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogDbStore, OpenNeedsTheDirectoryAndRefusesNul) {
  // Open does not create a missing parent directory; the failure is SQLite's own.
  const auto missing = LogStore::open(root_ / "absent" / "logs.db", logs_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "sqlite error: unable to open database file");
  // The 8-byte path is 'logs', a NUL, then '.db'. It is refused with a Sqlite-kind error.
  const auto nul = LogStore::open(std::string("logs\0.db", 8), logs_);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, LogError::Kind::Sqlite);
}

// Paths are file names, never URIs, ":memory:" or the temporary database.
TEST_F(LogDbStore, PathsAreAlwaysFiles) {
  const auto cwd = std::filesystem::current_path();
  // Relative names resolve inside the test directory, so each special-looking name must appear
  // there as a regular file.
  std::filesystem::current_path(root_.path());
  for (const std::string name : {"file:x.db?mode=memory", ":memory:", "file::memory:"}) {
    {
      auto store = LogStore::open(name, logs_);
      ASSERT_TRUE(store.has_value()) << name << ": " << store.error().display();
      ASSERT_TRUE(store->write_sync_lock_log("e", "a", 1, "waiting", "2024-01-05T10:00:00+00:00").has_value());
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / name)) << name;
    // Reopening the same name sees the written row, which an in-memory database could not give.
    auto reopened = LogStore::open(name, logs_);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(rows(reopened->handle(), "SELECT count(*) FROM sync_logs"), (std::vector<Row>{{"1"}})) << name;
  }
  std::filesystem::current_path(cwd);
}

TEST_F(LogDbStore, SyncLogWritesStageFilesAndOneRowPerStage) {
  // Two stages of one execution: pre at a whole second, and run at 250 ms with exit code 3 and
  // text on stderr.
  const auto result = SyncExecutionResult::from_stages(
      "exec-1", "orders",
      {stage(Stage::Pre, 0, "2024-05-01T09:30:00+00:00", "prepared\n"),
       stage(Stage::Run, 3, "2024-05-01T09:30:00.250+00:00", "", "failed\n")});
  const auto paths = store_->write_sync_log(result);
  ASSERT_TRUE(paths.has_value()) << paths.error().display();
  ASSERT_EQ(paths->size(), 2u);
  const auto day = logs_ / "orders" / "2024" / "05" / "01";
  // The pre names have no fraction because the pre start text has none.
  EXPECT_EQ((*paths)[0], (SyncLogFilePaths{day / "2024-05-01T09-30-00+00-00_pre.stdout",
                                           day / "2024-05-01T09-30-00+00-00_pre.stderr"}));
  EXPECT_EQ(read_bytes((*paths)[0].stdout_path), "prepared\n");
  EXPECT_EQ(read_bytes((*paths)[1].stderr_path), "failed\n");
  // Columns in order: execution id, stage, asset, sync type ('sync' for stage rows), start,
  // finish, exit code, stdout path, stderr path, and the day part of the start.
  EXPECT_EQ(all("sync_logs"),
            (std::vector<Row>{{"exec-1", "pre", "orders", "sync", "2024-05-01T09:30:00+00:00",
                               "2024-05-01T09:30:00+00:00", "0", (*paths)[0].stdout_path.string(),
                               (*paths)[0].stderr_path.string(), "2024-05-01"},
                              {"exec-1", "run", "orders", "sync", "2024-05-01T09:30:00.250+00:00",
                               "2024-05-01T09:30:00.250+00:00", "3", (*paths)[1].stdout_path.string(),
                               (*paths)[1].stderr_path.string(), "2024-05-01"}}));
}

TEST_F(LogDbStore, SyncWithoutStagesWritesNothing) {
  // An execution with no stages gives an empty path list and no row, not an error.
  const auto paths = store_->write_sync_log(SyncExecutionResult::from_stages("exec-0", "orders", {}));
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->empty());
  EXPECT_TRUE(all("sync_logs").empty());
}

class LogDbStoreAssetNames : public LogDbStore, public ::testing::WithParamInterface<std::string> {};

TEST_P(LogDbStoreAssetNames, RefusedBeforeAnythingIsWritten) {
  // The asset name is checked before any file or row is written, so logs_ is never created.
  const auto r = store_->write_sync_log(
      SyncExecutionResult::from_stages("exec-1", GetParam(), {stage(Stage::Run, 0, "2024-05-01T09:30:00+00:00")}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LogError::invalid_asset_name(GetParam()));
  EXPECT_TRUE(all("sync_logs").empty());
  EXPECT_FALSE(std::filesystem::exists(logs_));
}

// Also refuses names that only contain '..' inside them ('x..y', '..hidden') and one with an
// embedded NUL.
INSTANTIATE_TEST_SUITE_P(LogDbStoreAssetNames, LogDbStoreAssetNames,
                         ::testing::Values("", ".", "..", "a/b", "a\\b", "x..y", "..hidden", std::string("a\0b", 3)));

TEST_F(LogDbStore, FailedStageLeavesNoRowOfTheExecutionButKeepsEarlierFiles) {
  // The run stage's month '5' has no leading zero, so its timestamp is refused after the pre files
  // already exist. The execution's rows roll back together, but the files stay.
  const auto result = SyncExecutionResult::from_stages(
      "exec-1", "orders",
      {stage(Stage::Pre, 0, "2024-05-01T09:30:00+00:00", "kept"), stage(Stage::Run, 0, "2024-5-01T09:30:01")});
  const auto r = store_->write_sync_log(result);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid timestamp format: 2024-5-01T09:30:01");
  EXPECT_TRUE(all("sync_logs").empty());
  EXPECT_EQ(read_bytes(logs_ / "orders/2024/05/01/2024-05-01T09-30-00+00-00_pre.stdout"), "kept");
  // The failed transaction is gone: the store takes the next write.
  EXPECT_TRUE(store_->write_sync_lock_log("e2", "orders", 1, "waiting", "2024-05-01T09:31:00+00:00").has_value());
}

TEST_F(LogDbStore, StartTimeThatWouldLeaveTheAssetDirectoryIsRefused) {
  // The text has a valid date before the T and '/' and '..' after it. It is refused as
  // InvalidTimestamp before logs_ exists.
  const auto r = store_->write_sync_log(SyncExecutionResult::from_stages(
      "exec-1", "orders", {stage(Stage::Run, 0, "2024-05-01T/../../../../escape")}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LogError::Kind::InvalidTimestamp);
  EXPECT_FALSE(std::filesystem::exists(logs_));
  EXPECT_TRUE(all("sync_logs").empty());
}

TEST_F(LogDbStore, SecondLoggingOfAnExecutionFailsOnThePrimaryKey) {
  // The UNIQUE constraint covers execution_id and stage together, so logging the same execution
  // twice fails and the first row stays alone.
  const auto result =
      SyncExecutionResult::from_stages("exec-1", "orders", {stage(Stage::Run, 0, "2024-05-01T09:30:00+00:00")});
  ASSERT_TRUE(store_->write_sync_log(result).has_value());
  const auto again = store_->write_sync_log(result);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "sqlite error: UNIQUE constraint failed: sync_logs.execution_id, sync_logs.stage");
  EXPECT_EQ(all("sync_logs").size(), 1u);
}

TEST_F(LogDbStore, EvaluationLogHasOneRowPerCondition) {
  // One row per condition, in the order checked below: id, condition name, asset, condition kind,
  // start, finish, status, detail (empty for Ready), and the start's day.
  const auto result = AssetEvalResult::from_conditions(
      "orders", {ConditionResult{"fresh", "Freshness", ConditionStatus::ready()},
                 ConditionResult{"rows", "SQL", ConditionStatus::drifted("0 rows, expected > 0")}});
  ASSERT_TRUE(store_->write_evaluate_log("ev-1", result, "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:02+00:00")
                  .has_value());
  EXPECT_EQ(all("evaluate_logs"),
            (std::vector<Row>{{"ev-1", "fresh", "orders", "Freshness", "2024-01-05T10:00:00+00:00",
                               "2024-01-05T10:00:02+00:00", "Ready", "", "2024-01-05"},
                              {"ev-1", "rows", "orders", "SQL", "2024-01-05T10:00:00+00:00",
                               "2024-01-05T10:00:02+00:00", "Drifted", "0 rows, expected > 0", "2024-01-05"}}));
}

TEST_F(LogDbStore, EvaluationLogFailuresLeaveNoRowOfTheCall) {
  const auto empty = AssetEvalResult::from_conditions("orders", {});
  // The finish text is not parsed, so 'x' passes here and again further down. A start text that is
  // not RFC 3339 fails even when there are no conditions.
  EXPECT_TRUE(store_->write_evaluate_log("ev-0", empty, "2024-01-05T10:00:00+00:00", "x").has_value());
  const auto result = AssetEvalResult::from_conditions(
      "orders", {ConditionResult{"c", "SQL", ConditionStatus::ready()}, ConditionResult{"c", "SQL", ConditionStatus::ready()}});
  const auto dup = store_->write_evaluate_log("ev-1", result, "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:00+00:00");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, LogError::Kind::Sqlite);
  const auto bad_time = store_->write_evaluate_log("ev-2", empty, "10:00", "10:01");
  EXPECT_EQ(bad_time.error(), LogError::invalid_timestamp("10:00"));
  // Neither the empty call nor the failed ones leave a row.
  EXPECT_TRUE(all("evaluate_logs").empty());
}

// Many evaluations in one transaction: a write that fails (a duplicate
// condition, a time that is no RFC 3339) leaves none of its rows and fails
// alone; the others are kept.
TEST_F(LogDbStore, BatchedEvaluationLogsFailOneByOne) {
  const auto good = AssetEvalResult::from_conditions("orders", {ConditionResult{"c", "SQL", ConditionStatus::ready()}});
  const auto dup = AssetEvalResult::from_conditions(
      "users", {ConditionResult{"d", "SQL", ConditionStatus::ready()}, ConditionResult{"d", "SQL", ConditionStatus::ready()}});
  const auto other = AssetEvalResult::from_conditions("items", {ConditionResult{"e", "Command", ConditionStatus::drifted("x")}});
  // ev-3 and ev-4 share one result. Only ev-3's start text is bad, so ev-4 is still written.
  const std::vector<EvaluateLogWrite> writes = {
      {"ev-1", &good, "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:01+00:00"},
      {"ev-2", &dup, "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:01+00:00"},
      {"ev-3", &other, "10:00", "10:01"},
      {"ev-4", &other, "2024-01-06T10:00:00+00:00", "2024-01-06T10:00:01+00:00"}};
  const auto outcomes = store_->write_evaluate_logs(writes);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0].has_value());
  ASSERT_FALSE(outcomes[1].has_value());
  EXPECT_EQ(outcomes[1].error().kind, LogError::Kind::Sqlite);
  ASSERT_FALSE(outcomes[2].has_value());
  EXPECT_EQ(outcomes[2].error(), LogError::invalid_timestamp("10:00"));
  EXPECT_TRUE(outcomes[3].has_value());
  // Only ev-1 and ev-4 remain: ev-2's first 'd' row was undone with its duplicate.
  EXPECT_EQ(rows(store_->handle(), "SELECT evaluation_id, condition_name FROM evaluate_logs ORDER BY rowid"),
            (std::vector<Row>{{"ev-1", "c"}, {"ev-4", "e"}}));
}

// The connection's page cache stays within its bound as the log grows past
// it: 20,000 rows over two tables' worth of pages leave at most 1 MiB of
// cached pages, where SQLite's default would hold about 2 MB.
TEST_F(LogDbStore, ThePageCacheStaysBoundedAsTheLogGrows) {
  // 500 results, each with one condition and a 40-byte detail, reused in every round.
  std::vector<AssetEvalResult> results;
  for (int i = 0; i < 500; ++i)
    results.push_back(AssetEvalResult::from_conditions(
        fmt::format("asset_{:05}", i), {ConditionResult{"fresh", "Command", ConditionStatus::drifted(std::string(40, 'x'))}}));
  // 40 rounds of 500 distinct ids give 20,000 rows.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 500; ++i) ids.push_back(fmt::format("ev-{}-{}", round, i));
    std::vector<EvaluateLogWrite> writes;
    for (int i = 0; i < 500; ++i)
      writes.push_back({ids[i], &results[i], "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:01+00:00"});
    for (const auto& outcome : store_->write_evaluate_logs(writes)) ASSERT_TRUE(outcome.has_value());
  }
  int used = 0, highest = 0;
  // CACHE_USED gives the bytes of page cache held by this connection; the highest value is not
  // read.
  ASSERT_EQ(sqlite3_db_status(store_->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
  sqlite3_int64 pages = 0, page_size = 0;
  {
    const auto count = rows(store_->handle(), "PRAGMA page_count");
    const auto size = rows(store_->handle(), "PRAGMA page_size");
    pages = std::stoll(count.at(0).at(0));
    page_size = std::stoll(size.at(0).at(0));
  }
  // 3 << 20 is 3 MiB. The file must outgrow the default cache so the bound is really exercised.
  EXPECT_GT(pages * page_size, 3 << 20) << "the log outgrows the default cache";
  // The limit is 1 MiB plus 64 KiB, that is 1,048,576 + 65,536 = 1,114,112 bytes.
  EXPECT_LE(used, (1 << 20) + (64 << 10)) << "bytes of cached pages";
}

TEST_F(LogDbStore, LockWaitRowHasNoExitCodeNorFiles) {
  // A lock wait takes stage 'lock_retry_<attempt>' and puts its status text in sync_type. Exit
  // code and both paths are NULL, and the finish equals the start.
  ASSERT_TRUE(store_->write_sync_lock_log("exec-9", "orders", 3, "skipped", "2024-01-05T10:00:00+00:00").has_value());
  EXPECT_EQ(all("sync_logs"), (std::vector<Row>{{"exec-9", "lock_retry_3", "orders", "skipped",
                                                 "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:00+00:00", "NULL",
                                                 "NULL", "NULL", "2024-01-05"}}));
  // The lock wait's timestamp is checked too.
  EXPECT_EQ(store_->write_sync_lock_log("exec-9", "orders", 4, "skipped", "bad").error(),
            LogError::invalid_timestamp("bad"));
}

TEST_F(LogDbStore, LatestSyncLogTakesTheExecutionOfTheLatestStartingRow) {
  // Before any row exists the result is an empty list, not an error.
  EXPECT_EQ(store_->latest_sync_log("orders"), std::vector<SyncLogEntry>{});
  ASSERT_TRUE(store_->write_sync_log(SyncExecutionResult::from_stages(
      "old", "orders", {stage(Stage::Pre, 0, "2024-01-05T10:00:00+00:00"), stage(Stage::Run, 0, "2024-01-05T10:00:05+00:00")})));
  ASSERT_TRUE(store_->write_sync_log(SyncExecutionResult::from_stages(
      "new", "orders", {stage(Stage::Run, 1, "2024-01-06T10:00:00+00:00", "", "e")})));
  ASSERT_TRUE(store_->write_sync_log(SyncExecutionResult::from_stages(
      "other", "customers", {stage(Stage::Run, 0, "2024-02-01T00:00:00+00:00")})));
  // A lock wait of the new execution, written before its run, counts like a stage.
  ASSERT_TRUE(store_->write_sync_lock_log("new", "orders", 1, "waiting", "2024-01-06T09:59:00+00:00"));

  const auto latest = store_->latest_sync_log("orders");
  ASSERT_TRUE(latest.has_value()) << latest.error().display();
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].stage, "lock_retry_1");
  EXPECT_EQ((*latest)[1].stage, "run");
  EXPECT_EQ((*latest)[1].exit_code, 1);
  // Compact JSON uses camelCase keys and null for the missing exit code and paths.
  EXPECT_EQ(to_json_text((*latest)[0], JsonLayout::Compact),
            R"({"executionId":"new","stage":"lock_retry_1","assetName":"orders","syncType":"waiting",)"
            R"("startedAt":"2024-01-06T09:59:00+00:00","finishedAt":"2024-01-06T09:59:00+00:00","exitCode":null,)"
            R"("stdoutPath":null,"stderrPath":null,"date":"2024-01-06"})");
  const auto other = store_->latest_sync_log("customers");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->size(), 1u);
  // The stored path is the string form of the file under logs_.
  EXPECT_EQ((*other)[0].stdout_path, (logs_ / "customers/2024/02/01/2024-02-01T00-00-00+00-00_run.stdout").string());
}

// The read goes through the indexes: the latest row by the asset index, the
// execution's rows by the primary key, never a scan of the table.
TEST_F(LogDbStore, LatestSyncLogUsesIndexes) {
  // The unary '+' keeps SQLite from using an index for that outer term, so the outer rows must
  // come by the primary-key index.
  const auto plan = rows(db(),
                         "EXPLAIN QUERY PLAN SELECT execution_id, stage, asset_name, sync_type, started_at, "
                         "finished_at, exit_code, stdout_path, stderr_path, date FROM sync_logs "
                         "WHERE execution_id = (SELECT execution_id FROM sync_logs WHERE asset_name = 'a' "
                         "ORDER BY started_at DESC, rowid DESC LIMIT 1) AND +asset_name = 'a' "
                         "ORDER BY started_at, rowid");
  std::string text;
  // The last column of each plan row is its detail text.
  for (const auto& r : plan) text += r.back() + "\n";
  EXPECT_NE(text.find("USING INDEX sqlite_autoindex_sync_logs_1"), std::string::npos) << text;
  EXPECT_NE(text.find("USING INDEX sync_logs_asset_started"), std::string::npos) << text;
  // The trailing newline makes a plain table scan match but not a 'SCAN sync_logs USING ...' line.
  EXPECT_EQ(text.find("SCAN sync_logs\n"), std::string::npos) << text;
}

TEST_F(LogDbStore, SyncEvaluationLinkIsOneRow) {
  // The pair is unique, so writing it again fails as a Sqlite error.
  ASSERT_TRUE(store_->write_sync_evaluation("exec-1", "ev-1").has_value());
  EXPECT_EQ(all("sync_evaluations"), (std::vector<Row>{{"exec-1", "ev-1"}}));
  EXPECT_EQ(store_->write_sync_evaluation("exec-1", "ev-1").error().kind, LogError::Kind::Sqlite);
}

// The writes keep their statements prepared between calls. None may stay
// running afterwards, failed or not: a statement left running holds
// the database and no checkpoint could ever empty the write-ahead log.
TEST_F(LogDbStore, KeptStatementsHoldNothingBetweenWrites) {
  const auto good = AssetEvalResult::from_conditions("orders", {ConditionResult{"c", "SQL", ConditionStatus::ready()}});
  const auto dup = AssetEvalResult::from_conditions(
      "users", {ConditionResult{"d", "SQL", ConditionStatus::ready()}, ConditionResult{"d", "SQL", ConditionStatus::ready()}});
  // Two rounds, so statements kept from the first round, including those that failed, are used
  // again.
  for (int round = 0; round < 2; ++round) {
    const std::string n = std::to_string(round);
    const std::vector<EvaluateLogWrite> writes = {
        {"ev-a" + n, &good, "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:01+00:00"},
        {"ev-b" + n, &dup, "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:01+00:00"}};
    const auto outcomes = store_->write_evaluate_logs(writes);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].has_value());
    EXPECT_FALSE(outcomes[1].has_value());
    // A duplicate fails, and the next call with good data must then succeed on the same kept
    // statements.
    EXPECT_FALSE(store_->write_evaluate_log("ev-c" + n, dup, "2024-01-05T10:00:00+00:00", "x").has_value());
    EXPECT_TRUE(store_->write_evaluate_log("ev-d" + n, good, "2024-01-05T10:00:00+00:00", "x").has_value());
    EXPECT_TRUE(store_->write_sync_log(SyncExecutionResult::from_stages(
                                           "exec-" + n, "orders", {stage(Stage::Run, 0, "2024-05-01T09:30:00+00:00")}))
                    .has_value());
    EXPECT_TRUE(store_->write_sync_lock_log("exec-" + n, "orders", 1, "waiting", "2024-01-05T10:00:00+00:00"));
    EXPECT_TRUE(store_->write_sync_evaluation("exec-" + n, "ev-d" + n));
    EXPECT_FALSE(store_->write_sync_evaluation("exec-" + n, "ev-d" + n));
    // Walks every statement of the connection; none may be mid-step.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db(), nullptr); s != nullptr; s = sqlite3_next_stmt(db(), s))
      EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
    // Autocommit being on means no transaction was left open.
    EXPECT_TRUE(sqlite3_get_autocommit(db()));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
    // A second connection's TRUNCATE checkpoint must report busy 0, 0 log frames and 0
    // checkpointed: nothing holds a read, and the WAL was emptied.
    EXPECT_EQ(rows(other, "PRAGMA wal_checkpoint(TRUNCATE)"), (std::vector<Row>{{"0", "0", "0"}}));
    sqlite3_close(other);
  }
  // Only each round's a and d writes remain.
  EXPECT_EQ(rows(db(), "SELECT evaluation_id FROM evaluate_logs ORDER BY rowid"),
            (std::vector<Row>{{"ev-a0"}, {"ev-d0"}, {"ev-a1"}, {"ev-d1"}}));
  EXPECT_EQ(all("sync_logs").size(), 4u);
  EXPECT_EQ(all("sync_evaluations").size(), 2u);
}

// count_rows runs a single read-only query with ?1 bound to the given value and returns the
// integer from its first row.
TEST_F(LogDbStore, CountRowsBindsTheRowidAndRefusesWrites) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(store_->write_sync_lock_log("e" + std::to_string(i), "a", 1, "waiting", "2024-01-05T10:00:00+00:00"));
  // Rowids are 1 to 3, so rowid > 1 counts 2 and rowid > 3 counts 0.
  EXPECT_EQ(store_->count_rows("SELECT COUNT(*) FROM sync_logs WHERE rowid > ?1", 1), 2);
  EXPECT_EQ(store_->count_rows("SELECT COUNT(*) FROM sync_logs WHERE rowid > ?1", 3), 0);
  // A writing statement, and a second statement after ';', are both refused.
  EXPECT_EQ(store_->count_rows("DELETE FROM sync_logs WHERE rowid > ?1", 0).error().kind, LogError::Kind::Sqlite);
  EXPECT_EQ(store_->count_rows("SELECT 1; DELETE FROM sync_logs", 0).error().kind, LogError::Kind::Sqlite);
  // A query that returns no row is an error, not zero.
  EXPECT_EQ(store_->count_rows("SELECT rowid FROM sync_logs WHERE rowid > ?1", 99).error().display(),
            "sqlite error: query returned no rows");
  EXPECT_EQ(store_->count_rows("SELECT COUNT(*) FROM nope WHERE rowid > ?1", 0).error().display(),
            "sqlite error: no such table: nope");
  // The refused DELETEs removed nothing.
  EXPECT_EQ(all("sync_logs").size(), 3u);
}

}  // namespace
}  // namespace vesk::runtime::log
