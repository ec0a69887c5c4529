// The state machine through Reconciler::step: event sequences on a fake clock
// and the commands and log events they lead to.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace vesk::runtime::serve::testing {
namespace {

using Task = event::Lost::Task;
using T = std::vector<std::string>;

TEST(Reconcile, DriftSyncPostSyncCheckReadyAndNoFurtherSync) {
  Harness h;
  EXPECT_EQ(h.start({asset("a", 60)}), (T{"eval a", "wake +60s"}));
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake +60s"}));
  h.clock.advance(5s);
  EXPECT_EQ(h.synced("a"), (T{"log-sync a", "eval a post", "wake +55s"}));
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "wake +60s"}));
  // Due 60 s after the check; while it evaluates nothing else can fall due.
  EXPECT_EQ(h.after(60s), (T{"eval a", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "wake +60s"}));
  EXPECT_TRUE(h.state().readiness().at("a"));
  EXPECT_TRUE(h.state().post_sync().empty());
  const auto synced = h.sink.with_message("sync completed");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].field("success"), "true");
  EXPECT_EQ(synced[0].target, "vesk_core::runtime::serve::state");
  ASSERT_EQ(h.sink.with_message("evaluated").size(), 3u);
  EXPECT_EQ(h.sink.with_message("evaluated")[0].field("ready"), "false");
}

// Three failed syncs of an asset due every 30 s: the back-offs are exactly
// 30 s and 60 s, the third suspends naming 3 with its execution id, and after
// an outside removal the fourth suspends again, still naming 3.
TEST(Reconcile, ThreeFailuresBackOffThenSuspendAndTheFourthSuspendsAgain) {
  Harness h;
  h.start({asset("a", 30)});
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake +30s"}));
  EXPECT_EQ(h.synced("a", false, "e1"), (T{"log-sync a", "eval a post", "wake +30s"}));
  EXPECT_EQ(h.backoff_left("a"), 30s);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake +30s"}));  // refused: backing off
  h.after(30s);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake +30s"}));  // the deadline itself admits
  EXPECT_EQ(h.synced("a", false, "e2"), (T{"log-sync a", "eval a post", "wake +30s"}));
  EXPECT_EQ(h.backoff_left("a"), 60s);
  h.evaluated_drifted("a");
  h.after(30s);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake +30s"}));  // 30 s into 60
  h.after(30s);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake +30s"}));
  EXPECT_EQ(h.synced("a", false, "e3"),
            (T{"log-sync a", "notify [vesk] Asset `a` suspended: 3 consecutive sync failures", "eval a post",
               "wake +30s"}));
  ASSERT_TRUE(h.store->flags.contains("a"));
  EXPECT_EQ(h.store->flags.at("a").reason, "3 consecutive sync failures");
  EXPECT_EQ(h.store->flags.at("a").execution_id, "e3");
  EXPECT_EQ(h.store->flags.at("a").suspended_at, "2026-01-01T00:01:30+00:00");
  EXPECT_EQ(h.state().guardrail().failures().at("a"), 3u);

  // Suspended: evaluated on schedule, never synced.
  h.evaluated_drifted("a");
  h.after(30s);
  h.evaluated_drifted("a");
  h.after(30s);
  h.evaluated_drifted("a");
  h.after(30s);
  h.evaluated_drifted("a");
  h.after(30s);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake +30s"}));  // back-off over, still flagged
  h.store->drop("a");  // resumed from outside
  h.after(30s);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake +30s"}));
  EXPECT_EQ(h.synced("a", false, "e4"),
            (T{"log-sync a", "notify [vesk] Asset `a` suspended: 3 consecutive sync failures", "eval a post",
               "wake +30s"}));
  EXPECT_EQ(h.store->flags.at("a").execution_id, "e4");
  EXPECT_EQ(h.state().guardrail().failures().at("a"), 4u);
  EXPECT_EQ(h.backoff_left("a"), 240s);
}

// How the third failure came decides the flag's execution id.
enum class Failure { Result, Error, Lost };
struct ThirdFailureCase {
  Failure how;
  std::optional<std::string> execution_id;
  std::vector<std::string> commands;
};
class ThirdFailure : public ::testing::TestWithParam<ThirdFailureCase> {};

