// The pieces the state machine is made of: the work queue, the scheduler,
// the guardrail's back-off, the error and notification texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "runtime/notify/notify.hpp"
#include "runtime/serve/error.hpp"
#include "runtime/serve/guardrail.hpp"
#include "runtime/serve/queue.hpp"
#include "runtime/serve/scheduler.hpp"

namespace vesk::runtime::serve {
namespace {

using namespace std::chrono_literals;

// One row of the back-off table: a failure count and the back-off in whole seconds that
// backoff_for must return for it.
struct BackoffCase {
  std::uint32_t count;
  std::int64_t secs;
};
class Backoff : public ::testing::TestWithParam<BackoffCase> {};

// Each row doubles the one before from 30 s at count 1, so count 6 gives 30 × 2^5 = 960 s.
// Doubling once more would give 1920 s, so count 7 and every count above it stay at 1800 s.
TEST_P(Backoff, DoublesFromThirtySecondsUpToTheCap) {
  EXPECT_EQ(backoff_for(GetParam().count), std::chrono::seconds(GetParam().secs));
}

// The rows 33, 64 and UINT32_MAX pin the cap for counts where doubling 30 s that many times would
// not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(Table, Backoff,
                         ::testing::Values(BackoffCase{1, 30}, BackoffCase{2, 60}, BackoffCase{3, 120},
                                           BackoffCase{4, 240}, BackoffCase{5, 480}, BackoffCase{6, 960},
                                           BackoffCase{7, 1800}, BackoffCase{8, 1800}, BackoffCase{33, 1800},
                                           BackoffCase{64, 1800}, BackoffCase{UINT32_MAX, 1800}));

// The first failure sets a deadline 30 s ahead, and the back-off holds only while the clock is
// strictly before it. A later failure counts on from the last count, even after the deadline has
// passed. Only a success clears the count.
TEST(Guardrail, ADeadlineIsActiveStrictlyBeforeItAndReplacedByTheNextFailure) {
  FakeClock clock;
  // The guardrail reads time from the clock it is given, so advancing that clock is what moves its
  // deadlines.
  GuardrailState g(clock);
  EXPECT_FALSE(g.is_backoff_active("a"));
  EXPECT_EQ(g.record_sync_failure("a"), 1u);
  // One nanosecond short of the 30 s deadline the back-off still holds.
  clock.advance(30s - 1ns);
  EXPECT_TRUE(g.is_backoff_active("a"));
  // At exactly the deadline the back-off is over: the deadline itself is not included.
  clock.advance(1ns);
  EXPECT_FALSE(g.is_backoff_active("a"));
  // The expired deadline did not reset the count, so this failure is the second and gets 60 s.
  EXPECT_EQ(g.record_sync_failure("a"), 2u);
  EXPECT_EQ(g.backoff_until().at("a") - clock.now(), 60s);
  // Success removes both the deadline and the count, so the next failure starts again at 1.
  g.record_sync_success("a");
  EXPECT_FALSE(g.is_backoff_active("a"));
  EXPECT_TRUE(g.failures().empty());
  EXPECT_EQ(g.record_sync_failure("a"), 1u);
}

// Enqueuing a name that is already queued returns false and changes nothing. A name stops being a
// member as soon as it is dequeued.
TEST(WorkQueue, HoldsEachNameOnceInArrivalOrder) {
  WorkQueue q;
  EXPECT_TRUE(q.enqueue("b"));
  EXPECT_TRUE(q.enqueue("a"));
  EXPECT_FALSE(q.enqueue("b"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.dequeue(), "b");
  EXPECT_TRUE(q.enqueue("b"));  // no longer a member once taken out
  EXPECT_EQ(q.dequeue(), "a");
  EXPECT_EQ(q.dequeue(), "b");
  // An empty queue answers with no value rather than failing.
  EXPECT_EQ(q.dequeue(), std::nullopt);
}

// Each turn takes one name and adds one, so the queue stays at three. Putting the head back in
// front must not disturb the order. After 1000 turns, taken is 1000 and the queue holds "1000",
// "1001", "1002".
TEST(WorkQueue, AQueueThatNeverRunsEmptyKeepsItsOrderTurnAfterTurn) {
  WorkQueue q;
  std::size_t next = 0, taken = 0;
  for (int i = 0; i < 3; ++i) q.enqueue(std::to_string(next++));
  for (int turn = 0; turn < 1000; ++turn) {
    EXPECT_EQ(q.dequeue(), std::to_string(taken++));
    q.enqueue(std::to_string(next++));
    // The check turn % 7 == 0 also holds on turn 0, so the first turn already puts a name back.
    if (turn % 7 == 0) {  // now and then a name goes back to the head
      // The queue holds three names here, so dequeue has a value to take.
      const auto name = *q.dequeue();
      q.restore_front({name});
      EXPECT_EQ(q.items().front(), name);
    }
    // ASSERT ends the loop at the first wrong size instead of reporting it on every remaining
    // turn.
    ASSERT_EQ(q.size(), 3u);
  }
  EXPECT_EQ(q.items(), (std::vector<std::string>{std::to_string(taken), std::to_string(taken + 1),
                                                 std::to_string(taken + 2)}));
}

// One put-back case: the queue is filled from queued, taken names are removed from the front, then
// put_back is restored to the front and the result must equal expected.
struct PutBackCase {
  std::string name;
  std::vector<std::string> queued;  // enqueued in order
  std::size_t taken;                // then this many dequeued
  std::vector<std::string> put_back;
  std::vector<std::string> expected;
};
// gtest calls this to print a failing case by its name instead of its raw fields.
void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }
class WorkQueuePutBack : public ::testing::TestWithParam<PutBackCase> {};
TEST_P(WorkQueuePutBack, NamesPutBackGoFirstInTheirOrderAndAreNotDoubled) {
  const auto& c = GetParam();
  WorkQueue q;
  for (const auto& name : c.queued) q.enqueue(name);
  // Every case takes at most as many names as it queued, so each dequeue must yield one.
  for (std::size_t i = 0; i < c.taken; ++i) ASSERT_TRUE(q.dequeue().has_value());
  q.restore_front(c.put_back);
  EXPECT_EQ(q.items(), c.expected);
  EXPECT_EQ(q.size(), c.expected.size());
  for (const auto& name : c.expected) EXPECT_EQ(q.dequeue(), name);
  EXPECT_TRUE(q.empty());
  // Enqueue succeeds only if draining left no trace of membership. Every case expects at least one
  // name, so "z" is only a fallback.
  EXPECT_TRUE(q.enqueue(c.expected.empty() ? "z" : c.expected.front()));  // no member is left behind
}
// Two rules show here. In a_queued_name_is_not_doubled, a stays where it was queued and only b
// goes in front. In repeated_names_keep_the_last_place, the second x wins, giving y then x. The
// last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkQueuePutBack,
    ::testing::Values(PutBackCase{"into_the_places_taken_out", {"a", "b", "c"}, 2, {"a", "b"}, {"a", "b", "c"}},
                      PutBackCase{"into_fewer_places", {"a", "b", "c"}, 1, {"a", "x"}, {"a", "x", "b", "c"}},
                      PutBackCase{"ahead_of_a_fresh_queue", {"c"}, 0, {"a", "b"}, {"a", "b", "c"}},
                      PutBackCase{"into_an_emptied_queue", {"a", "b"}, 2, {"b", "a"}, {"b", "a"}},
                      PutBackCase{"a_queued_name_is_not_doubled", {"c", "a"}, 0, {"a", "b"}, {"b", "c", "a"}},
                      PutBackCase{"repeated_names_keep_the_last_place", {}, 0, {"x", "y", "x"}, {"y", "x"}}),
    [](const auto& info) { return info.param.name; });

