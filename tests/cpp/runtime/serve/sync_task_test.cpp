// The serve sync task on a real runtime, with real child processes, the local
// lock store and the log database in a temporary state directory.
#include "runtime/serve/reconciler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "runtime/log/store.hpp"
#include "runtime/storage/local_lock.hpp"
#include "runtime/sync/child_watch.hpp"
#include "serve_fixture.hpp"
#include "support/record.hpp"

namespace vesk::runtime::serve::testing {
namespace {

namespace asio = boost::asio;
using namespace sync::testing;

class RecordingNotifier final : public notify::Notifier {
 public:
  asio::awaitable<notify::NotifyResult<void>> notify(notify::NotifyEvent event) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(event.display());
    if (fail) co_return std::unexpected(notify::NotifyError::slack_api("channel_not_found"));
    co_return notify::NotifyResult<void>{};
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

struct Row {
  std::string execution_id, stage, sync_type;
  bool paths_null = false;
};

class SyncTask : public ::testing::Test {
 protected:
  SyncTask() {
    fs::create_directories(state_ / "logs");
    lock_ = std::make_shared<storage::LocalSyncLock>(state_ / "locks");
  }

  // A compiled asset whose onDrift entries run the given shell scripts.
  std::string compiled(const std::string& name, std::vector<std::string> scripts) const {
    compile::CompiledAsset asset;
    asset.api_version = "vesk.dev/v1alpha1";
    asset.metadata.name = name;
    for (auto& script : scripts) {
      compile::ResolvedOnDriftEntry entry;
      entry.conditions_ref = "checks";
      entry.sync_ref_name = "rebuild";
      entry.sync.run = make_step({"/bin/sh", "-c", script}, {{"DIR", dir_.path().string()}});
      asset.spec.on_drift.push_back(std::move(entry));
    }
    auto text = to_yaml_text(asset);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  SyncTaskInput input(std::string yaml, std::uint32_t attempts) {
    SyncTaskInput in;
    in.name = "a";
    in.compiled_yaml = std::move(yaml);
    in.lock = lock_;
    in.notifier = notifier_;
    in.lock_settings = {.ttl_secs = 900, .retry_interval_secs = 1, .max_attempts = attempts};
    in.default_timeout = duration("1m");
    in.state_dir = state_;
    in.log = EventLog(&sink_);
    return in;
  }

  SyncTaskOutcome run(SyncTaskInput in) { return rt_->block_on(spawn_sync(std::move(in))); }

  void hold_lock(const std::string& owner = "someone-else") {
    auto held = lock_->acquire("a", duration("15m"), owner);
    ASSERT_TRUE(held.has_value() && *held);
  }

  std::vector<Row> rows() {
    auto store = log::LogStore::open(state_ / "logs.db", state_ / "logs");
    EXPECT_TRUE(store.has_value());
    std::ostringstream out;
    EXPECT_TRUE(store->extract_rows_jsonl("sync_logs", 0, out).has_value());
    std::vector<Row> result;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line);
      result.push_back({j["execution_id"], j["stage"], j["sync_type"], j["stdout_path"].is_null() && j["stderr_path"].is_null()});
    }
    return result;
  }

  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path state_ = dir_ / "state";
  std::shared_ptr<storage::LocalSyncLock> lock_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  RecordingSink sink_;
};

struct HeldCase {
  std::string name;
  std::uint32_t attempts;
  std::vector<std::pair<std::string, std::string>> rows;  // (stage, status)
  int sleeps;
};
class SyncTaskHeld : public SyncTask, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(SyncTaskHeld, WaitsRecordsSkipsNotifiesAndReportsSuccess) {
  const auto& c = GetParam();
  hold_lock();
  const auto started = std::chrono::steady_clock::now();
  const auto out = run(input(compiled("a", {"touch \"$DIR/ran\""}), c.attempts));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(c.sleeps));
  EXPECT_LT(took, std::chrono::seconds(c.sleeps) + 900ms);

  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_EQ(out.name, "a");
  EXPECT_TRUE(out.result->success);
  EXPECT_TRUE(out.result->stages.empty());
  EXPECT_EQ(out.result->asset_name, "a");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));

  const auto written = rows();
  ASSERT_EQ(written.size(), c.rows.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].stage, c.rows[i].first);
    EXPECT_EQ(written[i].sync_type, c.rows[i].second);
    EXPECT_EQ(written[i].execution_id, out.result->execution_id);  // the lock owner id
    EXPECT_TRUE(written[i].paths_null);
  }
  EXPECT_EQ(notifier_->sent(),
            std::vector<std::string>{"[vesk] Asset `a` sync skipped: lock for ref `a` unavailable after retries"});
  EXPECT_EQ(sink_.with_message("lock held, waiting").size(), c.attempts);
  const auto skipped = sink_.with_message("skipping sync, lock unavailable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("attempts"), std::to_string(c.attempts));
  EXPECT_EQ(skipped[0].field("sync_ref"), "a");
  EXPECT_EQ(skipped[0].target, "vesk_core::runtime::serve::reconciler");
  // The other owner's lock is untouched.
  auto info = read_bytes(state_ / "locks" / "a.lock");
  EXPECT_NE(info.find("someone-else"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncTaskHeld,
    ::testing::Values(HeldCase{"three", 3, {{"lock_retry_1", "waiting"}, {"lock_retry_2", "waiting"}, {"lock_retry_3", "skipped"}}, 2},
                      HeldCase{"one", 1, {{"lock_retry_1", "skipped"}}, 0},
                      HeldCase{"none", 0, {{"lock_retry_0", "skipped"}}, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncTask, AZeroAttemptSkipNeverTouchesTheLock) {
  const auto out = run(input(compiled("a", {"true"}), 0));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
  EXPECT_EQ(notifier_->sent().size(), 1u);
}

TEST_F(SyncTask, ALockFreedBeforeTheSecondAttemptSyncsWithAFreshExecutionId) {
  hold_lock();
  std::thread freer([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(lock_->release("a", "someone-else").has_value());
  });
  const auto out = run(input(compiled("a", {"echo \"$VESK_EXECUTION_ID\" > \"$DIR/id\""}), 3));
  freer.join();
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_TRUE(out.result->success);
  ASSERT_EQ(out.result->stages.size(), 1u);
  const auto written = rows();
  ASSERT_EQ(written.size(), 1u);  // the task writes no sync row of its own: the controller does
  EXPECT_EQ(written[0].stage, "lock_retry_1");
  EXPECT_EQ(written[0].sync_type, "waiting");
  const std::string id = read_bytes(dir_ / "id");
  EXPECT_EQ(id, out.result->execution_id + "\n");
  EXPECT_NE(out.result->execution_id, written[0].execution_id);
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));  // released
  EXPECT_TRUE(notifier_->sent().empty());
}

TEST_F(SyncTask, OnlyTheFirstOnDriftEntrySyncs) {
  const auto out = run(input(compiled("a", {"touch \"$DIR/first\"", "touch \"$DIR/second\""}), 3));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "first"));
  EXPECT_FALSE(fs::exists(dir_ / "second"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(SyncTask, AFailedStepIsAFailedResultAndTheLockIsReleased) {
  const auto out = run(input(compiled("a", {"exit 3"}), 3));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(out.result->success);
  EXPECT_EQ(out.result->stages.at(0).exit_code, 3);
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
}

TEST_F(SyncTask, AReleaseFailureWarnsAndTheSyncStillSucceeds) {
  // The step replaces its own lock by a directory that cannot be removed.
  const std::string lock_file = (state_ / "locks" / "a.lock").string();
  const auto out =
      run(input(compiled("a", {"rm -f '" + lock_file + "' && mkdir -p '" + lock_file + "/inside'"}), 3));
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_TRUE(out.result->success);
  const auto warn = sink_.with_message("failed to release sync lock");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, vesk::log::Level::Warn);
  EXPECT_EQ(warn[0].field("asset_name"), "a");
  EXPECT_NE(warn[0].field("error"), "<missing>");
}

TEST_F(SyncTask, CancelledMidStepKillsTheStepsGroupAndReleasesTheLock) {
  const auto in = input(compiled("a", {"echo $$ > \"$DIR/pid\"; sleep 30 & echo $! > \"$DIR/child\"; wait"}), 3);
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_sync(in),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const pid_t step = pid_from(dir_ / "pid");
  const pid_t child = pid_from(dir_ / "child");
  ASSERT_GT(step, 0);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(fs::exists(state_ / "locks" / "a.lock"));
  asio::post(rt::spawn_executor(rt_->executor()), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  try {
    (void)done.get();
  } catch (...) {
    // The task ended by its cancellation.
  }
  EXPECT_TRUE(eventually([&] { return dead(step) && dead(child); }));
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
}

TEST_F(SyncTask, ANotificationFailureWarnsAndTheSkipStands) {
  notifier_->fail = true;
  hold_lock();
  const auto out = run(input(compiled("a", {"true"}), 1));
  ASSERT_TRUE(out.result.has_value());
  const auto warn = sink_.with_message("notification failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("error"), "slack api error: channel_not_found");
}

TEST_F(SyncTask, ALockRowThatCannotBeWrittenOnlyWarns) {
  hold_lock();
  fs::remove_all(state_ / "logs");
  auto in = input(compiled("a", {"true"}), 1);
  in.state_dir = dir_ / "missing";  // no directory for the database
  const auto out = run(in);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(sink_.with_message("failed to open log store for lock skip log").size(), 1u);
}

struct SpecCase {
  std::string name;
  std::string yaml;
  std::string error;
};
class SyncTaskSpec : public SyncTask, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(SyncTaskSpec, FailsBeforeAnyLockOrRow) {
  const auto out = run(input(GetParam().yaml, 3));
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().display().substr(0, GetParam().error.size()), GetParam().error);
  EXPECT_FALSE(fs::exists(state_ / "locks"));
  EXPECT_TRUE(rows().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncTaskSpec,
    ::testing::Values(SpecCase{"not_yaml", "[", "failed to parse compiled asset: "},
                      SpecCase{"no_on_drift", "apiVersion: vesk.dev/v1alpha1\nmetadata:\n  name: a\nspec: {}\n",
                               "sync spec not defined for asset 'a'"}),
    [](const auto& info) { return info.param.name; });

TEST(SyncTaskErrors, AStorageErrorBecomesAnIoSyncError) {
  EXPECT_EQ(storage_to_sync_error(storage::StorageError::io_text("disk gone")).display(), "I/O error: I/O error: disk gone");
  EXPECT_EQ(storage_to_sync_error(storage::StorageError::invalid_filename("a/b")).display(),
            "I/O error: invalid filename: a/b");
}

}  // namespace
}  // namespace vesk::runtime::serve::testing