TEST_P(ThirdFailure, SuspendsWithTheExecutionIdOfAResultOnly) {
  Harness h;
  h.start({asset("a")});
  for (int i = 0; i < 3; ++i) {
    h.clock.advance(2000s);  // past any back-off
    ASSERT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake none"})) << i;
    Harness::Texts out;
    if (i < 2 || GetParam().how == Failure::Result) out = h.synced("a", false, "e" + std::to_string(i + 1));
    else if (GetParam().how == Failure::Error) out = h.sync_error("a");
    else out = h.lost(Task::Sync, "a");
    if (i == 2) EXPECT_EQ(out, GetParam().commands);
  }
  ASSERT_TRUE(h.store->flags.contains("a"));
  EXPECT_EQ(h.store->flags.at("a").execution_id, GetParam().execution_id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThirdFailure,
    ::testing::Values(
        ThirdFailureCase{Failure::Result, "e3",
                         {"log-sync a", "notify [vesk] Asset `a` suspended: 3 consecutive sync failures",
                          "eval a post", "wake none"}},
        ThirdFailureCase{Failure::Error, std::nullopt,
                         {"notify [vesk] Asset `a` suspended: 3 consecutive sync failures", "eval a post",
                          "wake none"}},
        ThirdFailureCase{Failure::Lost, std::nullopt,
                         {"notify [vesk] Asset `a` suspended: 3 consecutive sync failures", "eval a post",
                          "wake none"}}));

// Ready conditions before the sync, and the post-sync check's outcome.
struct DegradationCase {
  std::optional<unsigned> before;  // none: no evaluation before the sync
  std::optional<unsigned> after;   // none: the check fails with an error
  std::optional<std::string> reason;
};
class Degradation : public ::testing::TestWithParam<DegradationCase> {};

TEST_P(Degradation, SuspendsOnlyWhenFewerConditionsAreReadyAfterTheSync) {
  const auto& c = GetParam();
  // With an earlier count the sync follows a drifted evaluation; without one
  // it is the downstream sync of an upstream that became Ready.
  Harness h(c.before ? std::vector<compile::GraphEdge>{} : edges({{"up", "a"}}));
  Harness::Texts out;
  if (c.before) {
    h.start({asset("a")});
    out = h.evaluated("a", *c.before, 4);
  } else {
    h.start({asset("a"), asset("up")});
    out = h.evaluated_ready("up");
  }
  ASSERT_NE(std::find(out.begin(), out.end(), "sync a"), out.end());
  ASSERT_EQ(h.synced("a"), (T{"log-sync a", "eval a post", "wake none"}));
  out = c.after ? h.evaluated("a", *c.after, 4) : h.evaluation_failed("a");
  const bool suspended = h.store->flags.contains("a");
  EXPECT_EQ(suspended, c.reason.has_value());
  if (c.reason) {
    EXPECT_EQ(h.store->flags.at("a").reason, *c.reason);
    EXPECT_EQ(h.store->flags.at("a").execution_id, std::nullopt);
    EXPECT_NE(std::find(out.begin(), out.end(), "notify [vesk] Asset `a` suspended: " + *c.reason), out.end());
  }
  EXPECT_EQ(h.state().ready_counts().at("a"), c.after.value_or(0));
}

INSTANTIATE_TEST_SUITE_P(Table, Degradation,
                         ::testing::Values(DegradationCase{3, 1, "degradation after sync: ready conditions 3 → 1"},
                                           DegradationCase{1, 1, std::nullopt}, DegradationCase{1, 2, std::nullopt},
                                           DegradationCase{std::nullopt, 0, std::nullopt},
                                           DegradationCase{2, std::nullopt,
                                                           "degradation after sync: ready conditions 2 → 0"},
                                           DegradationCase{0, std::nullopt, std::nullopt}));

TEST(Reconcile, ADegradationIsOnlyJudgedOnThePostSyncCheck) {
  Harness h;
  h.start({asset("a", 10)});
  h.evaluated("a", 3, 4);
  h.synced("a", false);  // a failed sync is still followed by the check
  h.evaluated("a", 3, 4);
  h.after(10s);
  h.evaluated("a", 1, 4);  // an ordinary evaluation: no comparison
  EXPECT_TRUE(h.store->flags.empty());
}

struct UnsuspendCase {
  std::string name;
  bool fail_exists;
  bool fail_remove;
  bool flag_stays;
  bool guardrail_cleared;
  std::vector<std::string> messages;  // of the state's log events after "evaluated"
};
class AutoUnsuspend : public ::testing::TestWithParam<UnsuspendCase> {};

TEST_P(AutoUnsuspend, AReadyEvaluationReleasesTheFlag) {
  const auto& c = GetParam();
  Harness h;
  h.start({asset("a")});
  h.evaluated_drifted("a");
  ASSERT_EQ(h.synced("a", false), (T{"log-sync a", "eval a post", "wake none"}));
  h.store->put("a");
  if (c.fail_exists) h.store->fail_exists.insert("a");
  if (c.fail_remove) h.store->fail_remove.insert("a");
  h.sink.clear();
  h.evaluated_ready("a");
  EXPECT_EQ(h.store->flags.contains("a"), c.flag_stays);
  EXPECT_EQ(h.state().guardrail().failures().contains("a"), !c.guardrail_cleared);
  std::vector<std::string> messages;
  for (const auto& e : h.sink.events()) messages.push_back(e.message);
  EXPECT_EQ(messages, c.messages);
  if (c.fail_remove) {
    const auto warn = h.sink.with_message("failed to remove suspended flag");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, vesk::log::Level::Warn);
    EXPECT_EQ(warn[0].field("asset"), "a");
    EXPECT_EQ(warn[0].field("error"), "I/O error: remove refused");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutoUnsuspend,
    ::testing::Values(UnsuspendCase{"removed", false, false, false, true, {"evaluated", "asset is Ready, auto-unsuspending"}},
                      UnsuspendCase{"remove fails", false, true, true, false,
                                    {"evaluated", "failed to remove suspended flag"}},
                      UnsuspendCase{"exists fails", true, false, true, false, {"evaluated"}}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// A sync that exits 0 without restoring the asset (or a check that cannot
// run, which asks for a sync every time) backs off: no sync and evaluation
// again at once, for ever. It is no failed sync.
TEST(Reconcile, ASyncThatRestoresNothingBacksOff) {
  for (const bool error : {false, true}) {
    SCOPED_TRACE(error ? "evaluation error" : "still drifted");
    Harness g;
    g.start({asset("a", 10, true, true)});
    const auto first = error ? g.evaluation_failed("a") : g.evaluated_drifted("a");
    EXPECT_EQ(first.back(), "wake +10s");
    EXPECT_NE(std::find(first.begin(), first.end(), "sync a"), first.end());
    EXPECT_EQ(g.synced("a"), (T{"log-sync a", "eval a post", "wake +10s"}));
    const auto again = error ? g.evaluation_failed("a") : g.evaluated_drifted("a");
    EXPECT_EQ(std::find(again.begin(), again.end(), "sync a"), again.end());
    EXPECT_EQ(g.reconciler.state().guardrail().ineffective().at("a"), 1u);
    EXPECT_FALSE(g.reconciler.state().guardrail().failures().contains("a"));
    // Once the back-off has passed, the next due evaluation syncs again.
    g.clock.advance(std::chrono::seconds(30));
    g.fire();
    const auto later = error ? g.evaluation_failed("a") : g.evaluated_drifted("a");
    EXPECT_NE(std::find(later.begin(), later.end(), "sync a"), later.end());
  }
}

// A sync skipped because another holder kept the lock ran nothing: the
// asset's failures and back-offs are cleared and it is evaluated again (no
// check after a sync: a drop in Ready conditions there is another host's
// doing). Still drifted, its sync waits for the retry interval, at least a
// second, also for an asset without an interval, then starts again.
struct LockSkipCase {
  std::string name;
  std::optional<std::uint64_t> interval;
  std::chrono::seconds retry;     // the setting
  std::chrono::seconds expected;  // the wait after the skip
};
class ReconcileLockSkip : public ::testing::TestWithParam<LockSkipCase> {};

TEST_P(ReconcileLockSkip, IsRetriedAfterTheIntervalWithoutBackOff) {
  const auto& c = GetParam();
  Harness g({}, Limits{std::nullopt, std::nullopt, c.retry});
  g.start({asset("a", c.interval, true, true)});
  // An earlier failed sync: a failure and a back-off to clear.
  g.evaluated("a", 2, 3);
  g.sync_error("a");
  ASSERT_EQ(g.reconciler.state().guardrail().failures().at("a"), 1u);
  g.evaluated("a", 2, 3);
  g.clock.advance(kFirstBackoff);
  if (c.interval) g.fire();
  const auto drifted = g.evaluated("a", 2, 3);
  ASSERT_NE(std::find(drifted.begin(), drifted.end(), "sync a"), drifted.end());

  const auto skipped = g.lock_skipped("a");
  EXPECT_EQ(std::vector<std::string>(skipped.begin(), skipped.end() - 1), (T{"log-sync a", "eval a"}));
  EXPECT_FALSE(g.reconciler.state().guardrail().failures().contains("a"));
  EXPECT_FALSE(g.reconciler.state().guardrail().backoff_until().contains("a"));
  EXPECT_FALSE(g.reconciler.state().post_sync().contains("a"));

  // Fewer Ready conditions than before: no suspension, no back-off; the sync
  // is queued and the timer set for the end of the retry interval.
  const auto still = g.evaluated("a", 1, 3);
  EXPECT_TRUE(g.store->flags.empty());
  EXPECT_EQ(std::find(still.begin(), still.end(), "sync a"), still.end());
  EXPECT_EQ(still.back(), fmt::format("wake +{}s", c.expected.count())) << fmt::format("{}", fmt::join(still, ", "));
  EXPECT_FALSE(g.reconciler.state().guardrail().ineffective().contains("a"));
  EXPECT_TRUE(g.reconciler.state().sync_queue().contains("a"));

  g.clock.advance(c.expected - std::chrono::milliseconds(1));
  const auto early = g.fire();
  EXPECT_EQ(std::find(early.begin(), early.end(), "sync a"), early.end());
  const auto due = g.after(std::chrono::milliseconds(1));
  EXPECT_NE(std::find(due.begin(), due.end(), "sync a"), due.end()) << fmt::format("{}", fmt::join(due, ", "));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReconcileLockSkip,
    ::testing::Values(LockSkipCase{"no_interval", std::nullopt, std::chrono::seconds(5), std::chrono::seconds(5)},
                      LockSkipCase{"retry_zero_waits_a_second", std::nullopt, std::chrono::seconds(0),
                                   std::chrono::seconds(1)},
                      LockSkipCase{"with_interval", 3600, std::chrono::seconds(2), std::chrono::seconds(2)}),
    [](const auto& info) { return info.param.name; });

// An evaluation that was running when the skipped sync was tried saw the
// asset as it is (nothing ran): its outcome counts, and a drifted one queues
// the retry. Here the downstream's sync starts while its evaluation runs,
// once its upstream's check after a sync finds the upstream Ready again.
TEST(Reconcile, AnEvaluationRunningThroughALockSkipCounts) {
  Harness g(edges({{"up", "d"}}), Limits{std::nullopt, std::nullopt, std::chrono::seconds(3)});
  EXPECT_EQ(g.start({asset("up", 60, true, true), asset("d", std::nullopt, true, true)}, {{"up", true}, {"d", false}}),
            (T{"eval d", "wake +60s"}));
  EXPECT_EQ(g.after(std::chrono::seconds(60)), (T{"eval up", "wake none"}));
  g.evaluated_drifted("up");
  g.synced("up");
  const auto up_ready = g.evaluated_ready("up");
  ASSERT_NE(std::find(up_ready.begin(), up_ready.end(), "sync d"), up_ready.end());
  ASSERT_TRUE(g.reconciler.state().stale().contains("d"));
  const auto skipped = g.lock_skipped("d");
  EXPECT_EQ(std::find(skipped.begin(), skipped.end(), "eval d"), skipped.end());  // one runs already
  const auto out = g.evaluated_drifted("d");
  EXPECT_EQ(out.back(), "wake +3s") << fmt::format("{}", fmt::join(out, ", "));
  EXPECT_TRUE(g.reconciler.state().sync_queue().contains("d"));
}

TEST(Reconcile, AFailedFlagWriteWarnsAndStillNotifies) {
  Harness g;
  g.store->fail_write.insert("a");
  g.start({asset("a", 10, true, true)});
  g.evaluated("a", 2, 3);
  g.synced("a");
  const auto out = g.evaluated("a", 1, 3);
  // Not suspended (the flag could not be written), but the sync did not
  // restore the asset: it backs off rather than syncing again at once.
  EXPECT_EQ(out, (T{"log-eval a", "notify [vesk] Asset `a` suspended: degradation after sync: ready conditions 2 → 1",
                    "wake +10s"}));
  EXPECT_TRUE(g.store->flags.empty());
  const auto warn = g.sink.with_message("failed to write suspended flag");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("asset"), "a");
  EXPECT_EQ(warn[0].field("error"), "I/O error: write refused");
}

TEST(Reconcile, AnEvaluationErrorIsNotifiedFirstAndRequestsASync) {
  Harness h;
  h.start({asset("a", 10)});
  EXPECT_EQ(h.evaluation_failed("a", "sh exited"),
            (T{"notify [vesk] Asset `a` evaluation failed: command error: sh exited", "sync a", "wake +10s"}));
  const auto err = h.sink.with_message("evaluation failed");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, vesk::log::Level::Error);
  EXPECT_EQ(err[0].field("error"), "command error: sh exited");
}

TEST(Reconcile, ASyncErrorIsNotWrittenAndFollowedByTheCheck) {
  Harness h;
  h.start({asset("a")});
  h.evaluated_drifted("a");
  EXPECT_EQ(h.sync_error("a", "nope"), (T{"eval a post", "wake none"}));
  const auto err = h.sink.with_message("sync failed");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].field("error"), "failed to spawn process: nope");
  EXPECT_EQ(h.backoff_left("a"), 30s);
}

