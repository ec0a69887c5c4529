// The serve sync task's fixture: a runtime, a temporary state directory with
// its log database, a lock store (local unless a test sets another), a
// recording notifier and log sink; and the table of a lock held throughout.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "runtime/log/store.hpp"
#include "runtime/serve/reconciler.hpp"
#include "runtime/storage/local_lock.hpp"
#include "runtime/sync/child_watch.hpp"
#include "serve_fixture.hpp"
#include "support/record.hpp"

namespace vesk::runtime::serve::testing {

namespace asio = boost::asio;
using namespace sync::testing;

// A notifier that records each event's display text, can wait before answering to act like a slow
// Slack, and can be set to fail.
class RecordingNotifier final : public notify::Notifier {
 public:
  asio::awaitable<notify::NotifyResult<void>> notify(notify::NotifyEvent event) override {
    // The delay runs on the coroutine's executor before the mutex is taken, so a slow notification
    // never blocks callers of sent().
    if (delay > std::chrono::milliseconds::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::lock_guard lock(mutex_);
    // The event is recorded before the failure is returned, so a failing notifier still shows in
    // sent() what was attempted.
    sent_.push_back(event.display());
    if (fail) co_return std::unexpected(notify::NotifyError::slack_api("channel_not_found"));
    co_return notify::NotifyResult<void>{};
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool fail = false;
  std::chrono::milliseconds delay{0};  // a slow Slack

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// One sync_logs row as read back by rows(). paths_null is true only when both stdout_path and
// stderr_path are null.
struct Row {
  std::string execution_id, stage, sync_type;
  bool paths_null = false;
};

// Each test gets a fresh runtime, a temporary directory and a local lock store. Members are
// initialised in declaration order, so state_ is built from dir_ before this constructor runs.
class SyncTask : public ::testing::Test {
 public:
  SyncTask() {
    // The logs directory must exist before a sync opens its log database under the state
    // directory.
    fs::create_directories(state_ / "logs");
    // A test may replace lock_ with another store, but must do so before calling input(), which
    // copies this pointer.
    lock_ = std::make_shared<storage::LocalSyncLock>(state_ / "locks");
  }

  // A compiled asset whose onDrift entries run the given shell scripts.
  std::string compiled(const std::string& name, std::vector<std::string> scripts) const {
    return text_of(asset_of(name, std::move(scripts)));
  }

  static std::string text_of(const compile::CompiledAsset& asset) {
    auto text = to_yaml_text(asset);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // Each script becomes one onDrift entry with DIR set to the test directory, so a script leaves
  // marker files there for the test to check.
  compile::CompiledAsset asset_of(const std::string& name, std::vector<std::string> scripts) const {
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
    return asset;
  }

  // Two inputs, "a" and "b", that share one permit of their connection.
  std::pair<SyncTaskInput, SyncTaskInput> sharing_one_permit(const std::string& a_script, std::uint32_t a_attempts,
                                                             const std::string& b_script) {
    // One semaphore with a single permit is shared by both inputs, so whichever sync takes it
    // first keeps the other waiting.
    auto permits = std::make_shared<rt::AsyncSemaphore>(rt_->executor(), 1);
    auto a = input(compiled("a", {a_script}), a_attempts);
    a.permits = permits;
    auto b = input(compiled("b", {b_script}), 1);
    b.name = "b";
    b.permits = permits;
    return {std::move(a), std::move(b)};
  }

  SyncTaskInput input(std::string yaml, std::uint32_t attempts) {
    SyncTaskInput in;
    in.name = "a";
    in.compiled_yaml = std::move(yaml);
    in.lock = lock_;
    in.notifier = notifier_;
    // Every input is for asset "a". With retry_interval_secs at 1, each wait between attempts on a
    // held lock costs one second.
    in.lock_settings = {.ttl_secs = 900, .retry_interval_secs = 1, .max_attempts = attempts};
    in.default_timeout = duration("1m");
    in.state_dir = state_;
    in.log = EventLog(&sink_);
    return in;
  }

  // Blocks the calling thread until the sync task's coroutine has finished on the runtime.
  SyncTaskOutcome run(SyncTaskInput in) { return rt_->block_on(spawn_sync(std::move(in))); }

  void hold_lock(const std::string& owner = "someone-else") {
    // The lock for "a" is held for 15 minutes under another owner, longer than any test runs, so
    // every attempt finds it held until a test releases it.
    auto held = lock_->acquire("a", duration("15m"), owner);
    ASSERT_TRUE(held.has_value() && *held);
  }

  std::vector<Row> rows() {
    // Reopens the log store from disk and reads every sync_logs row from offset 0 as JSON lines,
    // so the test sees what was persisted rather than anything in memory.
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

  // Declared first, so it is built before, and destroyed after, every member below.
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path state_ = dir_ / "state";
  std::shared_ptr<const storage::SyncLock> lock_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  RecordingSink sink_;
};

// One row of the held-lock table: the attempts allowed, the log rows expected as (stage, status),
// and the whole seconds the task should spend waiting.
struct HeldCase {
  std::string name;
  std::uint32_t attempts;
  std::vector<std::pair<std::string, std::string>> rows;  // (stage, status)
  int sleeps;
};

inline std::vector<HeldCase> held_cases() {
  // With three attempts, attempts 1 and 2 each wait one retry interval, so two seconds pass before
  // attempt 3 records the skip. One attempt skips at once. Zero attempts still write a single
  // skipped row, numbered 0.
  return {HeldCase{"three", 3, {{"lock_retry_1", "waiting"}, {"lock_retry_2", "waiting"}, {"lock_retry_3", "skipped"}}, 2},
          HeldCase{"one", 1, {{"lock_retry_1", "skipped"}}, 0}, HeldCase{"none", 0, {{"lock_retry_0", "skipped"}}, 0}};
}

// A lock held by another owner throughout: the waits and the skip.
inline void check_held(SyncTask& t, const HeldCase& c) {
  t.hold_lock();
  const auto started = std::chrono::steady_clock::now();
  const auto out = t.run(t.input(t.compiled("a", {"touch \"$DIR/ran\""}), c.attempts));
  const auto took = std::chrono::steady_clock::now() - started;
  // The run must take at least `sleeps` seconds and less than 900ms more, so one extra one-second
  // retry wait would fail the check.
  EXPECT_GE(took, std::chrono::seconds(c.sleeps));
  EXPECT_LT(took, std::chrono::seconds(c.sleeps) + 900ms);

  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_EQ(out.name, "a");
  EXPECT_TRUE(out.result->success);
  EXPECT_TRUE(out.result->stages.empty());
  EXPECT_EQ(out.result->asset_name, "a");
  EXPECT_FALSE(fs::exists(t.dir_ / "ran"));

  const auto written = t.rows();
  // Every lock row carries the skipped task's execution id and no output paths.
  ASSERT_EQ(written.size(), c.rows.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].stage, c.rows[i].first);
    EXPECT_EQ(written[i].sync_type, c.rows[i].second);
    EXPECT_EQ(written[i].execution_id, out.result->execution_id);  // the lock owner id
    EXPECT_TRUE(written[i].paths_null);
  }
  // Sent in a task of its own once the sync task has ended.
  EXPECT_TRUE(eventually([&] { return !t.notifier_->sent().empty(); }));
  EXPECT_EQ(t.notifier_->sent(),
            std::vector<std::string>{"[vesk] Asset `a` sync skipped: lock for ref `a` unavailable after retries"});
  // One "lock held, waiting" message is logged per attempt, so the zero-attempt case logs none.
  EXPECT_EQ(t.sink_.with_message("lock held, waiting").size(), c.attempts);
  const auto skipped = t.sink_.with_message("skipping sync, lock unavailable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("attempts"), std::to_string(c.attempts));
  EXPECT_EQ(skipped[0].field("sync_ref"), "a");
  EXPECT_EQ(skipped[0].target, "vesk_core::runtime::serve::reconciler");
  // The other owner's lock is untouched: still live, and still theirs.
  auto again = t.lock_->acquire("a", duration("15m"), "third");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_TRUE(t.lock_->release("a", "someone-else").has_value());
  EXPECT_EQ(t.lock_->acquire("a", duration("15m"), "third"), true);
}

}  // namespace vesk::runtime::serve::testing
