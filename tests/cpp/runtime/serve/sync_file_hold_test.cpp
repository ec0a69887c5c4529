// The serve sync task holds its asset's DuckDB file alone in the process's
// file gate while its stages run: a read of that file through a DuckDB
// connection (the real `duckdb` program) waits for the stages, and nothing
// is held while the task waits for its lock.
#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "runtime/kind/connection/cli_env.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "runtime/kind/connection/file_gate.hpp"
#include "support/test_sinks.hpp"
#include "sync_task_fixture.hpp"

namespace vesk::runtime::serve::testing {
namespace {

using kind::connection::DuckDbConnection;
using kind::connection::file_gate;
using kind::connection::KeyedGate;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_bytes(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

enum class Via { DuckDb, DbtDuckDb };
void PrintTo(Via via, std::ostream* os) { *os << (via == Via::DuckDb ? "duckdb" : "dbt_duckdb"); }

class SyncFileHold : public SyncTask, public ::testing::WithParamInterface<Via> {
 public:
  SyncFileHold() {
    kind::connection::test::prepare_duckdb_env(env_, dir_ / "home");
    DuckDbConnection conn(db_.string());
    auto made = rt_->block_on(conn.execute_sql("CREATE TABLE t AS SELECT 42 AS x"));
    EXPECT_TRUE(made.has_value()) << made.error().display();
  }

  kind::ResolvedConnection connection() const {
    if (GetParam() == Via::DuckDb) {
      kind::ResolvedDuckDb duckdb;
      duckdb.name = "warehouse";
      duckdb.path = db_.string();
      return duckdb;
    }
    write_bytes(dir_ / "profiles" / "profiles.yml",
                "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: '" + db_.string() + "'\n");
    kind::ResolvedDbt dbt;
    dbt.name = "warehouse";
    dbt.profile = "shop";
    dbt.profiles_dir = (dir_ / "profiles").string();
    return dbt;
  }

  // Asset "a" on the file; its one stage notes its start and end in `trace`,
  // within `timeout` when given.
  std::string compiled_on_file(std::optional<Duration> timeout = std::nullopt) const {
    compile::CompiledAsset asset;
    asset.api_version = "vesk.dev/v1alpha1";
    asset.metadata.name = "a";
    compile::ResolvedOnDriftEntry entry;
    entry.conditions_ref = "checks";
    entry.sync_ref_name = "rebuild";
    entry.sync.run = make_step({"/bin/sh", "-c", "echo start >> \"$DIR/trace\"; sleep 0.5; echo end >> \"$DIR/trace\""},
                               {{"DIR", dir_.path().string()}});
    entry.sync.run.timeout = timeout;
    asset.spec.on_drift.push_back(std::move(entry));
    asset.connection = connection();
    auto text = to_yaml_text(asset);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // A read of the file through the gate, as an evaluation's SQL condition
  // makes it; notes "read" in `trace` once it is done.
  std::future<kind::connection::ConnResult<nlohmann::json>> read_file() {
    auto body = [](std::string db, fs::path trace) -> asio::awaitable<kind::connection::ConnResult<nlohmann::json>> {
      DuckDbConnection conn(db);
      auto value = co_await conn.query_scalar("SELECT x FROM t");
      std::ofstream(trace, std::ios::app) << "read\n";
      co_return value;
    };
    return asio::co_spawn(rt::spawn_executor(rt_->executor()), body(db_.string(), trace_), asio::use_future);
  }

  bool stage_running() const {
    const auto seen = lines_of(trace_);
    return std::find(seen.begin(), seen.end(), "start") != seen.end() &&
           std::find(seen.begin(), seen.end(), "end") == seen.end();
  }

  kind::connection::test::ScopedEnv env_;
  fs::path db_ = dir_ / "shop.duckdb";
  fs::path trace_ = dir_ / "trace";
  std::string key_ = *kind::connection::database_key(db_.string());
};

TEST_P(SyncFileHold, AReadOfTheFileWaitsForTheStages) {
  auto sync = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_sync(input(compiled_on_file(), 3)),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return stage_running(); }));
  EXPECT_TRUE(file_gate().state(key_).writer) << "the stage runs without holding its file";

