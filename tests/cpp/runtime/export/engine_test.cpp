// The export of log tables against a recording connection and an in-memory
// object store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "runtime/export/engine.hpp"
#include "runtime/export/entry.hpp"
#include "runtime/export/merge.hpp"
#include "runtime/export/upload.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/storage/memory_object_store.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::export_ {
namespace {

namespace asio = boost::asio;
using kind::connection::ConnectionError;
using kind::connection::ConnResult;
using kind::connection::SqlDialect;
using vesk::testing::TestDir;

// Keeps what it was asked to load and run; fails on demand.
class RecordingConnection final : public kind::connection::Connection {
 public:
  // One entry per load_jsonl call. It records the target, a copy of the staged file's contents and
  // its permission bits, all taken at load time, before the engine can remove the file.
  struct Load {
    std::string dataset, table, content;
    // Masked with 07777, so it holds the permission and special bits but no file-type bits, and
    // compares directly against 0600.
    unsigned mode = 0;
    std::vector<kind::connection::LoadColumn> columns;
  };
  std::vector<Load> loads;
  std::vector<std::string> statements;
  bool fail_load = false;
  // When empty, no statement fails. Otherwise every execute_sql whose text contains it returns a
  // query error, after the statement has already been recorded.
  std::string fail_merge_on;  // a statement holding this text fails
  // Lets a test change the staged file between the load and the engine's cleanup, as the test that
  // replaces it with a directory does.
  std::function<void(const std::filesystem::path&)> on_load;  // runs after the file was read

  asio::awaitable<ConnResult<nlohmann::json>> query_scalar(std::string) override { co_return nlohmann::json(); }
  ConnResult<std::string> freshness_sql(std::string, std::optional<std::string>) const override { return ""; }
  SqlDialect sql_dialect() const override { return SqlDialect::DuckDb; }
  asio::awaitable<ConnResult<void>> execute_sql(std::string sql) override {
    statements.push_back(sql);
    // The statement is recorded before the failure check, so a failed merge still appears in
    // statements.
    if (!fail_merge_on.empty() && sql.find(fail_merge_on) != std::string::npos) co_return std::unexpected(ConnectionError::query("Table with name x does not exist"));
    co_return ConnResult<void>{};
  }
  asio::awaitable<ConnResult<void>> load_jsonl(std::string dataset, std::string table, std::filesystem::path path,
                                               std::vector<kind::connection::LoadColumn> columns) override {
    struct stat info {};
    ::stat(path.c_str(), &info);
    loads.push_back(
        Load{dataset, table, fs::read_file(path).value_or("<unreadable>"), info.st_mode & 07777, std::move(columns)});
    // The hook runs before the failure flag is checked, so it also runs on a refused load.
    if (on_load) on_load(path);
    if (fail_load) co_return std::unexpected(ConnectionError::query("load refused"));
    co_return ConnResult<void>{};
  }
};

// An object store whose puts can run a hook first (another writer of the log
// database, in the race test).
class HookedStore final : public storage::object_store::ObjectStoreClient {
 public:
  explicit HookedStore(std::shared_ptr<storage::testing::MemoryObjectStore> inner) : inner_(std::move(inner)) {}
  std::function<void()> before_put;
  // mutable because put is const; it counts every put call, including the one that triggers the
  // hook.
  mutable int puts = 0;
  storage::object_store::ObjectStoreResult<void> put(std::string_view path, std::string_view body) const override {
    ++puts;
    // std::exchange clears before_put before invoking it, so the hook fires on the first put only
    // and a put made from inside the hook cannot re-enter it. The const_cast is needed because put
    // is a const override.
    if (before_put) std::exchange(const_cast<HookedStore*>(this)->before_put, nullptr)();
    // Each call, hooked or not, is forwarded to the in-memory store, so uploads stay visible
    // through memory->body and paths.
    return inner_->put(path, body);
  }
  storage::object_store::ObjectStoreResult<void> create(std::string_view p, std::string_view b) const override {
    return inner_->create(p, b);
  }
  storage::object_store::ObjectStoreResult<void> replace(std::string_view p, std::string_view b,
                                                         const storage::object_store::ObjectVersion& v) const override {
    return inner_->replace(p, b, v);
  }
  storage::object_store::ObjectStoreResult<storage::object_store::StoredObject> get(std::string_view p) const override {
    return inner_->get(p);
  }
  storage::object_store::ObjectStoreResult<storage::object_store::ObjectVersion> head(std::string_view p) const override {
    return inner_->head(p);
  }
  storage::object_store::ObjectStoreResult<void> remove(std::string_view p,
                                                        const storage::object_store::ObjectVersion& v) const override {
    return inner_->remove(p, v);
  }
  storage::object_store::ObjectStoreResult<void> remove(std::string_view p) const override { return inner_->remove(p); }
  storage::object_store::ObjectStoreResult<std::vector<std::string>> list(std::string_view p) const override {
    return inner_->list(p);
  }
  storage::object_store::ObjectStoreResult<void> check_bucket(std::string_view p) const override {
    return inner_->check_bucket(p);
  }