// --- Caches that cannot be written: a fault of this host, never the asset's.

const std::string kReadOnly = "I/O error: Read-only file system (os error 30)";
const std::string kFull = "I/O error: No space left on device (os error 28)";

CacheEntryWrite failed(const std::string& path, const std::string& error) {
  return CacheEntryWrite::failed(path, error);
}
const CacheEntryWrite kWritten = CacheEntryWrite::written();
const CacheEntryWrite kNotTried = {};

CachesWritten neither(const std::string& name, const std::string& error = kReadOnly) {
  return {failed("/cache/" + name + ".json", error), failed("/cache/" + name, error)};
}

// Ready evaluations whose caches both fail: each is logged and Ready as
// ever, nothing is notified, synced or suspended; a drift is still a drift,
// and the check after its sync is judged by its own conditions.
TEST(Reconcile, AnEvaluationWhoseCachesCannotBeWrittenStandsForEveryDecision) {
  Harness h;
  h.start({asset("a", 60)});
  EXPECT_EQ(h.evaluated("a", 2, 2, neither("a")), (T{"log-eval a", "wake +60s"}));
  EXPECT_TRUE(h.state().readiness().at("a"));
  h.after(60s);
  EXPECT_EQ(h.evaluated("a", 1, 2, neither("a")), (T{"log-eval a", "sync a", "wake +60s"}));
  h.synced("a");
  EXPECT_EQ(h.evaluated("a", 2, 2, neither("a")), (T{"log-eval a", "wake +60s"}));
  EXPECT_TRUE(h.state().readiness().at("a"));
  EXPECT_TRUE(h.store->flags.empty());
  EXPECT_FALSE(h.state().guardrail().failures().contains("a"));
  EXPECT_TRUE(h.sink.with_message("evaluation failed").empty());
  EXPECT_TRUE(h.sink.with_message("asset suspended").empty());
  EXPECT_EQ(h.sink.with_message("evaluated").size(), 3u);
}