  auto read = read_file();
  EXPECT_TRUE(eventually([&] { return file_gate().state(key_).waiting == 1; })) << "the read did not queue";
  ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  const auto synced = sync.get();
  ASSERT_TRUE(synced.result.has_value()) << synced.result.error().display();
  EXPECT_TRUE(synced.result->success);
  const auto value = read.get();
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(lines_of(trace_), (std::vector<std::string>{"start", "end", "read"}));
  EXPECT_EQ(file_gate().state(key_), KeyedGate::State{});
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
}

// The lock is held elsewhere for the first attempt: meanwhile the file is
// free, and reads of it go through at once.
TEST_P(SyncFileHold, NothingIsHeldWhileTheLockIsAwaited) {
  hold_lock();
  auto sync = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_sync(input(compiled_on_file(), 2)),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return !sink_.with_message("lock held, waiting").empty(); }));
  EXPECT_EQ(file_gate().state(key_), KeyedGate::State{});
  auto read = read_file();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), 42);
  EXPECT_NE(sync.wait_for(0s), std::future_status::ready) << "the sync did not wait for its lock";

  ASSERT_TRUE(lock_->release("a", "someone-else").has_value());
  ASSERT_TRUE(eventually([&] { return stage_running(); }));
  EXPECT_TRUE(file_gate().state(key_).writer);
  ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
  const auto synced = sync.get();
  ASSERT_TRUE(synced.result.has_value()) << synced.result.error().display();
  EXPECT_EQ(synced.result->stages.size(), 1u);
  EXPECT_EQ(lines_of(trace_), (std::vector<std::string>{"read", "start", "end"}));
  EXPECT_EQ(file_gate().state(key_), KeyedGate::State{});
}

// The file is held by another piece of work of this process for longer
// than the sync's first step may run: the wait is logged once, naming the
// asset and the file, and the step then runs with its whole time-out.
TEST_P(SyncFileHold, AWaitForTheFileLongerThanTheStepsTimeOutIsLogged) {
  static vesk::testing::MessageRecorder turn_warnings("waiting for a DuckDB file's turn");
  if (!vesk::testing::add_test_sink(&turn_warnings)) GTEST_SKIP() << "another log sink is installed";
  auto holder = [](std::string key) -> asio::awaitable<void> {
    auto turn = co_await file_gate().acquire(std::move(key), kind::connection::Access::Write);
    asio::steady_timer timer(co_await asio::this_coro::executor, 1800ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto held = asio::co_spawn(rt::spawn_executor(rt_->executor()), holder(key_), asio::use_future);
  ASSERT_TRUE(eventually([&] { return file_gate().state(key_).writer; }));
  auto sync = asio::co_spawn(rt::spawn_executor(rt_->executor()),
                             spawn_sync(input(compiled_on_file(*Duration::parse("1s")), 1)), asio::use_future);
  ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
  held.get();
  const auto synced = sync.get();
  ASSERT_TRUE(synced.result.has_value()) << synced.result.error().display();
  EXPECT_TRUE(synced.result->success) << "the wait counted against the step's time-out";
  const auto warned = turn_warnings.where("path", key_);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], (vesk::testing::MessageRecorder::Event{{"asset", "a"}, {"path", key_}}));
}

INSTANTIATE_TEST_SUITE_P(Table, SyncFileHold, ::testing::Values(Via::DuckDb, Via::DbtDuckDb),
                         [](const auto& info) { return info.param == Via::DuckDb ? "duckdb" : "dbt_duckdb"; });

}  // namespace
}  // namespace vesk::runtime::serve::testing