// Registering and rescheduling both set the due instant to the clock's now plus the interval.
// Rescheduling at t0 + 100 s with a 60 s interval gives t0 + 160 s.
TEST(Scheduler, RegisterAndRescheduleAreOneIntervalFromNow) {
  FakeClock clock;
  SchedulerState s(clock);
  const Instant t0 = clock.now();
  s.register_asset("a", Duration::from_secs(60));
  EXPECT_EQ(s.next_due().at("a"), t0 + 60s);
  clock.advance(100s);
  s.reschedule("a");
  EXPECT_EQ(s.next_due().at("a"), t0 + 160s);
  s.reschedule("none");  // no interval: nothing
  EXPECT_FALSE(s.next_due().contains("none"));
  EXPECT_EQ(s.earliest(), (std::pair{t0 + 160s, std::string("a")}));
}

// Both assets are due at the same instant, so the index breaks the tie by name: a comes before b
// even though b was registered first.
TEST(Scheduler, TiesInTheIndexGoByName) {
  FakeClock clock;
  SchedulerState s(clock);
  s.register_asset("b", Duration::from_secs(5));
  s.register_asset("a", Duration::from_secs(5));
  EXPECT_EQ(s.earliest()->second, "a");
  s.unindex("a");
  EXPECT_EQ(s.earliest()->second, "b");
  EXPECT_FALSE(s.indexed("a"));
  s.reindex("a");
  EXPECT_EQ(s.earliest()->second, "a");
}