// What each evaluation's caches came to, in turn, and the warnings told:
// "{cache} {asset} {path} {error}".
struct CacheWarningCase {
  std::string name;
  std::vector<std::pair<std::string, CachesWritten>> evaluations;  // asset, its writes
  std::vector<std::string> told;
};
void PrintTo(const CacheWarningCase& c, std::ostream* os) { *os << c.name; }
class CacheWarning : public ::testing::TestWithParam<CacheWarningCase> {};

TEST_P(CacheWarning, IsToldOncePerAssetAndCauseUntilAWriteSucceeds) {
  Harness h;
  h.start({asset("a", 60), asset("b", 60)});
  for (const auto& [name, caches] : GetParam().evaluations) {
    EXPECT_EQ(h.evaluated(name, 1, 1, caches), (T{"log-eval " + name, "wake +60s"}));
    h.after(60s);
  }
  std::vector<std::string> told;
  for (const auto& e : h.sink.events()) {
    if (e.message != "failed to write evaluation cache" && e.message != "failed to write condition cache") continue;
    EXPECT_EQ(e.level, vesk::log::Level::Warn);
    EXPECT_EQ(e.target, "vesk_core::runtime::serve::reconciler");
    told.push_back(std::string(e.message == "failed to write evaluation cache" ? "evaluation" : "condition") + " " +
                   e.field("asset") + " " + e.field("path") + " " + e.field("error"));
  }
  EXPECT_EQ(told, GetParam().told);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CacheWarning,
    ::testing::Values(
        CacheWarningCase{"every_write_succeeds", {{"a", {kWritten, kWritten}}, {"a", {kWritten, kWritten}}}, {}},
        CacheWarningCase{"once_per_asset",
                         {{"a", neither("a")}, {"b", neither("b")}, {"a", neither("a")}, {"b", neither("b")},
                          {"a", neither("a")}},
                         {"evaluation a /cache/a.json " + kReadOnly, "condition a /cache/a " + kReadOnly,
                          "evaluation b /cache/b.json " + kReadOnly, "condition b /cache/b " + kReadOnly}},
        CacheWarningCase{"a_new_cause_is_told_an_old_one_is_not",
                         {{"a", {failed("/cache/a.json", kReadOnly), kWritten}},
                          {"a", {failed("/cache/a.json", kFull), kWritten}},
                          {"a", {failed("/cache/a.json", kReadOnly), kWritten}}},
                         {"evaluation a /cache/a.json " + kReadOnly, "evaluation a /cache/a.json " + kFull}},
        CacheWarningCase{"a_write_in_between_tells_it_again",
                         {{"a", neither("a")}, {"a", {kWritten, kWritten}}, {"a", neither("a")}, {"a", neither("a")}},
                         {"evaluation a /cache/a.json " + kReadOnly, "condition a /cache/a " + kReadOnly,
                          "evaluation a /cache/a.json " + kReadOnly, "condition a /cache/a " + kReadOnly}},
        // Only a write of the same cache: the condition cache keeps failing.
        CacheWarningCase{"each_cache_by_its_own_writes",
                         {{"a", neither("a")}, {"a", {kWritten, failed("/cache/a", kReadOnly)}}, {"a", neither("a")}},
                         {"evaluation a /cache/a.json " + kReadOnly, "condition a /cache/a " + kReadOnly,
                          "evaluation a /cache/a.json " + kReadOnly}},
        // An asset that keeps no condition results tries no write, nor does
        // an evaluation that failed (the middle one): no write succeeded.
        CacheWarningCase{"a_write_not_tried_tells_nothing_again",
                         {{"a", {failed("/cache/a.json", kReadOnly), kNotTried}},
                          {"a", {kNotTried, kNotTried}},
                          {"a", {failed("/cache/a.json", kReadOnly), kNotTried}}},
                         {"evaluation a /cache/a.json " + kReadOnly}}),
    [](const auto& info) { return info.param.name; });

