// The state machine on the dependency graph and around a sync: no sync from
// an upstream that is not Ready or about to change, the check after a sync is
// an evaluation started after it, and syncs that restore nothing back off
// without counting as failures.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace vesk::runtime::serve::testing {
namespace {

using T = std::vector<std::string>;

bool has(const T& commands, const std::string& text) {
  return std::find(commands.begin(), commands.end(), text) != commands.end();
}

// a, b -> c; b is only watched. b drifts, then a drifts and is synced: when a
// turns Ready again, c must not be rebuilt from the drifted b.
TEST(ReconcileGraph, ADiamondWithOneUpstreamNotReadySyncsNothingDownstream) {
  Harness h(edges({{"a", "c"}, {"b", "c"}}));
  EXPECT_EQ(h.start({asset("a", 10), asset("b", 10, false), asset("c", 10)}, {{"a", true}, {"b", true}, {"c", true}}),
            (T{"wake +10s"}));
  EXPECT_EQ(h.after(10s), (T{"eval a", "eval b", "eval c", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("c"), (T{"log-eval c", "wake +10s"}));
  EXPECT_EQ(h.evaluated_drifted("b"), (T{"log-eval b", "wake +10s"}));  // watched only: no sync
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake +10s"}));
  EXPECT_EQ(h.synced("a"), (T{"log-sync a", "eval a post", "wake +10s"}));
  // a became Ready, but b is not: no sync of c, nothing queued for it.
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "wake +10s"}));
  EXPECT_TRUE(h.state().sync_queue().empty());
  EXPECT_TRUE(h.sink.with_message("propagating to downstream").empty());
  // c's own evaluation finds it drifted: still refused while b is not Ready.
  h.after(10s);
  EXPECT_EQ(h.evaluated_drifted("c"), (T{"log-eval c", "wake +10s"}));
  EXPECT_TRUE(h.state().sync_queue().empty());
  h.evaluated_ready("a");
  // b is repaired from outside and turns Ready: now c is synced.
  EXPECT_EQ(h.evaluated_ready("b"), (T{"log-eval b", "sync c", "wake +10s"}));
  EXPECT_EQ(h.sink.with_message("propagating to downstream").size(), 1u);
}

