// The serve sync task on a real runtime, with real child processes, the local
// lock store and the log database in a temporary state directory.
#include "sync_task_fixture.hpp"

namespace vesk::runtime::serve::testing {
namespace {

class SyncTaskHeld : public SyncTask, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(SyncTaskHeld, WaitsRecordsSkipsNotifiesAndReportsSuccess) { check_held(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, SyncTaskHeld, ::testing::ValuesIn(held_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(SyncTask, AZeroAttemptSkipNeverTouchesTheLock) {
  // With zero attempts the task never calls acquire, so no lock file appears, yet the skip is
  // still notified exactly once.
  const auto out = run(input(compiled("a", {"true"}), 0));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
  EXPECT_TRUE(eventually([&] { return notifier_->sent().size() == 1u; }));
}

TEST_F(SyncTask, ALockFreedBeforeTheSecondAttemptSyncsWithAFreshExecutionId) {
  hold_lock();
  // The release comes 300ms in, during the first one-second wait, so attempt 2 finds the lock
  // free.
  std::thread freer([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(lock_->release("a", "someone-else").has_value());
  });
  // The step writes the execution id it was given into a file, so the test can compare it with the
  // result's id.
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
  // The lock row from attempt 1 carries a different id from the execution that finally ran.
  EXPECT_NE(out.result->execution_id, written[0].execution_id);
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));  // released
  EXPECT_TRUE(notifier_->sent().empty());
}

// One permit for two assets: the sync of b waits while a holds the permit
// through its lock waits.
TEST_F(SyncTask, ThePermitIsHeldThroughTheLockWaits) {
  hold_lock();
  // Asset a has two attempts, so it waits one second between them; b must finish its run before
  // the skip is checked.
  auto [a, b] = sharing_one_permit("true", 2, "touch \"$DIR/b-ran\"");
  const auto ex = rt::spawn_executor(rt_->executor());
  auto first = asio::co_spawn(ex, spawn_sync(a), asio::use_future);
  // b is started only after a has logged its first wait, and so already holds the permit.
  ASSERT_TRUE(eventually([&] { return !sink_.with_message("lock held, waiting").empty(); }));
  auto second = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_sync(b), asio::use_future);
  // 500ms falls within a's one-second wait, so b must still be blocked on the permit.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir_ / "b-ran"));  // a is between its attempts
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get().result.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "b-ran"));
  // a's second attempt also finds the lock held, so it skips with no stages.
  EXPECT_TRUE(first.get().result->stages.empty());  // skipped
}

