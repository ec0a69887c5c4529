/*
 * Tests run_asset, which evaluates an asset's on-drift conditions and writes the result to an
 * evaluation cache and rows to a log store when those are given. The fixture builds a one-entry
 * asset named "orders", opens a LogStore under the test's own directory and drives run_asset to
 * completion on a runtime through block_on. The cases cover a logged and cached run, a run with
 * neither store, a cache that cannot be created, a connection that fails to open, and an SQL
 * condition with no connection. A second group checks that cache writes and log-database
 * statements abort on an io thread in builds defining VESK_IO_THREAD_CHECKS, and that the test
 * thread and run_blocking's pool are not io threads.
 */
#include "runtime/evaluate/asset_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/evaluate/evaluate_fixture.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/build.hpp"

namespace vesk::runtime::evaluate {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AssetRunTest : public ::testing::Test {
 protected:
  // All given conditions go into a single on_drift entry, and the name "orders" is the key the
  // first test reads back from the cache.
  compile::CompiledAsset asset(std::vector<kind::DesiredCondition> conditions) {
    compile::CompiledAsset a;
    a.metadata.name = "orders";
    a.spec.on_drift = {entry(std::move(conditions))};
    return a;
  }
  std::shared_ptr<log::LogStore> store() {
    // The database and the log directory both sit under the test directory, so a test that never
    // calls store() can expect that directory to stay empty.
    auto opened = log::LogStore::open(dir / "logs.db", dir / "logs");
    EXPECT_TRUE(opened) << opened.error().display();
    return std::make_shared<log::LogStore>(std::move(*opened));
  }
  AssetRunResult run(AssetRunContext context, compile::CompiledAsset a) {
    // run_asset takes the asset as a shared pointer to const; block_on holds the test thread until
    // the coroutine finishes.
    return rt->block_on(run_asset(std::move(context), std::make_shared<const compile::CompiledAsset>(std::move(a))));
  }
  static DurationValue minute() { return dur("1m").value(); }