// up -> down, both restored Ready. down drifts while up evaluates: its sync
// waits in the queue; what up's evaluation finds decides it.
struct ChainCase {
  std::string name;
  bool up_ready;
  T at_end;  // the commands of up's completion
  bool down_syncs;
};
class ChainSync : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainSync, ADownstreamSyncWaitsForItsUpstreamsEvaluation) {
  const auto& c = GetParam();
  Harness h(edges({{"up", "down"}}));
  h.start({asset("up", 10), asset("down", 10)}, {{"up", true}, {"down", true}});
  EXPECT_EQ(h.after(10s), (T{"eval down", "eval up", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("down"), (T{"log-eval down", "wake +10s"}));
  EXPECT_EQ(h.state().sync_queue().items(), std::vector<std::string>{"down"});
  EXPECT_EQ(h.state().held_for_downstream().at("up"), std::set<std::string>{"down"});
  EXPECT_EQ(c.up_ready ? h.evaluated_ready("up") : h.evaluated_drifted("up"), c.at_end);
  EXPECT_TRUE(h.state().held_for_downstream().empty());
  EXPECT_EQ(h.state().syncing().contains("down"), c.down_syncs);
  EXPECT_FALSE(h.state().sync_queue().contains("down"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChainSync,
    ::testing::Values(ChainCase{"up_ready", true, {"log-eval up", "sync down", "wake +10s"}, true},
                      // Dropped: requested again once up turns Ready.
                      ChainCase{"up_drifted", false, {"log-eval up", "sync up", "wake +10s"}, false}),
    [](const auto& info) { return info.param.name; });

// top -> up -> down. up is synced while it counts as Ready (its upstream
// turned Ready); down drifts meanwhile. down's sync waits for up's sync and
// then for up's check after it.
TEST(ReconcileGraph, ADownstreamSyncWaitsForItsUpstreamsSyncAndItsCheck) {
  for (const bool up_ready_after : {true, false}) {
    SCOPED_TRACE(up_ready_after ? "up Ready after its sync" : "up drifted after its sync");
    Harness h(edges({{"top", "up"}, {"up", "down"}}));
    EXPECT_EQ(h.start({asset("top", 10), asset("up", 10), asset("down", 10)}, {{"up", true}, {"down", true}}),
              (T{"eval top", "wake +10s"}));
    EXPECT_EQ(h.evaluated_ready("top"), (T{"log-eval top", "sync up", "wake +10s"}));
    EXPECT_EQ(h.after(10s), (T{"eval down", "eval top", "wake none"}));  // up syncs: not evaluated
    EXPECT_EQ(h.evaluated_drifted("down"), (T{"log-eval down", "wake +10s"}));
    EXPECT_EQ(h.synced("up"), (T{"log-sync up", "eval up post", "wake +10s"}));
    EXPECT_EQ(h.state().sync_queue().items(), std::vector<std::string>{"down"});
    if (up_ready_after) {
      EXPECT_EQ(h.evaluated_ready("up"), (T{"log-eval up", "sync down", "wake +10s"}));
    } else {
      // An ineffective sync of up: it backs off; down is dropped.
      EXPECT_EQ(h.evaluated_drifted("up"), (T{"log-eval up", "wake +10s"}));
      EXPECT_TRUE(h.state().sync_queue().empty());
    }
  }
}

// An upstream due again at once (an interval of zero) keeps evaluating; a
// downstream sync waiting for it is still handed out when one evaluation ends,
// before the next one starts.
TEST(ReconcileGraph, ADownstreamSyncIsNotStarvedByItsUpstreamsEvaluations) {
  Harness h(edges({{"up", "down"}}));
  EXPECT_EQ(h.start({asset("up", 0), asset("down", 10)}, {{"up", true}, {"down", true}}),
            (T{"eval up", "wake +10s"}));
  EXPECT_EQ(h.after(10s), (T{"eval down", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("down"), (T{"log-eval down", "wake +10s"}));
  // The timer fires over and over while up evaluates: nothing is handed out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.after(1s), (T{"wake +" + std::to_string(9 - i) + "s"}));
  // up's evaluation ends, Ready, and up is due again at once: down's sync is
  // handed out first, then up's next evaluation.
  EXPECT_EQ(h.evaluated_ready("up"), (T{"log-eval up", "sync down", "eval up", "wake +7s"}));
  EXPECT_EQ(h.after(7s), (T{"wake none"}));  // down syncs: its due instant queues nothing
}

TEST(ReconcileGraph, ATimerFiringDuringASyncStartsNoEvaluationUntilTheSyncEnds) {
  Harness h;
  h.start({asset("a", 10)});
  EXPECT_EQ(h.evaluated_drifted("a"), (T{"log-eval a", "sync a", "wake +10s"}));
  EXPECT_EQ(h.after(10s), (T{"wake none"}));
  EXPECT_EQ(h.after(30s), (T{"wake none"}));
  EXPECT_TRUE(h.state().eval_queue().empty());
  EXPECT_EQ(h.synced("a"), (T{"log-sync a", "eval a post", "wake none"}));
  EXPECT_EQ(h.evaluated_ready("a"), (T{"log-eval a", "wake +10s"}));
  EXPECT_TRUE(h.state().readiness().at("a"));
  EXPECT_TRUE(h.state().post_sync().empty());
}

// up -> a. a's evaluation runs long; meanwhile up drifts, is synced and turns
// Ready again, which requests a's sync. a's running evaluation began before
// that sync: whether it ends during the sync or after it, it is logged and
// judges nothing; the check is the evaluation handed out after the sync.
class StaleEvaluation : public ::testing::TestWithParam<bool> {};

TEST_P(StaleEvaluation, IsLoggedAndJudgesNothing) {
  const bool ends_during_sync = GetParam();
  Harness h(edges({{"up", "a"}}));
  h.start({asset("up", 10), asset("a", 10)}, {{"up", true}, {"a", true}});
  EXPECT_EQ(h.after(10s), (T{"eval a", "eval up", "wake none"}));
  EXPECT_EQ(h.evaluated_drifted("up"), (T{"log-eval up", "sync up", "wake +10s"}));
  EXPECT_EQ(h.synced("up"), (T{"log-sync up", "eval up post", "wake +10s"}));
  EXPECT_EQ(h.evaluated_ready("up"), (T{"log-eval up", "sync a", "wake +10s"}));
  EXPECT_EQ(h.state().stale(), std::set<std::string>{"a"});
  if (ends_during_sync) {
    EXPECT_EQ(h.evaluated(("a"), 0, 2), (T{"log-eval a", "wake +10s"}));
    EXPECT_EQ(h.synced("a"), (T{"log-sync a", "eval a post", "wake +10s"}));
  } else {
    // The check is queued at the sync's end, and waits for the stale one.
    EXPECT_EQ(h.synced("a"), (T{"log-sync a", "wake +10s"}));
    EXPECT_EQ(h.evaluated(("a"), 0, 2), (T{"log-eval a", "eval a post", "wake +10s"}));
  }
  // Nothing of the stale outcome stuck: a still counts Ready, no count, no
  // back-off, no sync asked for.
  EXPECT_TRUE(h.state().readiness().at("a"));
  EXPECT_FALSE(h.state().ready_counts().contains("a"));
  EXPECT_TRUE(h.state().guardrail().backoff_until().empty());
  EXPECT_TRUE(h.state().post_sync().contains("a"));
  EXPECT_EQ(h.sink.with_message("evaluated").size(), 3u);  // up twice, then a's stale one
  // The check after the sync is judged: one of two conditions Ready, no
  // earlier count, so no degradation; not Ready after a successful sync.
  EXPECT_EQ(h.evaluated("a", 1, 2), (T{"log-eval a", "wake +10s"}));
  EXPECT_FALSE(h.state().readiness().at("a"));
  EXPECT_EQ(h.state().guardrail().ineffective().at("a"), 1u);
  EXPECT_TRUE(h.store->flags.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, StaleEvaluation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ends_during_the_sync" : "ends_after_the_sync"; });

// One round: the asset falls due, is found drifted, syncs with the given
// outcome and is found drifted again by the check after the sync.
T sync_round(Harness& h, bool success) {
  h.clock.advance(std::chrono::seconds(1800));
  h.fire();
  const auto drifted = h.evaluated_drifted("a");
  EXPECT_TRUE(has(drifted, "sync a"));
  h.synced("a", success);
  return h.evaluated_drifted("a");
}

TEST(ReconcileGraph, AnIneffectiveSyncThenTwoFailuresDoNotSuspend) {
  Harness h;
  h.start({asset("a", 10)});
  h.evaluated_ready("a");
  sync_round(h, true);
  EXPECT_EQ(h.state().guardrail().ineffective().at("a"), 1u);
  EXPECT_FALSE(h.state().guardrail().failures().contains("a"));
  sync_round(h, false);
  sync_round(h, false);
  EXPECT_EQ(h.state().guardrail().failures().at("a"), 2u);
  EXPECT_TRUE(h.store->flags.empty());
  EXPECT_TRUE(h.sink.with_message("asset suspended").empty());
  sync_round(h, false);  // the third failed sync in a row
  ASSERT_TRUE(h.store->flags.contains("a"));
  EXPECT_EQ(h.store->flags.at("a").reason, "3 consecutive sync failures");
  const auto warned = h.sink.with_message("asset suspended");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, vesk::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "vesk_core::runtime::serve::controller");
  EXPECT_EQ(warned[0].field("asset"), "a");
  EXPECT_EQ(warned[0].field("reason"), "3 consecutive sync failures");
}

TEST(ReconcileGraph, IneffectiveSyncsBackOffDoublingToTheCapAndAReadyCheckClearsThem) {
  Harness h;
  h.start({asset("a", 10)});
  h.evaluated_ready("a");
  for (const auto secs : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
    const auto after = sync_round(h, true);
    EXPECT_FALSE(has(after, "sync a"));
    EXPECT_EQ(h.backoff_left("a"), std::chrono::seconds(secs));
  }
  EXPECT_FALSE(h.state().guardrail().failures().contains("a"));
  EXPECT_TRUE(h.store->flags.empty());
  // A sync that does restore the asset clears the count: the next
  // ineffective one starts from 30 s again.
  h.clock.advance(std::chrono::seconds(1800));
  h.fire();
  h.evaluated_drifted("a");
  h.synced("a");
  h.evaluated_ready("a");
  EXPECT_FALSE(h.state().guardrail().ineffective().contains("a"));
  sync_round(h, true);
  EXPECT_EQ(h.backoff_left("a"), 30s);
}

// A failed sync counts on its own: it neither clears nor adds to the
// ineffective count, and its back-off starts from 30 s.
TEST(ReconcileGraph, AFailedSyncCountsApartFromIneffectiveOnes) {
  Harness h;
  h.start({asset("a", 10)});
  h.evaluated_ready("a");
  for (int i = 0; i < 3; ++i) sync_round(h, true);  // ineffective: 30, 60, then 120 s
  EXPECT_EQ(h.backoff_left("a"), 120s);
  h.clock.advance(std::chrono::seconds(1800));
  h.fire();
  h.evaluated_drifted("a");
  h.synced("a", false);  // the first failure: 30 s
  EXPECT_EQ(h.backoff_left("a"), 30s);
  EXPECT_EQ(h.state().guardrail().ineffective().at("a"), 3u);
}

}  // namespace
}  // namespace vesk::runtime::serve::testing