 private:
  std::shared_ptr<storage::testing::MemoryObjectStore> inner_;
};

class ExportEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR is pointed at root_/tmp so the export directory lands at the path export_dir()
    // returns. The previous value is saved so TearDown can restore it, or unset it if there was
    // none.
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // The log database and the log file directory both live under the test directory, so each test
    // starts from empty tables.
    auto opened = log::LogStore::open(root_ / "logs.db", root_ / "logs");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_ = std::make_shared<log::LogStore>(std::move(*opened));
    auto rt = rt::call_runtime();
    ASSERT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  void exec(const std::string& sql) {
    // ASSERT_EQ inside a void helper only returns from this helper. The calling test keeps running
    // after a failed statement, but gtest still marks it failed.
    ASSERT_EQ(sqlite3_exec(store_->handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  void add_evaluations(int n) {
    for (int i = 0; i < n; ++i)
      exec(fmt::format("INSERT INTO evaluate_logs VALUES ('ev{}', 'c', 'a', 'SQL', 's', 'f', 'Ready', '', 'd')", ++seq_));
  }
  void add_sync_row(const std::string& id, const std::optional<std::string>& out, const std::optional<std::string>& err) {
    // Turns an optional path into a single-quoted SQL literal, or the bare word NULL when it is
    // empty. This lets tests store rows with a missing stdout or stderr path.
    auto lit = [](const std::optional<std::string>& p) { return p ? "'" + *p + "'" : std::string("NULL"); };
    exec(fmt::format("INSERT INTO sync_logs VALUES ('{}', 'run', 'a', 'sync', 's', 'f', 0, {}, {}, 'd')", id, lit(out),
                     lit(err)));
  }
  std::filesystem::path write_file(const std::string& name, const std::string& body) {
    // Files are written under root_/stage, which is outside the export directory, so staging
    // cleanup never touches them.
    const auto path = root_ / "stage" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << body;
    return path;
  }
  ExportContext context(std::shared_ptr<const storage::RemoteObjectStore> remote = nullptr) {
    // Watermarks go to root_/watermarks, and the connection is the recording fake. A null remote
    // means no object store, so sync_logs rows keep their local paths.
    return ExportContext{root_ / "watermarks", &connection_, dataset_, store_, std::move(remote)};
  }
  std::vector<ExportResult> run_all(std::vector<ExportTable> tables,
                                    std::shared_ptr<const storage::RemoteObjectStore> remote = nullptr) {
    // export_all and export_table are coroutines; block_on drives each one to completion on the
    // test's runtime before returning.
    return runtime_->block_on(export_all(context(std::move(remote)), std::move(tables)));
  }
  ExportResultOf<ExportResult> run_one(ExportTable table,
                                       std::shared_ptr<const storage::RemoteObjectStore> remote = nullptr) {
    return runtime_->block_on(export_table(context(std::move(remote)), table));
  }
  std::filesystem::path export_dir() const { return root_ / "tmp" / "vesk-export"; }
  // -99 is returned only when read_watermark yields no value. That keeps a failed read apart from
  // a real rowid and from the 0 seen before any export.
  std::int64_t watermark(ExportTable table) { return read_watermark(root_ / "watermarks", table).value_or(-99); }

  TestDir root_{"export"};
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<log::LogStore> store_;
  std::unique_ptr<rt::Runtime> runtime_;
  RecordingConnection connection_;
  // The backtick in the dataset name checks that the raw name reaches load_jsonl and
  // build_merge_sql without being changed.
  std::string dataset_ = "lo`gs";
  int seq_ = 0;
};

TEST_F(ExportEngine, NoNewRowsLoadsNothingAndKeepsTheEmptyFile) {
  // An ExportResult is a table name and a row count. Later tests show -1 in the count for a table
  // whose export failed.
  EXPECT_EQ(run_all({ExportTable::SyncEvaluations}), (std::vector<ExportResult>{{"sync_evaluations", 0}}));
  EXPECT_TRUE(connection_.loads.empty());
  EXPECT_TRUE(connection_.statements.empty());
  // With no rows, no watermark file is written at all.
  EXPECT_FALSE(std::filesystem::exists(root_ / "watermarks" / "sync_evaluations.json"));
  // The staged file still exists and is empty. read_file returns an empty string here, not an
  // absent value.
  EXPECT_EQ(fs::read_file(export_dir() / "sync_evaluations.jsonl"), std::string());
}

TEST_F(ExportEngine, RowsAreLoadedMergedAndTheWatermarkMoves) {
  add_evaluations(3);
  // An empty table list exports all three tables, in the order evaluate_logs, sync_logs,
  // sync_evaluations.
  const auto results = run_all({});
  EXPECT_EQ(results, (std::vector<ExportResult>{{"evaluate_logs", 3}, {"sync_logs", 0}, {"sync_evaluations", 0}}));
  ASSERT_EQ(connection_.loads.size(), 1u);
  const auto& load = connection_.loads[0];
  EXPECT_EQ(load.dataset, "lo`gs");  // as configured, not escaped
  // The staging table is derived from the state directory (root_) through staging_table_name, not
  // from the dataset.
  EXPECT_EQ(load.table, staging_table_name(root_.path(), ExportTable::EvaluateLogs).value());
  EXPECT_EQ(load.mode, 0600u);
  EXPECT_EQ(load.columns, load_columns(ExportTable::EvaluateLogs));
  std::ostringstream expected;
  // The expected file is rebuilt from the log store starting after rowid 0, which means every row.
  // It must match the loaded content byte for byte.
  ASSERT_TRUE(store_->extract_rows_jsonl("evaluate_logs", 0, expected));
  EXPECT_EQ(load.content, expected.str());
  EXPECT_EQ(std::count(load.content.begin(), load.content.end(), '\n'), 3);
  ASSERT_EQ(connection_.statements.size(), 1u);
  EXPECT_EQ(connection_.statements[0],
            build_merge_sql(SqlDialect::DuckDb, "lo`gs", ExportTable::EvaluateLogs, load.table));
  EXPECT_EQ(watermark(ExportTable::EvaluateLogs), 3);
  // After a successful merge the staged file is gone, while the directory remains with mode 0700.
  EXPECT_FALSE(std::filesystem::exists(export_dir() / "evaluate_logs.jsonl"));
  struct stat info {};
  ASSERT_EQ(::stat(export_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Only the rows after the watermark go next time.
  add_evaluations(2);
  // The watermark is 3 after the first run, so only rowids 4 and 5 go out and it advances to 5.
  EXPECT_EQ(run_all({ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  EXPECT_EQ(std::count(connection_.loads[1].content.begin(), connection_.loads[1].content.end(), '\n'), 2);
  EXPECT_EQ(watermark(ExportTable::EvaluateLogs), 5);
}

TEST_F(ExportEngine, AFailedMergeKeepsWatermarkAndFileAndTheNextTableGoes) {
  add_evaluations(2);
  // A sync_evaluations row is inserted so the later run_all has a table that succeeds while
  // evaluate_logs fails.
  exec("INSERT INTO sync_evaluations VALUES ('x1', 'ev1')");
  // With the watermark at 1, only ev2 (rowid 2) is exported, which is why the failed load below
  // holds a single line.
  ASSERT_TRUE(write_watermark(root_ / "watermarks", ExportTable::EvaluateLogs, 1));
  // The quotes match the table name as it appears quoted in the evaluate_logs merge. The
  // sync_evaluations merge must not contain this text for its result of 1 to hold.
  connection_.fail_merge_on = "\"evaluate_logs\"";
  const auto failed = run_one(ExportTable::EvaluateLogs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "connection error: query failed: Table with name x does not exist")
      << failed.error().display();
  // A failed merge leaves the watermark at 1 and keeps the staged file, so the same rows can be
  // sent again.
  EXPECT_EQ(watermark(ExportTable::EvaluateLogs), 1);
  EXPECT_EQ(std::count(connection_.loads[0].content.begin(), connection_.loads[0].content.end(), '\n'), 1);
  EXPECT_TRUE(std::filesystem::exists(export_dir() / "evaluate_logs.jsonl"));

  // Inside export_all the failure becomes -1 for its table only, and sync_evaluations still
  // exports its one row.
  EXPECT_EQ(run_all({ExportTable::EvaluateLogs, ExportTable::SyncEvaluations}),
            (std::vector<ExportResult>{{"evaluate_logs", -1}, {"sync_evaluations", 1}}));
  connection_.fail_merge_on.clear();
  // Once merges succeed again, the same single row goes out and the watermark reaches rowid 2.
  EXPECT_EQ(run_all({ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(watermark(ExportTable::EvaluateLogs), 2);
}

TEST_F(ExportEngine, AFailedLoadRunsNoMerge) {
  add_evaluations(1);
  connection_.fail_load = true;
  EXPECT_EQ(run_all({ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", -1}}));
  EXPECT_TRUE(connection_.statements.empty());
  // The load failed before any merge ran, so the watermark still reads 0.
  EXPECT_EQ(watermark(ExportTable::EvaluateLogs), 0);
}

TEST_F(ExportEngine, ACorruptWatermarkFailsOnlyItsTable) {
  add_evaluations(1);
  exec("INSERT INTO sync_evaluations VALUES ('x1', 'ev1')");
  std::filesystem::create_directories(root_ / "watermarks");
  // Truncated JSON is written to the watermark file. Reading it reports a Json error, not a zero
  // watermark.
  ASSERT_TRUE(fs::write_atomic(root_ / "watermarks" / "evaluate_logs.json", "{\"last_rowid\":", fs::Durability::NoFlush));
  const auto failed = run_one(ExportTable::EvaluateLogs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ExportError::Kind::Json);
  // In export_all the corrupt watermark only marks evaluate_logs as -1. sync_evaluations exports
  // its row and sync_logs reports 0.
  EXPECT_EQ(run_all({}), (std::vector<ExportResult>{{"evaluate_logs", -1}, {"sync_logs", 0}, {"sync_evaluations", 1}}));
  // The corrupt file is left exactly as it was, not overwritten.
  EXPECT_EQ(*fs::read_file(root_ / "watermarks" / "evaluate_logs.json"), "{\"last_rowid\":");
}

TEST_F(ExportEngine, AHeldLockFailsTheTableAtOnce) {
  add_evaluations(2);
  ASSERT_TRUE(prepare_export_dir());
  // This descriptor stands for another export of the same table holding the per-table lock file
  // inside the export directory.
  const int held = ::open((export_dir() / "evaluate_logs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // LOCK_NB keeps the test from blocking if the lock were already taken. The engine is expected to
  // fail at once, not wait.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto failed = run_one(ExportTable::EvaluateLogs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "I/O error: export of table 'evaluate_logs' is already running");
  EXPECT_TRUE(connection_.loads.empty());
  EXPECT_EQ(watermark(ExportTable::EvaluateLogs), 0);
  // Other tables have locks of their own.
  EXPECT_TRUE(run_one(ExportTable::SyncLogs).has_value());
  ::close(held);
  EXPECT_EQ(run_one(ExportTable::EvaluateLogs), (ExportResult{"evaluate_logs", 2}));
  // The lock file stays in place after a successful export; only the lock is released.
  EXPECT_TRUE(std::filesystem::exists(export_dir() / "evaluate_logs.lock"));
}

// Runs of one state directory never overlap, whatever their temporary
// directories: the state directory's lock is held as well.
TEST_F(ExportEngine, TheStateDirectoryLockHoldsAcrossTemporaryDirectories) {
  add_evaluations(2);
  // This lock lives in the state directory, not the temporary one, as export-<table>.lock.
  const int held = ::open((root_ / "export-evaluate_logs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ::setenv("TMPDIR", (root_ / "other-tmp").c_str(), 1);
  const auto failed = run_one(ExportTable::EvaluateLogs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "I/O error: export of table 'evaluate_logs' is already running");
  EXPECT_TRUE(connection_.loads.empty());
  // The refusal happens before anything is staged in the new temporary directory.
  EXPECT_FALSE(std::filesystem::exists(root_ / "other-tmp" / "vesk-export" / "evaluate_logs.jsonl"));
  ::close(held);
  EXPECT_EQ(run_one(ExportTable::EvaluateLogs), (ExportResult{"evaluate_logs", 2}));
}

// The staging table is the project's: named by the state directory as
// resolved, so one directory reached through a link shares it and another
// directory does not.
TEST_F(ExportEngine, TheStagingTableNameCarriesTheStateDirectory) {
  std::filesystem::create_directories(root_ / "a");
  std::filesystem::create_directories(root_ / "b");
  // The link and the a/../a path both resolve to a, so they must give the same suffix as a.
  // Directory b must differ.
  std::filesystem::create_directory_symlink(root_ / "a", root_ / "link");
  const std::string a = staging_table_name(root_ / "a", ExportTable::SyncLogs).value();
  EXPECT_TRUE(std::regex_match(a, std::regex("_staging_sync_logs_[0-9a-f]{8}"))) << a;
  EXPECT_EQ(staging_table_name(root_ / "link", ExportTable::SyncLogs).value(), a);
  EXPECT_EQ(staging_table_name(root_ / "a" / ".." / "a", ExportTable::SyncLogs).value(), a);
  EXPECT_NE(staging_table_name(root_ / "b", ExportTable::SyncLogs).value(), a);
  // The prefix "_staging_evaluate_logs_" is 23 characters and "_staging_sync_logs_" is 19, so this
  // compares the eight hex digits alone. They depend on the directory, not the table.
  EXPECT_EQ(staging_table_name(root_ / "a", ExportTable::EvaluateLogs).value().substr(23), a.substr(19));
}

TEST_F(ExportEngine, PlantedLinksAreNotFollowed) {
  add_evaluations(1);
  const auto victim = write_file("victim", "precious");
  ASSERT_TRUE(prepare_export_dir());
  // A symlink sits where the staged file would be written. The export must fail without writing
  // through it, so the victim keeps its text.
  std::filesystem::create_symlink(victim, export_dir() / "evaluate_logs.jsonl");
  EXPECT_FALSE(run_one(ExportTable::EvaluateLogs).has_value());
  EXPECT_EQ(*fs::read_file(victim), "precious");
  EXPECT_TRUE(connection_.loads.empty());

  // The directory itself as a link elsewhere is refused as well.
  std::filesystem::remove_all(export_dir());
  std::filesystem::create_directories(root_ / "elsewhere");
  // The export directory itself is replaced by a symlink to another directory. The export fails
  // with an Io error and the target stays empty.
  std::filesystem::create_directory_symlink(root_ / "elsewhere", export_dir());
  const auto refused = run_one(ExportTable::EvaluateLogs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ExportError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "elsewhere"));
}

TEST_F(ExportEngine, StageFilesAreUploadedOnceAndRowsNameTheirObjects) {
  const auto out = write_file("a_run.stdout", "out-bytes");
  const auto err = write_file("a_run.stderr", "err-bytes");
  const auto gone = root_ / "stage" / "deleted.stderr";
  add_sync_row("e1", out.string(), gone.string());
  add_sync_row("e2", out.string(), err.string());
  add_sync_row("e3", std::nullopt, std::nullopt);
  auto memory = std::make_shared<storage::testing::MemoryObjectStore>();
  // With prefix "p", each object path is p/logs/ followed by the absolute local path minus its
  // leading slash. /r/stage/a_run.stdout would become p/logs/r/stage/a_run.stdout.
  auto remote = std::make_shared<const storage::RemoteObjectStore>("p", memory);
  EXPECT_EQ(run_all({ExportTable::SyncLogs}, remote), (std::vector<ExportResult>{{"sync_logs", 3}}));

  const std::string out_object = "p/logs/" + out.string().substr(1);
  const std::string err_object = "p/logs/" + err.string().substr(1);
  // The stdout file is referenced by two rows but appears once. The missing deleted.stderr has no
  // object at all.
  EXPECT_EQ(memory->paths(), (std::vector<std::string>{err_object, out_object}));
  EXPECT_EQ(memory->body(out_object), "out-bytes");
  EXPECT_EQ(memory->body(err_object), "err-bytes");

  std::vector<nlohmann::json> rows;
  std::istringstream lines(connection_.loads.at(0).content);
  for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["stdout_path"], out_object);
  EXPECT_EQ(rows[0]["stderr_path"], gone.string());  // not uploaded: keeps its local path
  EXPECT_EQ(rows[1]["stdout_path"], out_object);
  EXPECT_EQ(rows[1]["stderr_path"], err_object);
  // SQL NULL paths stay JSON null; nothing is uploaded for them.
  EXPECT_TRUE(rows[2]["stdout_path"].is_null());
  EXPECT_TRUE(rows[2]["stderr_path"].is_null());
}

TEST_F(ExportEngine, WithoutARemoteStoreRowsKeepLocalPaths) {
  const auto out = write_file("a_run.stdout", "x");
  add_sync_row("e1", out.string(), std::nullopt);
  EXPECT_EQ(run_all({ExportTable::SyncLogs}), (std::vector<ExportResult>{{"sync_logs", 1}}));
  EXPECT_EQ(nlohmann::json::parse(connection_.loads.at(0).content)["stdout_path"], out.string());
}

TEST_F(ExportEngine, AFailedPutWritesNoFileAndTheNextTableGoes) {
  const auto out = write_file("a_run.stdout", "x");
  add_sync_row("e1", out.string(), std::nullopt);
  exec("INSERT INTO sync_evaluations VALUES ('e1', 'ev1')");
  auto memory = std::make_shared<storage::testing::MemoryObjectStore>();
  // With no prefix the object path starts with logs/ directly.
  const std::string object = "logs/" + out.string().substr(1);
  // The in-memory store is told to fail a put to this object path.
  memory->fail("put", object);
  auto remote = std::make_shared<const storage::RemoteObjectStore>(std::nullopt, memory);
  const auto failed = run_one(ExportTable::SyncLogs, remote);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "I/O error: I/O error: upload failed: put failed: " + object);
  // The upload failure is reported before the staged file is written, so no file is left behind.
  EXPECT_FALSE(std::filesystem::exists(export_dir() / "sync_logs.jsonl"));
  EXPECT_EQ(run_all({ExportTable::SyncLogs, ExportTable::SyncEvaluations}, remote),
            (std::vector<ExportResult>{{"sync_logs", -1}, {"sync_evaluations", 1}}));
  // The watermark stays 0, so the row and its file are retried on the next export.
  EXPECT_EQ(watermark(ExportTable::SyncLogs), 0);
}

// An object-store back end whose store could not be built holds back
// sync_logs (its files would otherwise never be uploaded); the other tables go.
TEST_F(ExportEngine, AnUnbuildableObjectStoreFailsOnlySyncLogs) {
  const auto out = write_file("a_run.stdout", "x");
  add_sync_row("e1", out.string(), std::nullopt);
  add_evaluations(1);
  exec("INSERT INTO sync_evaluations VALUES ('e1', 'ev1')");
  ExportContext ctx = context();
  // A remote that could not be built carries only its error message. sync_logs fails with that
  // message while the tables without files proceed.
  ctx.remote = ExportRemote::failed("I/O error: no AWS credentials found");
  const auto results = runtime_->block_on(export_all(ctx, {}));
  EXPECT_EQ(results,
            (std::vector<ExportResult>{{"evaluate_logs", 1}, {"sync_logs", -1}, {"sync_evaluations", 1}}));
  const auto failed = runtime_->block_on(export_table(ctx, ExportTable::SyncLogs));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "I/O error: I/O error: no AWS credentials found");
  EXPECT_EQ(watermark(ExportTable::SyncLogs), 0);
  // sync_logs never reached load_jsonl, so only two loads were recorded.
  EXPECT_EQ(connection_.loads.size(), 2u);  // evaluate_logs and sync_evaluations only
}

TEST(ExportRemoteForBackend, OnlyObjectStoreBackEndsReportABuildFailure) {
  BackendConfig local;
  local.type = "local";
  // A local back end needs no object store, so it has neither a store nor an error.
  const ExportRemote none = remote_for_backend(local);
  EXPECT_FALSE(none.store);
  EXPECT_FALSE(none.unavailable);
  BackendConfig s3;
  s3.type = "s3";
  s3.bucket = "b";  // no region
  // An s3 back end without a region yields no store and the build error in unavailable, which
  // export then reports for sync_logs.
  const ExportRemote refused = remote_for_backend(s3);
  EXPECT_FALSE(refused.store);
  EXPECT_EQ(refused.unavailable, "I/O error: backend.region is required for s3 backend");
}

// A row committed by another writer while the files are being uploaded is
// beyond the rowid read first: it is left for the next export, which uploads
// its files and sends their object paths.
TEST_F(ExportEngine, ARowInsertedDuringTheUploadWaitsForTheNextExport) {
  const auto first = write_file("first.stdout", "1");
  const auto late = write_file("late.stdout", "2");
  add_sync_row("e1", first.string(), std::nullopt);
  auto memory = std::make_shared<storage::testing::MemoryObjectStore>();
  auto hooked = std::make_shared<HookedStore>(memory);
  const auto db = root_ / "logs.db";
  // During the first upload, a separate SQLite connection commits row e2, which references a
  // second file.
  hooked->before_put = [&] {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    const std::string sql = fmt::format(
        "INSERT INTO sync_logs VALUES ('e2', 'run', 'a', 'sync', 's', 'f', 0, '{}', NULL, 'd')", late.string());
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  auto remote = std::make_shared<const storage::RemoteObjectStore>(std::nullopt, hooked);
  // Only e1 is exported. The rowid bound was read before the upload, so e2, committed mid-upload,
  // is left out and the watermark stops at 1.
  EXPECT_EQ(run_all({ExportTable::SyncLogs}, remote), (std::vector<ExportResult>{{"sync_logs", 1}}));
  EXPECT_EQ(hooked->puts, 1);
  EXPECT_EQ(watermark(ExportTable::SyncLogs), 1);
  EXPECT_EQ(nlohmann::json::parse(connection_.loads.at(0).content)["execution_id"], "e1");

  // The second run picks up e2 and uploads its file, which is the second put. The row carries the
  // object path, not the local one.
  EXPECT_EQ(run_all({ExportTable::SyncLogs}, remote), (std::vector<ExportResult>{{"sync_logs", 1}}));
  EXPECT_EQ(hooked->puts, 2);
  const auto row = nlohmann::json::parse(connection_.loads.at(1).content);
  EXPECT_EQ(row["execution_id"], "e2");
  EXPECT_EQ(row["stdout_path"], "logs/" + late.string().substr(1));
  EXPECT_EQ(memory->body("logs/" + late.string().substr(1)), "2");
  EXPECT_EQ(watermark(ExportTable::SyncLogs), 2);
}

// The file cannot be removed (a non-empty directory took its place): the
// export still counts its rows and moves the watermark.
TEST_F(ExportEngine, AFileThatCannotBeRemovedDoesNotFailTheExport) {
  add_evaluations(2);
  // The staged file is replaced by a non-empty directory during the load, so the engine's cleanup
  // cannot remove it.
  connection_.on_load = [](const std::filesystem::path& file) {
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "held");
  };
  EXPECT_EQ(run_one(ExportTable::EvaluateLogs), (ExportResult{"evaluate_logs", 2}));
  EXPECT_EQ(watermark(ExportTable::EvaluateLogs), 2);
  // The directory is still there, which proves removal failed, yet the export above reported
  // success.
  EXPECT_TRUE(std::filesystem::is_directory(export_dir() / "evaluate_logs.jsonl" / "held"));
}

TEST_F(ExportEngine, DryRunCountsRowsAfterTheWatermark) {
  add_evaluations(3);
  add_sync_row("e1", "/x/out", std::nullopt);
  add_sync_row("e2", std::nullopt, std::nullopt);
  ASSERT_TRUE(write_watermark(root_ / "watermarks", ExportTable::EvaluateLogs, 1));
  // dry_run_all reads the log database and watermarks directly, with no connection. evaluate_logs
  // has 3 rows after watermark 1, giving 2. sync_logs has 2 rows with no watermark.
  const auto counted = dry_run_all(root_ / "logs.db", root_ / "logs", root_ / "watermarks", {});
  ASSERT_TRUE(counted.has_value()) << counted.error().display();
  // file_count 1 matches the one non-null path, /x/out, even though no such file is written here.
  // Tables without files have no file_count.
  EXPECT_EQ(*counted, (std::vector<DryRunResult>{{"evaluate_logs", 2, std::nullopt},
                                                 {"sync_logs", 2, 1},
                                                 {"sync_evaluations", 0, std::nullopt}}));
  // The compact JSON leaves out file_count where it is absent.
  EXPECT_EQ(dry_run_to_json(*counted),
            R"([{"table":"evaluate_logs","count":2},{"table":"sync_logs","count":2,"file_count":1},)"
            R"({"table":"sync_evaluations","count":0}])");
  // "{}" parses as JSON but holds no last_rowid, and it still gives a Json error. Unlike
  // export_all, the dry run fails as a whole.
  ASSERT_TRUE(fs::write_atomic(root_ / "watermarks" / "sync_logs.json", "{}", fs::Durability::NoFlush));
  const auto bad = dry_run_all(root_ / "logs.db", root_ / "logs", root_ / "watermarks", {ExportTable::SyncLogs});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ExportError::Kind::Json);
}

TEST_F(ExportEngine, ResultsAsCompactJson) {
  // Failed tables keep their -1 in the JSON output.
  EXPECT_EQ(results_to_json({{"evaluate_logs", 3}, {"sync_logs", -1}}),
            R"([{"table":"evaluate_logs","rows_exported":3},{"table":"sync_logs","rows_exported":-1}])");
}

}  // namespace
}  // namespace vesk::runtime::export_