// Taking an asset out of the index, putting it back, rescheduling it and
// registering it again, in any order and twice over, leaves it in the index
// once at its latest due instant, or out of it.
TEST(Scheduler, AnAssetIsInTheIndexOnceAtItsLatestDueInstantOrNotAtAll) {
  FakeClock clock;
  SchedulerState s(clock);
  const Instant t0 = clock.now();
  s.register_asset("a", Duration::from_secs(60));
  s.register_asset("b", Duration::from_secs(30));
  EXPECT_EQ(s.earliest(), (std::pair{t0 + 30s, std::string("b")}));
  // Taking an asset out twice is the same as taking it out once.
  s.unindex("b");
  s.unindex("b");
  EXPECT_FALSE(s.indexed("b"));
  EXPECT_EQ(s.earliest(), (std::pair{t0 + 60s, std::string("a")}));
  clock.advance(100s);
  s.reschedule("b");  // back in, one interval from now
  EXPECT_TRUE(s.indexed("b"));
  // Rescheduled at t0 + 100 s with its 30 s interval, b falls due at t0 + 130 s.
  EXPECT_EQ(s.next_due().at("b"), t0 + 130s);
  s.reindex("a");  // already in: not doubled
  s.unindex("a");
  EXPECT_EQ(s.earliest(), (std::pair{t0 + 130s, std::string("b")}));
  s.reindex("a");
  // Putting a back keeps its old due instant, t0 + 60 s, which is earlier than b's, so a is again
  // the earliest.
  EXPECT_EQ(s.earliest(), (std::pair{t0 + 60s, std::string("a")}));
  s.unindex("a");
  s.register_asset("a", Duration::from_secs(10));  // registered again: in, at the new interval
  EXPECT_TRUE(s.indexed("a"));
  // Registering again at t0 + 100 s with a 10 s interval moves a's due instant to t0 + 110 s.
  EXPECT_EQ(s.earliest(), (std::pair{t0 + 110s, std::string("a")}));
  EXPECT_EQ(s.intervals().at("a"), Duration::from_secs(10));
  s.unindex("a");
  s.unindex("b");
  EXPECT_FALSE(s.earliest().has_value());
  s.reindex("none");  // never registered: nothing
  EXPECT_FALSE(s.earliest().has_value());
  // The due map keeps both instants even though neither asset is in the index: the due map and the
  // index are kept apart.
  EXPECT_EQ(s.next_due(), (std::map<std::string, Instant>{{"a", t0 + 110s}, {"b", t0 + 130s}}));
}

struct TextCase {
  ServeError error;
  std::string_view text;
};
class ServeErrorText : public ::testing::TestWithParam<TextCase> {};
// The text is the kind's label, then " error: ", then the message.
TEST_P(ServeErrorText, IsTheFixedFrame) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Table, ServeErrorText,
                         ::testing::Values(TextCase{ServeError::compile("x"), "compile error: x"},
                                           TextCase{ServeError::evaluate("x"), "evaluate error: x"},
                                           TextCase{ServeError::io("x"), "io error: x"},
                                           TextCase{ServeError::sync("x"), "sync error: x"},
                                           TextCase{ServeError::parse("x"), "parse error: x"},
                                           TextCase{ServeError::storage("x"), "storage error: x"}));

TEST(ServeErrorOrder, KindsKeepTheirOrder) {
  using K = ServeError::Kind;
  // The numeric values of the first kind, Compile, and the last, Storage, are fixed at 0 and 5.
  EXPECT_EQ(static_cast<int>(K::Compile), 0);
  EXPECT_EQ(static_cast<int>(K::Storage), 5);
  // An error can wrap another error, and the displayed text nests the inner one after the outer
  // label.
  EXPECT_EQ(ServeError::io(ServeError::parse("inner")).display(), "io error: parse error: inner");
}

TEST(NotifyText, EventsAndErrorsReadAsPosted) {
  using notify::NotifyError;
  using notify::NotifyEvent;
  // Events are prefixed "[vesk]" and quote the asset's name in backticks.
  EXPECT_EQ(NotifyEvent::evaluation_failed("a", "command error: x").display(),
            "[vesk] Asset `a` evaluation failed: command error: x");
  EXPECT_EQ(NotifyEvent::suspended("a", "3 consecutive sync failures").display(),
            "[vesk] Asset `a` suspended: 3 consecutive sync failures");
  EXPECT_EQ(NotifyEvent::lock_skipped("a", "s").display(),
            "[vesk] Asset `a` sync skipped: lock for ref `s` unavailable after retries");
  EXPECT_EQ(NotifyError::http("timeout").display(), "http error: timeout");
  // A missing token is reported by naming the environment variable that was expected.
  EXPECT_EQ(NotifyError::missing_token().display(), "SLACK_BOT_TOKEN environment variable not set");
  EXPECT_EQ(NotifyError::slack_api("channel_not_found").display(), "slack api error: channel_not_found");
}

}  // namespace
}  // namespace vesk::runtime::serve