// --- Ordering on a chain a -> b and a diamond a -> b, a -> c, b -> d, c -> d.

struct RegistrationCase {
  std::string name;
  std::vector<compile::GraphEdge> graph;
  storage::ReadinessMap restored;
  std::vector<std::string> commands;
};
class Registration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(Registration, QueuesOnlyAssetsWithReadyUpstreamsInByteOrder) {
  Harness h(GetParam().graph);
  EXPECT_EQ(h.start({asset("a", 60), asset("b", 60), asset("c", 60), asset("d", 60)}, GetParam().restored),
            GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Registration,
    ::testing::Values(
        RegistrationCase{"chain", edges({{"a", "b"}}), {}, {"eval a", "eval c", "eval d", "wake +60s"}},
        RegistrationCase{"chain_a_ready", edges({{"a", "b"}}), {{"a", true}}, {"eval b", "eval c", "eval d", "wake +60s"}},
        RegistrationCase{"chain_a_not_ready", edges({{"a", "b"}}), {{"a", false}},
                         {"eval a", "eval c", "eval d", "wake +60s"}},
        RegistrationCase{"diamond", edges({{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}), {}, {"eval a", "wake +60s"}},
        RegistrationCase{"diamond_half_ready", edges({{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}),
                         {{"a", true}, {"b", true}},
                         {"eval c", "wake +60s"}},
        RegistrationCase{"diamond_all_ready", edges({{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}),
                         {{"a", true}, {"b", true}, {"c", true}, {"d", true}},
                         {"wake +60s"}}),
    [](const auto& info) { return info.param.name; });

TEST(Reconcile, TheTimerNeverQueuesADownstreamWhoseUpstreamHasNoReadiness) {
  Harness h(edges({{"a", "b"}}));
  EXPECT_EQ(h.start({asset("a", 100), asset("b", 10, false)}), (T{"eval a", "wake +10s"}));
  // a's evaluation runs long; b falls due and waits for it without waking
  // the controller again.
  EXPECT_EQ(h.after(10s), (T{"wake +90s"}));  // a's own due instant, not b's passed one
  EXPECT_EQ(h.after(50s), (T{"wake +40s"}));
  EXPECT_EQ(h.sink.with_message("evaluate skipped: upstream not ready").size(), 1u);
  EXPECT_EQ(h.sink.with_message("evaluate skipped: upstream not ready")[0].field("asset"), "b");
  EXPECT_TRUE(h.state().eval_queue().empty());
  // a becomes Ready: b is queued in the same step.
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "eval b", "wake +100s"}));
}

TEST(Reconcile, OnlyTheFirstReadyOfAnUpstreamRequestsItsDownstreamsSync) {
  Harness h(edges({{"a", "b"}, {"a", "c"}}));
  h.start({asset("a", 10), asset("b"), asset("c", std::nullopt, false)});
  // c has no autoSync: not requested, not propagated to. Neither has an
  // interval, so neither is evaluated until something queues it.
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "sync b", "wake +10s"}));
  const auto propagated = h.sink.with_message("propagating to downstream");
  ASSERT_EQ(propagated.size(), 1u);
  EXPECT_EQ(propagated[0].field("downstream"), "b");
  h.after(10s);
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "wake +10s"}));
  // Drifting and becoming Ready again is a new transition; b is still syncing,
  // which counts as propagated without a new request.
  h.after(10s);
  h.evaluated_drifted("a");
  h.after(10s);
  h.sink.clear();
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "wake +10s"}));
  ASSERT_EQ(h.sink.with_message("propagating to downstream").size(), 1u);
}

