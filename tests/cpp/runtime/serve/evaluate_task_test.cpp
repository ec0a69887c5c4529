// The serve evaluate task on a real runtime with real Command conditions
// (`sh -c 'test -f F'`), the evaluation cache and the condition cache in a
// temporary directory, and a fake wall clock where the ages matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "runtime/kind/connection.hpp"
#include "runtime/serve/reconciler.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/sync/child_watch.hpp"
#include "serve_fixture.hpp"
#include "support/record.hpp"

namespace vesk::runtime::serve::testing {
namespace {

namespace asio = boost::asio;
using namespace sync::testing;
using evaluate::ConditionResult;
using evaluate::ConditionStatus;
using evaluate::EvaluateError;
using storage::ConditionCacheEntry;
using storage::ConditionCacheMap;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Single quotes keep a path that holds spaces one word in the `sh -c` scripts built below.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// getline drops each newline and makes no empty entry after a final one, so a file of echoed lines
// gives exactly one entry per echo.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_bytes(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Builds a compiled asset named `name` with one on-drift entry that holds all the given conditions
// and a sync step running `true`, then writes it out as YAML. If writing fails, the test is marked
// failed but goes on with an empty text.
std::string compiled_text(const std::string& name, std::vector<kind::DesiredCondition> conditions,
                          std::optional<Duration> asset_ttl = std::nullopt,
                          std::optional<kind::ResolvedConnection> connection = std::nullopt) {
  compile::CompiledAsset asset;
  asset.api_version = "vesk.dev/v1alpha1";
  asset.metadata.name = name;
  compile::ResolvedOnDriftEntry entry;
  entry.conditions = std::move(conditions);
  entry.conditions_ref = "checks";
  entry.sync_ref_name = "rebuild";
  entry.sync.run = make_step({"true"});
  asset.spec.on_drift.push_back(std::move(entry));
  asset.spec.evaluate_cache_ttl = std::move(asset_ttl);
  asset.connection = std::move(connection);
  auto text = to_yaml_text(asset);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Each test gets its own runtime, temporary directory, fake clock and recording sink, so no runs,
// flags or cache entries carry over between tests.
class EvaluateTask : public ::testing::Test {
 public:
  // A Command condition that notes each run in `runs` and is Ready while its
  // flag file exists.
  kind::DesiredCondition probe(const std::string& name, std::optional<std::string> ttl = std::nullopt) {
    return probe_as(name, name, std::move(ttl));
  }
  // The same, for a condition `name` whose runs and flag go by `label`.
  kind::DesiredCondition probe_as(const std::string& name, const std::string& label,
                                  std::optional<std::string> ttl = std::nullopt) {
    kind::CommandCondition c;
    c.name = name;
    // The label is appended to the shared runs file before the flag is tested, so every run is
    // counted, Ready or not. The exit status of `test -f` alone decides the result: 0 while the
    // flag exists, non-zero once it is lowered.
    c.run = {"/bin/sh", "-c", "echo " + label + " >> " + quoted(dir_ / "runs") + "; test -f " + quoted(flag(label))};
    // Without `ttl`, the condition has no time to live of its own, and only the asset's, if any,
    // can let its entry be reused.
    if (ttl) c.evaluate_cache_ttl = duration(*ttl);
    return c;
  }
  fs::path flag(const std::string& name) const { return dir_ / ("flag-" + name); }
  void raise(const std::string& name) const { write_bytes(flag(name), ""); }
  void lower(const std::string& name) const { fs::remove(flag(name)); }
  // Counts whole lines equal to `name`, so the runs of one probe are not mixed into those of
  // another whose name merely contains it.
  long runs(const std::string& name) const {
    const auto all = lines_of(dir_ / "runs");
    return std::count(all.begin(), all.end(), name);
  }

  // Every task here evaluates an asset named "a" against the fake clock. The evaluation cache goes
  // under `evaluations` and the condition cache under `state/cache/evaluate`, both inside the
  // temporary directory.
  EvaluateTaskInput input(std::string yaml, bool post_sync = false) {
    EvaluateTaskInput in;
    in.name = "a";
    in.compiled_yaml = std::move(yaml);
    in.cache_dir = cache_dir_;
    in.state_dir = state_;
    in.post_sync = post_sync;
    in.default_timeout = duration("1m");
    in.clock = clock_;
    in.log = EventLog(&sink_);
    return in;
  }
  // The task, then its cache writes, as the controller's step runs them.
  EvaluateTaskOutcome run(EvaluateTaskInput in) {
    // block_on waits for the task's coroutine to finish. The task only hands back what to write,
    // and write_evaluation_caches then performs those writes, so the tests see the files a
    // controller step would leave.
    EvaluateTaskOutcome done = rt_->block_on(spawn_evaluate(std::move(in)));
    write_evaluation_caches(done.outcome, done.cache_write);
    return done;
  }

  storage::LocalConditionCache condition_cache() const { return storage::LocalConditionCache(state_ / "cache" / "evaluate"); }
  // An absent cache and a failed read both give nullopt, but a failed read also fails the test
  // with the error's text.
  std::optional<ConditionCacheMap> cached() const {
    auto read = condition_cache().read("a");
    EXPECT_TRUE(read.has_value()) << read.error().display();
    return read.value_or(std::nullopt);
  }
  // Writes one entry straight into the condition cache with a chosen status and stamp, so a test
  // controls how old a cached result is without running anything.
  void seed(const std::string& condition, ConditionStatus status, const std::string& cached_at) const {
    const ConditionCacheEntry entry{ConditionResult{condition, "Command", std::move(status)}, cached_at};
    ASSERT_TRUE(condition_cache().write_condition("a", condition, entry).has_value());
  }
  // The fake clock stands still between advances, so this equals the stamp the task put on
  // whatever it evaluated at that moment.
  std::string now_text() const { return format_rfc3339(clock_->utc_now()); }

  // Members are initialised in declaration order, so `dir_` must stay above `state_` and
  // `cache_dir_`, which are built from it.
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path state_ = dir_ / "state";
  fs::path cache_dir_ = dir_ / "evaluations";
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  RecordingSink sink_;
};

TEST_F(EvaluateTask, EvaluatesAndWritesBothCachesStampedByTheClock) {
  // Only c1's flag exists, so c1 is Ready, c2 is not, and the asset as a whole is not ready.
  raise("c1");
  const auto out = run(input(compiled_text("a", {probe("c1"), probe("c2")})));
  EXPECT_EQ(out.name, "a");
  ASSERT_TRUE(out.outcome.result.has_value()) << out.outcome.result.error().display();
  const auto& result = *out.outcome.result;
  EXPECT_EQ(result.asset_name, "a");
  EXPECT_FALSE(result.ready);
  ASSERT_EQ(result.conditions.size(), 2u);
  EXPECT_TRUE(result.conditions[0].status.is_ready());
  EXPECT_FALSE(result.conditions[1].status.is_ready());
  EXPECT_FALSE(result.evaluation_id) << "the task writes no evaluation row: the controller does";
  // The fake clock did not move during the run, so the start and finish stamps are the same
  // instant.
  EXPECT_EQ(out.outcome.started_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(out.outcome.finished_at, "2026-01-01T00:00:00+00:00");

  // The whole result, as written to the evaluation cache, reads back equal to the returned one.
  const auto whole = storage::LocalCache(cache_dir_).read("a");
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ(**whole, result);
  const auto entries = cached();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at("c1"), (ConditionCacheEntry{result.conditions[0], now_text()}));
  EXPECT_EQ(entries->at("c2"), (ConditionCacheEntry{result.conditions[1], now_text()}));
  // No log database appears under the state directory: evaluating writes only the two caches.
  EXPECT_FALSE(fs::exists(state_ / "logs.db"));
  EXPECT_EQ(out.outcome.caches, (CachesWritten{CacheEntryWrite::written(), CacheEntryWrite::written()}));
}

// c1 lives an hour in the cache, c2 is never reused. The reused c1 keeps
// the time it was evaluated, so it is evaluated again an hour after that,
// however often the asset is checked in between.
TEST_F(EvaluateTask, AFreshEntryIsReusedUntilItsTimeToLiveHasPassedAndKeepsItsCachedAt) {
  raise("c1");
  raise("c2");
  const std::string yaml = compiled_text("a", {probe("c1", "1h"), probe("c2")});
  const std::string first_at = now_text();
  ASSERT_TRUE(run(input(yaml)).outcome.result.has_value());
  EXPECT_EQ(runs("c1"), 1);
  EXPECT_EQ(runs("c2"), 1);
  lower("c1");  // evaluated now, c1 would be Drifted

  // Ten minutes is within c1's hour, so its Ready entry is reused although its flag is gone. c2
  // has no time to live and runs again.
  clock_->advance(std::chrono::minutes(10));
  const auto second = run(input(yaml));
  ASSERT_TRUE(second.outcome.result.has_value());
  EXPECT_EQ(runs("c1"), 1) << "c1 was evaluated although its cached result is 10 minutes old";
  EXPECT_EQ(runs("c2"), 2);
  EXPECT_TRUE(second.outcome.result->ready);
  EXPECT_EQ(cached()->at("c1").cached_at, first_at);
  EXPECT_EQ(cached()->at("c2").cached_at, now_text());

  // Fifty-nine minutes in all: still short of the hour, so c1 is not run and keeps its first
  // stamp.
  clock_->advance(std::chrono::minutes(49));
  ASSERT_TRUE(run(input(yaml)).outcome.result.has_value());
  EXPECT_EQ(runs("c1"), 1);
  EXPECT_EQ(cached()->at("c1").cached_at, first_at);

  clock_->advance(std::chrono::minutes(1));  // c1's entry is exactly one hour old
  const auto fourth = run(input(yaml));
  ASSERT_TRUE(fourth.outcome.result.has_value());
  // An entry exactly as old as its time to live is not reused, so c1 runs, finds no flag and is
  // stored as not Ready with a new stamp.
  EXPECT_EQ(runs("c1"), 2);
  EXPECT_FALSE(fourth.outcome.result->ready);
  EXPECT_EQ(cached()->at("c1").cached_at, now_text());
  EXPECT_FALSE(cached()->at("c1").result.status.is_ready());
}

// A condition named longer than a file name may be, or with what no file
// name holds, is cached like the rest: the second evaluation, within the time
// to live, reuses the first's result (the flag is gone meanwhile).
class EvaluateTaskConditionNames : public EvaluateTask, public ::testing::WithParamInterface<std::string> {};

TEST_P(EvaluateTaskConditionNames, AreCachedAndReused) {
  const std::string name = GetParam();
  raise("c1");
  // Runs and flags go by "c1" while the cache is keyed by the odd name, so only the cache has to
  // cope with it.
  const std::string yaml = compiled_text("a", {probe_as(name, "c1", "1h"), probe("c2")});
  const std::string first_at = now_text();
  ASSERT_TRUE(run(input(yaml)).outcome.result.has_value());
  EXPECT_EQ(runs("c1"), 1);
  lower("c1");

  clock_->advance(std::chrono::minutes(10));
  const auto second = run(input(yaml));
  ASSERT_TRUE(second.outcome.result.has_value()) << second.outcome.result.error().display();
  EXPECT_EQ(runs("c1"), 1) << "evaluated again although its cached result is 10 minutes old";
  EXPECT_EQ(runs("c2"), 2);
  // The reused entry is Ready, although the flag was lowered after the first run.
  EXPECT_TRUE(second.outcome.result->conditions[0].status.is_ready());
  ASSERT_TRUE(cached());
  EXPECT_EQ(cached()->at(name).cached_at, first_at);
  EXPECT_EQ(cached()->at("c2").cached_at, now_text());
  // No write failure was logged, so the odd name was really stored and not skipped.
  EXPECT_TRUE(sink_.with_message("failed to write condition cache").empty());
}

// The test names use the index, because parameters holding "/" or "." cannot appear in a test
// name.
INSTANTIATE_TEST_SUITE_P(Table, EvaluateTaskConditionNames,
                         ::testing::Values(std::string(300, 'c'), std::string(251, 'c'), "rows/v2", "..", "."),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

class EvaluateTaskAfterSync : public EvaluateTask, public ::testing::WithParamInterface<bool> {};

// A Ready entry one second old, an hour to live, and the flag gone: only the
// evaluation right after a sync looks again.
TEST_P(EvaluateTaskAfterSync, OnlyTheCheckRightAfterASyncIgnoresTheCache) {
  const bool post_sync = GetParam();
  // The one-second step makes the seeded stamp (the clock's start) differ from now, so the last
  // check can tell a kept stamp from a new one.
  clock_->advance(std::chrono::seconds(1));
  seed("c1", ConditionStatus::ready(), "2026-01-01T00:00:00+00:00");
  const auto out = run(input(compiled_text("a", {probe("c1", "1h")}), post_sync));
  ASSERT_TRUE(out.outcome.result.has_value());
  // After a sync, the cached Ready entry is ignored: c1 runs, finds no flag and is not ready. On a
  // scheduled check, the one-second-old entry is reused and c1 never runs.
  EXPECT_EQ(runs("c1"), post_sync ? 1 : 0);
  EXPECT_EQ(out.outcome.result->ready, !post_sync);
  EXPECT_EQ(cached()->at("c1").cached_at, post_sync ? now_text() : "2026-01-01T00:00:00+00:00");
}

INSTANTIATE_TEST_SUITE_P(Table, EvaluateTaskAfterSync, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "post_sync" : "scheduled"; });

// Which entries may be reused at 2026-01-01T00:00:00Z, the fake clock's start.
struct ReuseCase {
  std::string name;
  std::optional<std::string> condition_ttl;
  std::optional<std::string> asset_ttl;
  std::string cached_at;
  bool reused;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class ResolveCached : public EvaluateTask, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ResolveCached, ReusesOnlyEntriesYoungerThanTheirTimeToLive) {
  const auto& c = GetParam();
  // Checks that every time-to-live text parses, so an entry that is not reused can only come from
  // the rule under test. The streamed `*ttl` is evaluated only on failure, when `ttl` is set.
  for (const auto& ttl : {c.condition_ttl, c.asset_ttl})
    ASSERT_TRUE(!ttl || Duration::parse(*ttl).has_value()) << *ttl;
  std::optional<Duration> asset_ttl;
  if (c.asset_ttl) asset_ttl = duration(*c.asset_ttl);
  // The condition's time to live may be absent, in which case only the asset-wide one below can
  // apply.
  auto asset = compile::read_compiled_asset(compiled_text("a", {probe("c1", c.condition_ttl)}, asset_ttl));
  ASSERT_TRUE(asset.has_value());
  seed("c1", ConditionStatus::ready(), c.cached_at);
  // Only the asset, the cache and the current time go in; the result maps each reusable condition
  // to its entry, exactly as stored.
  const auto reusable = resolve_cached_conditions(*asset, condition_cache(), clock_->utc_now());
  if (c.reused) {
    ASSERT_EQ(reusable.size(), 1u);
    EXPECT_EQ(reusable.at("c1"), (ConditionCacheEntry{ConditionResult{"c1", "Command", ConditionStatus::ready()}, c.cached_at}));
  } else {
    EXPECT_TRUE(reusable.empty());
  }
}

// An entry is reused only while its age is at least zero and strictly below the time to live.
// Instants compare across offsets, a condition's own time to live overrides the asset's in both
// directions, and an unreadable stamp or no time to live at all means no reuse. For example, an
// entry half an hour old with a one-minute condition ttl is not reused, although the asset's hour
// would allow it.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveCached,
    ::testing::Values(
        ReuseCase{"written_now", "1h", {}, "2026-01-01T00:00:00+00:00", true},
        ReuseCase{"a_nanosecond_short_of_the_ttl", "1h", {}, "2025-12-31T23:00:00.000000001+00:00", true},
        ReuseCase{"exactly_as_old_as_the_ttl", "1h", {}, "2025-12-31T23:00:00+00:00", false},
        ReuseCase{"older_than_the_ttl", "1h", {}, "2025-12-31T22:00:00+00:00", false},
        ReuseCase{"a_nanosecond_in_the_future", "1h", {}, "2026-01-01T00:00:00.000000001+00:00", false},
        ReuseCase{"other_offset_same_instant", "1h", {}, "2026-01-01T01:30:00+02:00", true},
        ReuseCase{"no_ttl_anywhere", {}, {}, "2026-01-01T00:00:00+00:00", false},
        ReuseCase{"the_assets_ttl", {}, "1h", "2025-12-31T23:30:00+00:00", true},
        ReuseCase{"the_conditions_shorter_ttl_wins", "1m", "1h", "2025-12-31T23:30:00+00:00", false},
        ReuseCase{"the_conditions_longer_ttl_wins", "1h", "1m", "2025-12-31T23:30:00+00:00", true},
        ReuseCase{"not_a_time", "1h", {}, "yesterday", false},
        // Lengths past what a 64-bit count of nanoseconds holds (292 years).
        ReuseCase{"ttl_of_1000_years_age_500", "1000years", {}, "1526-01-01T00:00:00+00:00", true},
        ReuseCase{"ttl_of_1000_years_age_1500", "1000years", {}, "0526-01-01T00:00:00+00:00", false},
        ReuseCase{"largest_ttl_oldest_date", "584542046090years", {}, "0000-01-01T00:00:00+00:00", true},
        ReuseCase{"largest_ttl_future", "584542046090years", {}, "2026-01-01T00:00:00.000000001+00:00", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(EvaluateTask, OnlyTheAssetsConditionsAreOfferedAndAnUnreadableCacheOffersNone) {
  auto asset = compile::read_compiled_asset(compiled_text("a", {probe("c1", "1h")}));
  ASSERT_TRUE(asset.has_value());
  // "gone" is not one of the asset's conditions, so its fresh entry must not be offered.
  seed("c1", ConditionStatus::ready(), now_text());
  seed("gone", ConditionStatus::ready(), now_text());
  const auto reusable = resolve_cached_conditions(*asset, condition_cache(), clock_->utc_now());
  ASSERT_EQ(reusable.size(), 1u);
  EXPECT_TRUE(reusable.contains("c1"));

  // A single unparseable file in the asset's condition-cache directory makes the whole read fail,
  // and then no entry at all is offered, not even c1's fresh one.
  write_bytes(state_ / "cache" / "evaluate" / "a" / "broken.json", "{");
  EXPECT_TRUE(resolve_cached_conditions(*asset, condition_cache(), clock_->utc_now()).empty());
}

// A cache directory below a regular file: root cannot write there either.
// The result stands; the failure, with the entry's path, is handed on for
// the step to tell, and the condition cache is written all the same.
TEST_F(EvaluateTask, AnEvaluationCacheThatCannotBeWrittenLeavesTheResultAndTheConditionCacheIsWritten) {
  // A regular file in the path makes every directory below it impossible to create, whoever runs
  // the test.
  write_bytes(dir_ / "blocker", "a file");
  // The seeded entry has no time to live, so it is never reused: c1 runs once and its entry is
  // replaced.
  seed("c1", ConditionStatus::drifted("old"), "2025-01-01T00:00:00+00:00");
  raise("c1");
  auto in = input(compiled_text("a", {probe("c1"), probe("c2")}));
  in.cache_dir = dir_ / "blocker" / "evaluations";
  const auto out = run(in);
  ASSERT_TRUE(out.outcome.result.has_value()) << out.outcome.result.error().display();
  EXPECT_EQ(runs("c1"), 1);
  // The failure carries the path of the asset's evaluation-cache entry and the I/O message, for
  // the step to report.
  EXPECT_EQ(out.outcome.caches.evaluation,
            CacheEntryWrite::failed((dir_ / "blocker" / "evaluations" / "a.json").string(),
                                    "I/O error: Not a directory (os error 20)"));
  EXPECT_EQ(out.outcome.caches.conditions, CacheEntryWrite::written());
  const auto entries = cached();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at("c1"), (ConditionCacheEntry{out.outcome.result->conditions[0], now_text()}));
  EXPECT_EQ(entries->at("c2"), (ConditionCacheEntry{out.outcome.result->conditions[1], now_text()}));
  // The finish stamp is still set, although a write failed.
  EXPECT_EQ(out.outcome.finished_at, now_text());
  EXPECT_TRUE(sink_.events().empty()) << "the task tells nothing itself: the step does";
}

TEST_F(EvaluateTask, AConditionCacheThatCannotBeWrittenIsHandedOnWithItsPath) {
  write_bytes(dir_ / "blocker", "a file");
  auto in = input(compiled_text("a", {probe("c1")}));
  // Only the condition cache lives under the state directory, so only that write fails, and the
  // evaluation cache is still written.
  in.state_dir = dir_ / "blocker";
  const auto out = run(in);
  ASSERT_TRUE(out.outcome.result.has_value()) << out.outcome.result.error().display();
  EXPECT_EQ(out.outcome.caches.evaluation, CacheEntryWrite::written());
  // For the condition cache, the path handed on is the asset's directory, not a single entry file.
  EXPECT_EQ(out.outcome.caches.conditions,
            CacheEntryWrite::failed((dir_ / "blocker" / "cache" / "evaluate" / "a").string(),
                                    "I/O error: Not a directory (os error 20)"));
  ASSERT_TRUE(storage::LocalCache(cache_dir_).read("a").value_or(std::nullopt).has_value());
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(EvaluateTask, ATextThatIsNoCompiledAssetIsAParseFailure) {
  // "[" is not valid YAML for a compiled asset, so parsing fails before any condition or cache is
  // touched.
  const auto out = run(input("["));
  EXPECT_EQ(out.name, "a");
  ASSERT_FALSE(out.outcome.result.has_value());
  EXPECT_EQ(out.outcome.result.error().kind, EvaluateError::Kind::ParseCompiledAsset);
  EXPECT_THAT(out.outcome.result.error().display(), StartsWith("failed to parse compiled asset: "));
  // A default CachesWritten means neither cache was attempted.
  EXPECT_EQ(out.outcome.caches, CachesWritten{}) << "nothing evaluated, nothing written";
  EXPECT_EQ(out.outcome.started_at, now_text());
  EXPECT_EQ(out.outcome.finished_at, now_text());
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(fs::exists(cache_dir_));
}

TEST_F(EvaluateTask, AConnectionThatCannotOpenEvaluatesNothing) {
  // A connection whose profiles directory does not exist, so opening it fails before any condition
  // runs.
  kind::ResolvedDbt dbt;
  dbt.name = "warehouse";
  dbt.profile = "nowhere";
  dbt.profiles_dir = (dir_ / "no-profiles").string();
  seed("c1", ConditionStatus::ready(), "2025-01-01T00:00:00+00:00");
  const auto before = cached();
  const auto out = run(input(compiled_text("a", {probe("c1")}, std::nullopt, kind::ResolvedConnection(dbt))));
  ASSERT_FALSE(out.outcome.result.has_value());
  EXPECT_EQ(out.outcome.result.error().kind, EvaluateError::Kind::Connection);
  EXPECT_THAT(out.outcome.result.error().display(), StartsWith("connection error: "));
  EXPECT_EQ(runs("c1"), 0);
  // The seeded entry is left exactly as it was, and no evaluation-cache directory is created.
  EXPECT_EQ(cached(), before);
  EXPECT_FALSE(fs::exists(cache_dir_));
}

// An evaluation that gets its place once the run's stop is requested does
// not begin (its controller may not have cancelled it yet): it ends as a
// cancelled one, nothing of it runs, and the place goes back.
TEST_F(EvaluateTask, AnEvaluationGivenItsPlaceAfterTheStopDoesNotBegin) {
  // A single place, taken by the test below, so the task has to wait for it.
  auto places = std::make_shared<rt::AsyncSemaphore>(rt_->executor(), 1);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  const fs::path began = dir_ / "began";
  kind::CommandCondition c;
  c.name = "c";
  c.run = {"/bin/sh", "-c", "touch " + quoted(began)};
  auto in = input(compiled_text("a", {c}));
  in.places = places;
  in.stopping = stopping;
  auto outside = places->try_acquire();
  ASSERT_TRUE(outside.has_value());
  auto done = asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_evaluate(std::move(in)), asio::use_future);
  // Gives the task time to reach its wait for a place before the test checks that nothing ran.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(began)) << "it began without a place";
  // The stop must be set before the place is released: in the other order the task could take the
  // place and begin.
  stopping->store(true);
  outside->release();
  // The future rethrows the error the coroutine ended with, so a cancelled evaluation shows up as
  // operation_aborted rather than as an outcome.
  try {
    done.get();
    ADD_FAILURE() << "the evaluation ended as if it had run";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(fs::exists(began));
  EXPECT_FALSE(fs::exists(cache_dir_));
  EXPECT_TRUE(places->try_acquire().has_value()) << "its place is given back";
}

// One permit for two assets: the second waits for the permit, which the
// first holds from before its start to after its finish; a permit held
// elsewhere keeps both waiting.
TEST_F(EvaluateTask, ThePermitIsHeldForTheWholeTask) {
  // One permit shared by both tasks, so at most one of them evaluates at a time.
  auto permits = std::make_shared<rt::AsyncSemaphore>(rt_->executor(), 1);
  const fs::path trace = dir_ / "trace";
  auto task = [&](const std::string& name) {
    kind::CommandCondition c;
    c.name = "c";
    c.run = {"/bin/sh", "-c",
             "echo start-" + name + " >> " + quoted(trace) + "; sleep 0.3; echo end-" + name + " >> " + quoted(trace)};
    auto in = input(compiled_text(name, {c}));
    in.name = name;
    in.permits = permits;
    in.clock = nullptr;  // the system clock: the stamps must follow the permit
    return asio::co_spawn(rt::spawn_executor(rt_->executor()), spawn_evaluate(std::move(in)), asio::use_future);
  };
  // The test holds the only permit first, so task "a" has to wait for it.
  auto outside = rt_->block_on(permits->acquire());
  auto first = task("a");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(trace)) << "an evaluation started without the permit";
  outside.release();
  // "b" is spawned only after "a" has started, so "b" queues behind a permit that "a" already
  // holds.
  ASSERT_TRUE(eventually([&] { return fs::exists(trace); }));
  auto second = task("b");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.outcome.result.has_value());
  ASSERT_TRUE(b.outcome.result.has_value());
  // Strict alternation shows "b" started only after "a" had finished, not merely after "a" had
  // started.
  EXPECT_EQ(lines_of(trace), (std::vector<std::string>{"start-a", "end-a", "start-b", "end-b"}));
  const auto a_finished = parse_rfc3339(a.outcome.finished_at);
  const auto b_started = parse_rfc3339(b.outcome.started_at);
  ASSERT_TRUE(a_finished && b_started);
  // Compares the stamps as (seconds, nanoseconds) pairs, so "b"'s start may equal "a"'s finish but
  // must not come before it.
  EXPECT_GE(std::pair(b_started->unix_secs, b_started->nanos), std::pair(a_finished->unix_secs, a_finished->nanos));
}

}  // namespace
}  // namespace vesk::runtime::serve::testing
