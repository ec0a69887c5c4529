// Another connection holding the database's write lock: a writer waits for
// it up to 5 seconds, then fails with SQLite's own text.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "runtime/log/store.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Holds a write transaction on `path` from its own connection for `hold`.
class WriteLockHolder {
 public:
  WriteLockHolder(const std::filesystem::path& path, milliseconds hold) {
    std::promise<void> locked;
    auto ready = locked.get_future();
    thread_ = std::thread([path, hold, locked = std::move(locked)]() mutable {
      sqlite3* db = nullptr;
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO sync_evaluations VALUES ('held', 'held')", nullptr, nullptr,
                   nullptr);
      locked.set_value();
      std::this_thread::sleep_for(hold);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    ready.wait();
  }
  ~WriteLockHolder() { thread_.join(); }

 private:
  std::thread thread_;
};

evaluate::AssetEvalResult one_condition() {
  return evaluate::AssetEvalResult::from_conditions(
      "orders", {evaluate::ConditionResult{"c", "SQL", evaluate::ConditionStatus::ready()}});
}

class LogDbBusy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LogStore::open(db_path_, root_ / "logs");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_.emplace(std::move(*opened));
  }
  vesk::testing::TestDir root_{"busy"};
  std::filesystem::path db_path_ = root_ / "logs.db";
  std::optional<LogStore> store_;
};

TEST_F(LogDbBusy, WriterWaitsForALockHeldOneSecond) {
  const auto start = steady_clock::now();
  {
    WriteLockHolder holder(db_path_, milliseconds(1000));
    const auto r = store_->write_evaluate_log("ev-1", one_condition(), "2024-01-05T10:00:00+00:00", "x");
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  EXPECT_GE(steady_clock::now() - start, milliseconds(900));
  EXPECT_EQ(store_->count_rows("SELECT COUNT(*) FROM evaluate_logs WHERE rowid > ?1", 0), 1);
  EXPECT_EQ(store_->count_rows("SELECT COUNT(*) FROM sync_evaluations WHERE rowid > ?1", 0), 1);
}

TEST_F(LogDbBusy, WriterGivesUpAfterFiveSeconds) {
  WriteLockHolder holder(db_path_, milliseconds(7000));
  const auto start = steady_clock::now();
  const auto r = store_->write_evaluate_log("ev-1", one_condition(), "2024-01-05T10:00:00+00:00", "x");
  const auto waited = steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "sqlite error: database is locked");
  EXPECT_GE(waited, milliseconds(4900));
  EXPECT_LT(waited, milliseconds(6900));
  // Nothing of the failed call stays, and the store works once the lock is gone.
  std::this_thread::sleep_for(milliseconds(2200));
  EXPECT_EQ(store_->count_rows("SELECT COUNT(*) FROM evaluate_logs WHERE rowid > ?1", 0), 0);
  EXPECT_TRUE(store_->write_evaluate_log("ev-1", one_condition(), "2024-01-05T10:00:00+00:00", "x").has_value());
}

// A batch of evaluations behind the lock waits once: each write fails with
// the lock's own text, none with what a write left running would cause
// ("cannot open savepoint"), and the batch fails no later than one write.
TEST_F(LogDbBusy, ABatchBehindTheLockWaitsOnceAndEveryWriteFailsWithIt) {
  const auto result = one_condition();
  const std::vector<EvaluateLogWrite> writes = {{"ev-1", &result, "2024-01-05T10:00:00+00:00", "x"},
                                                {"ev-2", &result, "2024-01-05T10:00:00+00:00", "x"},
                                                {"ev-3", &result, "2024-01-05T10:00:00+00:00", "x"}};
  {
    WriteLockHolder holder(db_path_, milliseconds(7000));
    const auto start = steady_clock::now();
    const auto outcomes = store_->write_evaluate_logs(writes);
    EXPECT_LT(steady_clock::now() - start, milliseconds(6900));
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().display(), "sqlite error: database is locked");
    }
  }
  const auto outcomes = store_->write_evaluate_logs(writes);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(store_->count_rows("SELECT COUNT(*) FROM evaluate_logs WHERE rowid > ?1", 0), 3);
}

}  // namespace
}  // namespace vesk::runtime::log