  // Each test gets a fresh runtime and directory.
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  TestDir dir;
};

// The "bad" command exits with 3, so the asset is not ready even though both conditions evaluated
// without error; the cache must hold exactly the returned result, and the log gets one row per
// condition, 2 rows after rowid 0.
TEST_F(AssetRunTest, EvaluatesLogsAndCaches) {
  auto log = store();
  const auto cache = storage::build_evaluation_cache(dir / "cache");
  const auto r = run({minute(), cache, log}, asset({command_condition("ok", {"true"}),
                                                    command_condition("bad", {"sh", "-c", "exit 3"})}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->cache_error);
  EXPECT_FALSE(r->result.ready);
  ASSERT_EQ(r->result.conditions.size(), 2u);
  // The id is set only when a log store is given, as WithoutStoresNothingIsWritten shows.
  ASSERT_TRUE(r->result.evaluation_id) << "a logged evaluation carries its id";
  const auto cached = cache->read("orders");
  ASSERT_TRUE(cached && *cached) << "the result is in the cache";
  EXPECT_EQ(**cached, r->result);
  const auto rows = log->count_rows("SELECT COUNT(*) FROM evaluate_logs WHERE rowid > ?1", 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 2);
}

TEST_F(AssetRunTest, WithoutStoresNothingIsWritten) {
  // The context is the default time-out, then the cache, then the log store; both stores are null
  // here.
  const auto r = run({minute(), nullptr, nullptr}, asset({command_condition("ok", {"true"})}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->result.ready);
  EXPECT_FALSE(r->result.evaluation_id);
  // With no store, the run must create nothing under the test directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(AssetRunTest, ACacheFailureKeepsTheResultAndSaysWhy) {
  // A regular file at the cache path keeps the cache from being used as a directory: the run still
  // succeeds with its result, and the failure comes back in cache_error instead of as the run's
  // error.
  std::ofstream(dir / "blocker") << "a file";
  const auto r = run({minute(), storage::build_evaluation_cache(dir / "blocker"), nullptr},
                     asset({command_condition("ok", {"true"})}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->result.ready);
  ASSERT_TRUE(r->cache_error);
  EXPECT_THAT(r->cache_error->display(), StartsWith("I/O error: "));
}

TEST_F(AssetRunTest, AConnectionThatCannotOpenIsACaseOfItsOwn) {
  auto a = asset({command_condition("ok", {"true"})});
  kind::ResolvedDbt dbt;
  dbt.name = "warehouse";
  dbt.profile = "analytics";
  dbt.profiles_dir = (dir / "no-profiles-here").string();
  // profiles_dir names a path that is never created, so opening the dbt connection fails before
  // any condition runs: the error is marked at_connect, its kind is Connection, and display
  // prefixes the connect error's own text.
  a.connection = dbt;
  const auto r = run({minute(), storage::build_evaluation_cache(dir / "cache"), nullptr}, std::move(a));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().at_connect());
  EXPECT_EQ(r.error().error.kind, EvaluateError::Kind::Connection);
  EXPECT_EQ(r.error().display(), "connection error: " + r.error().connect->display());
  // This relies on build_evaluation_cache alone not creating its directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "cache")) << "nothing evaluated, nothing cached";
}

TEST_F(AssetRunTest, AConditionErrorIsNoConnectFailure) {
  // A SQL condition with no connection fails while evaluating rather than at connect, with kind
  // NoConnection.
  const auto r = run({minute(), nullptr, nullptr}, asset({sql_condition("q", "SELECT true")}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().at_connect());
  EXPECT_EQ(r.error().error.kind, EvaluateError::Kind::NoConnection);
}

// Blocking work must never run on an io thread: the checks of debug and
// sanitizer builds end the process when it does. The tests above run the
// log store and the cache through run_asset under those checks; this one
// shows that the check is armed.
TEST(IoThreadCheck, ACacheWriteOnAnIoThreadAborts) {
#if defined(VESK_IO_THREAD_CHECKS)
  // The threadsafe style re-runs the test binary up to the death statement instead of forking a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDir dir;
  EXPECT_DEATH(
      {
        auto rt = make_runtime();
        const auto cache = storage::build_evaluation_cache(dir / "cache");
        rt->block_on([&]() -> asio::awaitable<void> {
          // The write is called straight inside the coroutine, not through run_blocking, so it
          // runs on the io thread and the check must end the process with the given message.
          AssetEvalResult result;
          result.asset_name = "orders";
          (void)cache->write(result);  // on the io thread: never returns
          co_return;
        }());
      },
      "blocking work on an io thread: writing the evaluation cache");
#else
  // Without the checks compiled in, the call would just write, so there is nothing to observe.
  GTEST_SKIP() << "io-thread checks are compiled into debug and sanitizer builds only";
#endif
}

TEST(IoThreadCheck, ALogStatementOnAnIoThreadAborts) {
#if defined(VESK_IO_THREAD_CHECKS)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDir dir;
  // The store is opened on the test thread, where blocking is allowed, so only the statement
  // inside the coroutine should trigger the abort.
  auto opened = log::LogStore::open(dir / "logs.db", dir / "logs");
  ASSERT_TRUE(opened);
  auto store = std::make_shared<log::LogStore>(std::move(*opened));
  EXPECT_DEATH(
      {
        auto rt = make_runtime();
        rt->block_on([&]() -> asio::awaitable<void> {
          (void)store->write_sync_evaluation("exec", "eval");
          co_return;
        }());
      },
      "blocking work on an io thread: a log database statement");
#else
  GTEST_SKIP() << "io-thread checks are compiled into debug and sanitizer builds only";
#endif
}

// on_io_thread is false on the test thread, true in the coroutine run by block_on, and false
// inside the run_blocking callback, which is where blocking work belongs.
TEST(IoThreadCheck, TheCallingThreadAndThePoolMayBlock) {
  EXPECT_FALSE(rt::on_io_thread());
  auto rt = make_runtime();
  const auto seen = rt->block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    const bool io = rt::on_io_thread();
    const bool pool = co_await rt::run_blocking([] { return rt::on_io_thread(); });
    co_return std::pair{io, pool};
  }());
  EXPECT_TRUE(seen.first);
  EXPECT_FALSE(seen.second);
}

}  // namespace
}  // namespace vesk::runtime::evaluate