TEST(Reconcile, AnUnselectedUpstreamBlocksItsDownstreamUnlessRestoredReady) {
  Harness h(edges({{"x", "b"}}));
  EXPECT_EQ(h.start({asset("b", 10)}), (T{"wake +10s"}));
  EXPECT_EQ(h.after(10s), (T{"wake none"}));
  EXPECT_EQ(h.after(1000s), (T{"wake none"}));
  Harness g(edges({{"x", "b"}}));
  EXPECT_EQ(g.start({asset("b", 10)}, {{"x", true}}), (T{"eval b", "wake +10s"}));
}

// Kept as the rules say: a sync request refused by a back-off is not
// remembered, so an asset without an interval is not synced again.
TEST(Reconcile, PinnedABackOffRefusalIsNotRemembered) {
  Harness h;
  h.start({asset("a")});
  h.evaluated_drifted("a");
  h.synced("a", false);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake none"}));
  EXPECT_EQ(h.after(3600s), (T{"wake none"}));
  EXPECT_TRUE(h.state().sync_queue().empty());
}

// Kept as the rules say: without stored readiness, an upstream's first Ready
// syncs every downstream with autoSync, before its own evaluation.
TEST(Reconcile, PinnedWithoutStoredReadinessEveryDownstreamSyncsOnceAtStart) {
  Harness h(edges({{"a", "b"}, {"a", "c"}}));
  h.start({asset("a"), asset("b"), asset("c")});
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "sync b", "sync c", "wake none"}));
  EXPECT_EQ(h.synced("b"), (T{"log-sync b", "eval b post", "wake none"}));
}