TEST_F(SyncTask, OnlyTheFirstOnDriftEntrySyncs) {
  // There are two onDrift entries, but only the first one runs. No lock wait happens, so no rows
  // are written.
  const auto out = run(input(compiled("a", {"touch \"$DIR/first\"", "touch \"$DIR/second\""}), 3));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "first"));
  EXPECT_FALSE(fs::exists(dir_ / "second"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(SyncTask, AFailedStepIsAFailedResultAndTheLockIsReleased) {
  // A step that exits with 3 yields a result with success false, not an error, and the exit code
  // is kept on the stage.
  const auto out = run(input(compiled("a", {"exit 3"}), 3));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(out.result->success);
  EXPECT_EQ(out.result->stages.at(0).exit_code, 3);
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
}

TEST_F(SyncTask, AReleaseFailureWarnsAndTheSyncStillSucceeds) {
  // The step replaces its own lock by a directory that cannot be removed.
  const std::string lock_file = (state_ / "locks" / "a.lock").string();
  // The step removes the lock file and puts a non-empty directory at its path, so the release
  // fails. The sync itself still reports success.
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
  // The script records its own pid and a background child's pid, then waits on the child, so the
  // step keeps running until it is cancelled.
  const auto in = input(compiled("a", {"echo $$ > \"$DIR/pid\"; sleep 30 & echo $! > \"$DIR/child\"; wait"}), 3);
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_sync(in),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const pid_t step = pid_from(dir_ / "pid");
  const pid_t child = pid_from(dir_ / "child");
  ASSERT_GT(step, 0);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(fs::exists(state_ / "locks" / "a.lock"));
  // The signal is emitted on the runtime's executor through post, where the task's coroutines run,
  // not on the test thread.
  asio::post(rt::spawn_executor(rt_->executor()), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // get() rethrows if the task ended by an exception. Either way of ending is accepted here.
  try {
    (void)done.get();
  } catch (...) {
    // The task ended by its cancellation.
  }
  // Both the shell and its background child must die, which shows the kill reaches the step's
  // whole group and not just its first process.
  EXPECT_TRUE(eventually([&] { return dead(step) && dead(child); }));
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
}

// A stop that comes once the first step has started calls nothing off: the
// pre, run and post steps all run to their end, as a running step does at
// the stop.
TEST_F(SyncTask, AStopAfterTheFirstStepHasStartedLetsEveryStageRun) {
  auto asset = asset_of("a", {"touch \"$DIR/run\""});
  auto& sync = asset.spec.on_drift.edit().front().sync;
  sync.pre = make_step({"/bin/sh", "-c", "touch \"$DIR/pre-began\"; sleep 0.5; touch \"$DIR/pre\""},
                       {{"DIR", dir_.path().string()}});
  sync.post = make_step({"/bin/sh", "-c", "touch \"$DIR/post\""}, {{"DIR", dir_.path().string()}});
  auto in = input(text_of(asset), 3);
  // The stop handle is copied before `in` is moved, so the test can still request the stop.
  const rt::Stop stop = in.stop;
  auto done = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_sync(std::move(in)), asio::use_future);
  // The stop is requested while pre is running: after its first marker is written and before its
  // sleep ends.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "pre-began"); }));
  stop.request();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const auto out = done.get();
  EXPECT_FALSE(out.not_started);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_TRUE(out.result->success);
  EXPECT_EQ(out.result->stages.size(), 3u);
  for (const char* marker : {"pre", "run", "post"}) EXPECT_TRUE(fs::exists(dir_ / marker)) << marker;
  // Once a step has started, the stop is not reported as a refusal to start.
  EXPECT_TRUE(sink_.with_message("sync not started: shutting down").empty());
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
}

// A lock store whose acquire takes a while, as a remote one may.
class SlowLock final : public storage::SyncLock {
 public:
  explicit SlowLock(std::shared_ptr<const storage::SyncLock> inner) : inner_(std::move(inner)) {}
  storage::StorageResult<bool> acquire(std::string_view name, const Duration& ttl, std::string_view owner) const override {
    // The sleep blocks the calling thread, not just the coroutine, before delegating to the real
    // store.
    std::this_thread::sleep_for(400ms);
    return inner_->acquire(name, ttl, owner);
  }
  storage::StorageResult<void> release(std::string_view name, std::string_view owner) const override {
    return inner_->release(name, owner);
  }

 private:
  std::shared_ptr<const storage::SyncLock> inner_;
};

// Cancelled while its acquire is still running: the lock the acquire then
// takes is given back, not left to its time to live.
TEST_F(SyncTask, CancelledDuringTheAcquireLeavesNoLock) {
  auto in = input(compiled("a", {"touch \"$DIR/ran\""}), 3);
  in.lock = std::make_shared<SlowLock>(lock_);
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_sync(in),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The cancel comes about 100ms in, while the 400ms acquire is still sleeping.
  std::this_thread::sleep_for(100ms);
  asio::post(rt::spawn_executor(rt_->executor()), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  try {
    (void)done.get();
  } catch (...) {
    // The task ended by its cancellation.
  }
  // By then the slow acquire has returned and taken the lock, so any lock file left now would be
  // one that was never given back.
  std::this_thread::sleep_for(700ms);  // the acquire has finished by now
  EXPECT_FALSE(fs::exists(state_ / "locks" / "a.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  // A new owner can take the lock at once, so it was released rather than left to expire.
  EXPECT_EQ(lock_->acquire("a", duration("15m"), "next"), true);
}

TEST_F(SyncTask, ANotificationFailureWarnsAndTheSkipStands) {
  notifier_->fail = true;
  hold_lock();
  // One attempt against a held lock skips at once and sends the failing notification.
  const auto out = run(input(compiled("a", {"true"}), 1));
  ASSERT_TRUE(out.result.has_value());
  ASSERT_TRUE(eventually([&] { return !sink_.with_message("notification failed").empty(); }));
  const auto warn = sink_.with_message("notification failed");
  ASSERT_EQ(warn.size(), 1u);
  // The warning carries the notifier's own error text.
  EXPECT_EQ(warn[0].field("error"), "slack api error: channel_not_found");
}

// A Slack that takes its time: the skipped sync neither waits for its
// notification nor holds the connection's permit meanwhile.
TEST_F(SyncTask, ASlowLockSkipNotificationHoldsNoSyncSlot) {
  // The notification takes 3s, yet both syncs must finish within 2s. So the skip neither waits for
  // it nor keeps the single permit; it is sent later, within the 6s allowed.
  notifier_->delay = 3s;
  hold_lock();
  auto [a, b] = sharing_one_permit("true", 1, "touch \"$DIR/b-ran\"");
  const auto started = std::chrono::steady_clock::now();
  const auto skipped = run(a);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(skipped.result.has_value() && skipped.result->stages.empty());
  const auto other = run(b);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(other.result.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "b-ran"));
  EXPECT_TRUE(notifier_->sent().empty());
  EXPECT_TRUE(eventually([&] { return notifier_->sent().size() == 1u; }, 6s));
}

// A lock store that remembers the time to live each acquire asked for.
class TtlRecordingLock final : public storage::SyncLock {
 public:
  explicit TtlRecordingLock(std::shared_ptr<const storage::SyncLock> inner) : inner_(std::move(inner)) {}
  storage::StorageResult<bool> acquire(std::string_view name, const Duration& ttl, std::string_view owner) const override {
    std::lock_guard lock(mu_);
    // Records the ttl in whole seconds on each acquire, before delegating, so a failed acquire is
    // recorded as well.
    ttls_.push_back(ttl.secs());
    return inner_->acquire(name, ttl, owner);
  }
  storage::StorageResult<void> release(std::string_view name, std::string_view owner) const override {
    return inner_->release(name, owner);
  }
  std::vector<std::uint64_t> ttls() const {
    std::lock_guard lock(mu_);
    return ttls_;
  }

 private:
  std::shared_ptr<const storage::SyncLock> inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::uint64_t> ttls_;
};

// The lock outlives every stage the sync may run: a short `lockTtlSeconds`
// is stretched to the stages' time-outs plus a minute, a longer one stays.
struct TtlCase {
  std::string name;
  std::uint64_t configured;
  std::optional<std::string> step_timeout;  // none: the default time-out (1m)
  std::uint64_t expected;
};
class SyncTaskTtl : public SyncTask, public ::testing::WithParamInterface<TtlCase> {};

// The pre step always has a 10s time-out, and the run step has the case's time-out or the default.
TEST_P(SyncTaskTtl, TheLockLivesAsLongAsTheStagesMay) {
  const auto& c = GetParam();
  auto recording = std::make_shared<TtlRecordingLock>(lock_);
  auto asset = asset_of("a", {"true"});
  auto& sync = asset.spec.on_drift.edit().front().sync;
  if (c.step_timeout) sync.run.timeout = duration(*c.step_timeout);
  sync.pre = make_step({"/bin/sh", "-c", "true"}, {});
  sync.pre->timeout = duration("10s");
  auto in = input(text_of(asset), 1);
  in.lock = recording;
  in.lock_settings.ttl_secs = c.configured;
  const auto out = run(in);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_EQ(recording->ttls(), std::vector<std::uint64_t>{c.expected});
}

// For example, a configured 2 is below 10+8+60=78, so 78 is asked for. With no run time-out, the
// 1m default gives 10+60+60=130. A configured 900 already exceeds 78 and is kept.
INSTANTIATE_TEST_SUITE_P(Table, SyncTaskTtl,
                         ::testing::Values(TtlCase{"stretched", 2, "8s", 10 + 8 + 60},
                                           TtlCase{"default_timeout", 2, std::nullopt, 10 + 60 + 60},
                                           TtlCase{"configured_longer", 900, "8s", 900}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SyncTask, ALockRowThatCannotBeWrittenOnlyWarns) {
  hold_lock();
  // The logs directory is removed and the state directory points where nothing exists, so the log
  // store for the lock row cannot be opened. The skip result still stands.
  fs::remove_all(state_ / "logs");
  auto in = input(compiled("a", {"true"}), 1);
  in.state_dir = dir_ / "missing";  // no directory for the database
  const auto out = run(in);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(sink_.with_message("failed to open log store for lock skip log").size(), 1u);
}


// `error` is the expected start of the error's display text.
struct SpecCase {
  std::string name;
  std::string yaml;
  std::string error;
};
class SyncTaskSpec : public SyncTask, public ::testing::WithParamInterface<SpecCase> {};

// A bad spec fails before any lock is touched: the locks directory is never created and no rows
// are written.
TEST_P(SyncTaskSpec, FailsBeforeAnyLockOrRow) {
  const auto out = run(input(GetParam().yaml, 3));
  ASSERT_FALSE(out.result.has_value());
  // Only a prefix is compared, since the not_yaml message ends with the parser's own text.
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
  // An I/O storage error displays its own "I/O error:" prefix, so converting it yields the prefix
  // twice, while other kinds keep their own wording under a single prefix.
  EXPECT_EQ(storage_to_sync_error(storage::StorageError::io_text("disk gone")).display(), "I/O error: I/O error: disk gone");
  EXPECT_EQ(storage_to_sync_error(storage::StorageError::invalid_filename("a/b")).display(),
            "I/O error: invalid filename: a/b");
}

}  // namespace
}  // namespace vesk::runtime::serve::testing