// The same along a chain: each asset is synced once its upstream's check
// after its own sync is Ready, upstreams first.
TEST(Reconcile, PinnedWithoutStoredReadinessAChainSyncsUpstreamsFirst) {
  Harness h(edges({{"a", "b"}, {"b", "c"}}));
  EXPECT_EQ(h.start({asset("a"), asset("b"), asset("c")}), (T{"eval a", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "sync b", "wake none"}));
  EXPECT_EQ(h.synced("b"), (T{"log-sync b", "eval b post", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("b"), (T{"log-eval b", "sync c", "wake none"}));
  EXPECT_EQ(h.synced("c"), (T{"log-sync c", "eval c post", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("c"), (T{"log-eval c", "wake none"}));
}

// --- Limits

TEST(Reconcile, ALimitOfZeroHandsOutNothing) {
  Harness h({}, Limits{0, 0});
  EXPECT_EQ(h.start({asset("a", 10), asset("b", 10)}), (T{"wake +10s"}));
  EXPECT_EQ(h.after(10s), (T{"wake none"}));  // queued already: nothing to wake for
  EXPECT_EQ(h.state().eval_queue().size(), 2u);
  EXPECT_TRUE(h.state().evaluating().empty());
}

TEST(Reconcile, ASyncLimitOfZeroHandsOutNoSync) {
  Harness h({}, Limits{std::nullopt, 0});
  h.start({asset("a")});
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake none"}));
  EXPECT_EQ(h.state().sync_queue().items(), std::vector<std::string>{"a"});
}

TEST(Reconcile, ALimitOfOneHandsOutOneAtATimeInOrder) {
  Harness h({}, Limits{1, 1});
  EXPECT_EQ(h.start({asset("a"), asset("b"), asset("c")}), (T{"eval a", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "eval b", "sync a", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("b"), (T{"log-eval b", "eval c", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("c"), (T{"log-eval c", "wake none"}));
  EXPECT_EQ(h.state().sync_queue().items(), (std::vector<std::string>{"b", "c"}));
  // Each sync completion queues its check; the queued syncs keep their order.
  EXPECT_EQ(h.synced("a"), (T{"log-sync a", "eval a post", "sync b", "wake none"}));
  EXPECT_EQ(h.synced("b"), (T{"log-sync b", "sync c", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "eval b post", "wake none"}));
}

// A sync ending while its asset evaluates: see StaleEvaluation in
// reconcile_graph_test.cpp (that evaluation is stale, the check waits for it).

// --- No spin

TEST(Reconcile, ABusyOverdueAssetNeverWakesTheControllerAndOthersFireOnTime) {
  Harness h;
  h.start({asset("a", 10), asset("c", 15)});
  h.evaluated_ready("c");  // c due 15 s from now; a's first evaluation runs on
  EXPECT_EQ(h.after(10s), (T{"wake +5s"}));
  EXPECT_EQ(h.after(5s), (T{"eval c", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("c"), (T{"log-eval c", "wake +15s"}));
  h.clock.advance(7s);
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "wake +8s"}));
  EXPECT_EQ(h.after(8s), (T{"eval c", "wake +2s"}));
}

TEST(Reconcile, AFreedOverdueAssetIsQueuedByTheNextStep) {
  Harness h(edges({{"a", "b"}}));
  h.start({asset("a"), asset("b", 10, false)});
  h.evaluated_drifted("a");
  EXPECT_EQ(h.after(10s), (T{"wake none"}));  // b waits for a
  h.clock.advance(3s);
  EXPECT_EQ(h.synced("a"), (T{"log-sync a", "eval a post", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "eval b", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("b"), (T{"log-eval b", "wake +10s"}));
}

// --- Lost tasks

TEST(Reconcile, ALostEvaluationIsRescheduledAndChangesNothingElse) {
  Harness h;
  h.start({asset("a", 10)});
  h.evaluated("a", 2, 3);
  h.synced("a");
  ASSERT_EQ(h.state().post_sync().count("a"), 1u);
  EXPECT_EQ(h.lost(Task::Evaluate, "a", "worker died"), (T{"wake +10s"}));
  EXPECT_TRUE(h.state().evaluating().empty());
  EXPECT_EQ(h.state().post_sync().count("a"), 1u);
  EXPECT_EQ(h.state().ready_counts().at("a"), 2u);
  EXPECT_FALSE(h.state().readiness().at("a"));
  const auto err = h.sink.with_message("evaluation failed");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].field("error"), "worker died");
  EXPECT_EQ(h.after(10s), (T{"eval a post", "wake none"}));
}

TEST(Reconcile, ALostSyncCountsAsAFailedOne) {
  Harness h;
  h.start({asset("a")});
  h.evaluated_drifted("a");
  EXPECT_EQ(h.lost(Task::Sync, "a", "worker died"), (T{"eval a post", "wake none"}));
  EXPECT_TRUE(h.state().syncing().empty());
  EXPECT_EQ(h.state().guardrail().failures().at("a"), 1u);
  EXPECT_EQ(h.backoff_left("a"), 30s);
  EXPECT_EQ(h.sink.with_message("sync failed")[0].field("error"), "worker died");
}

// Lost to a fault of this host (no memory), a task tells nothing of its
// asset: a sync counts no failure, however often, and no check after a sync
// judges what it left, the asset is evaluated again as it is; an evaluation
// asks for no sync.
TEST(Reconcile, ATaskLostToAFaultOfThisHostTellsNothingOfItsAsset) {
  Harness h;
  h.start({asset("a")});
  for (int i = 0; i < 3; ++i) {
    h.clock.advance(2000s);  // past any back-off
    ASSERT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake none"})) << i;
    EXPECT_EQ(h.lost(Task::Sync, "a", "out of memory", true), (T{"eval a", "wake none"})) << i;
    EXPECT_EQ(h.state().post_sync().count("a"), 0u);
  }
  EXPECT_FALSE(h.store->flags.contains("a"));
  EXPECT_EQ(h.state().guardrail().failures().count("a"), 0u);
  EXPECT_EQ(h.sink.with_message("sync failed").size(), 3u);
  EXPECT_EQ(h.sink.with_message("sync failed")[0].field("error"), "out of memory");
  ASSERT_EQ(h.lost(Task::Evaluate, "a", "out of memory", true), (T{"wake none"}));
  EXPECT_TRUE(h.state().syncing().empty());
  EXPECT_EQ(h.sink.with_message("evaluation failed")[0].level, vesk::log::Level::Error);
}

TEST(Reconcile, AnUnregisteredOrFlaglessAssetIsNeverSynced) {
  Harness h;
  h.start({asset("a", std::nullopt, true, false), asset("b", std::nullopt, false, true)});
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("b"), (T{"log-eval b", "wake none"}));
}

TEST(Reconcile, ARunningSyncRefusesANewRequest) {
  Harness h;
  h.start({asset("a", 10)});
  h.evaluated_drifted("a");
  h.after(10s);
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake +10s"}));
  EXPECT_TRUE(h.state().sync_queue().empty());
}

TEST(Reconcile, ASuspendedAssetIsNotSyncedButAFailedExistsAdmitsIt) {
  Harness h;
  h.store->put("a");
  h.start({asset("a"), asset("b")});
  h.store->put("b");
  h.store->fail_exists.insert("b");
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("b"), (T{"log-eval b", "sync b", "wake none"}));
  EXPECT_TRUE(h.sink.with_message("failed").empty());
}

}  // namespace
}  // namespace vesk::runtime::serve::testing
