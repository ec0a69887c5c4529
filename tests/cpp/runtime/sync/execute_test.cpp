/*
 * Exercises execute_sync_core, which runs a sync spec's pre, run and post steps on a runtime
 * through block_on and reports an execution id plus, per stage, its exit code and output. Each
 * test step appends its stage name to a journal file before doing anything else, so the journal
 * records what really ran and can be compared with what the result claims. The parameterised
 * suites cover stopping at the first failure, stage subsets, the environment given to each step,
 * spawn errors and the precedence of step, spec and default time-outs.
 */
#include "runtime/sync/execute.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "runtime/sync/child_watch.hpp"

namespace vesk::runtime::sync {
namespace {

using namespace sync::testing;
using ::testing::MatchesRegex;

constexpr Stage Pre = Stage::Pre;
constexpr Stage Run = Stage::Run;
constexpr Stage Post = Stage::Post;

// Matches a lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
// b.
const char* const kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// A step that notes its stage in the journal file, then runs `then`.
kind::SyncStep journaling(const fs::path& journal, std::string_view stage, std::string then = "") {
  // Because the journal write and `then` are joined by `;`, the line is written even when `then`
  // fails, and `then` decides the step's exit status: "exit 3" gives a journal line "pre" and exit
  // code 3. The path goes through the JOURNAL variable and is quoted there, so the path is never
  // spliced into the script text.
  return make_step({"/bin/sh", "-c", "echo " + std::string(stage) + " >> \"$JOURNAL\"; " + then},
                   {{"JOURNAL", journal.string()}});
}

kind::SyncSpec three_steps(const fs::path& journal, std::string pre_then = "", std::string run_then = "",
                           std::string post_then = "") {
  kind::SyncSpec spec;
  spec.pre = journaling(journal, "pre", std::move(pre_then));
  spec.run = journaling(journal, "run", std::move(run_then));
  spec.post = journaling(journal, "post", std::move(post_then));
  return spec;
}

class SyncCore : public ::testing::Test {
 protected:
  SyncResult<SyncExecutionResult> run(kind::SyncSpec spec, std::optional<std::vector<Stage>> stages = std::nullopt,
                                      Duration default_timeout = duration("1m")) {
    // "orders" is the asset name that the result echoes back. The default time-out applies only
    // when neither the step nor the spec sets one.
    return rt_->block_on(execute_sync_core(default_timeout, "orders", std::move(spec), std::move(stages)));
  }
  std::string journal_text() const { return read_bytes(journal_); }

  // Members are initialised in declaration order, so dir_ must stay above journal_, which is built
  // from it.
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  TestDir dir_;
  fs::path journal_ = dir_ / "journal";
};

// Keeps the order in which the result reports the stages, which the flow cases compare against
// their expected order.
std::vector<Stage> stages_of(const SyncExecutionResult& r) {
  std::vector<Stage> stages;
  for (const auto& s : r.stages) stages.push_back(s.stage);
  return stages;
}

// ---------------------------------------------------------------- which stages run, and when it stops

struct FlowCase {
  std::string name;
  std::string pre_then, run_then, post_then;
  std::optional<std::vector<Stage>> subset;
  // The stages the result should report, in order; exit_codes runs parallel to it.
  std::vector<Stage> ran;
  std::vector<int> exit_codes;
  bool success;
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class SyncCoreFlow : public SyncCore, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(SyncCoreFlow, RunsInOrderUntilTheFirstFailure) {
  const FlowCase& c = GetParam();
  const auto result = run(three_steps(journal_, c.pre_then, c.run_then, c.post_then), c.subset);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_THAT(result->execution_id, MatchesRegex(kUuid));
  EXPECT_EQ(result->asset_name, "orders");
  EXPECT_EQ(result->sync_type, SyncType::Sync);
  EXPECT_EQ(stages_of(*result), c.ran);
  std::vector<int> codes;
  std::string expected_journal;
  // Each reported stage should have written exactly one journal line, so an equal journal proves
  // that no unreported stage ran.
  for (const auto& s : result->stages) {
    codes.push_back(s.exit_code);
    expected_journal += std::string(stage_text(s.stage)) + "\n";
  }
  EXPECT_EQ(codes, c.exit_codes);
  EXPECT_EQ(result->success, c.success);
  // What ran is what the journal shows: nothing after the failure.
  EXPECT_EQ(journal_text(), expected_journal);
}

// The cases show the following. A signal ends the shell itself (kill $$) and is reported as exit
// code -1. A subset given as Post, Pre still runs Pre first. A failing run step is never reached
// when only Post is selected.
INSTANTIATE_TEST_SUITE_P(
    SyncCoreFlow, SyncCoreFlow,
    ::testing::Values(FlowCase{"AllSucceed", "", "", "", std::nullopt, {Pre, Run, Post}, {0, 0, 0}, true},
                      FlowCase{"PreFailsStopsTheRest", "exit 3", "", "", std::nullopt, {Pre}, {3}, false},
                      FlowCase{"SignalInRunStopsPost", "", "kill -TERM $$", "", std::nullopt, {Pre, Run}, {0, -1},
                               false},
                      FlowCase{"PostFails", "", "", "exit 1", std::nullopt, {Pre, Run, Post}, {0, 0, 1}, false},
                      FlowCase{"SubsetPostPreRunsPreFirst", "", "", "", std::vector{Post, Pre}, {Pre, Post}, {0, 0},
                               true},
                      FlowCase{"SubsetSkipsTheFailingStage", "", "exit 9", "", std::vector{Post}, {Post}, {0}, true}),
    [](const auto& info) { return info.param.name; });

// Selecting stages the spec lacks is not an error: nothing runs, so the journal file is never
// created.
TEST_F(SyncCore, SubsetOfUndefinedStagesRunsNothingAndSucceeds) {
  kind::SyncSpec spec;
  spec.run = journaling(journal_, "run");
  const auto result = run(spec, std::vector{Pre, Post});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(result->stages.empty());
  EXPECT_TRUE(result->success);
  EXPECT_THAT(result->execution_id, MatchesRegex(kUuid));
  EXPECT_FALSE(fs::exists(journal_));
}

// The first run only provides an execution id to compare against. The second spec prints each
// step's environment. TRACEPARENT is expected in trace-context form: version 00, the execution id
// without dashes as the 32-digit trace id, a 16-digit span id and flags 01.
TEST_F(SyncCore, EveryStepSeesTheExecutionIdAndItsOwnSpan) {
  const auto result = run(three_steps(journal_, "", "", ""), std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->stages.size(), 3u);

  kind::SyncSpec spec;
  const std::string print = "echo \"$VESK_EXECUTION_ID $TRACEPARENT\"";
  spec.pre = make_step({"/bin/sh", "-c", print});
  spec.run = make_step({"/bin/sh", "-c", print});
  const auto traced = run(spec);
  ASSERT_TRUE(traced.has_value()) << traced.error().display();
  ASSERT_EQ(traced->stages.size(), 2u);
  const std::string& id = traced->execution_id;
  EXPECT_NE(id, result->execution_id) << "each execution makes its own id";
  std::string trace = id;
  // Removing the four dashes turns the 36-character UUID into the 32 hex digits used as the trace
  // id.
  std::erase(trace, '-');
  const std::regex line(id + " 00-" + trace + "-([0-9a-f]{16})-01\n");
  std::vector<std::string> spans;
  for (const auto& s : traced->stages) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s.stdout_text, m, line)) << s.stdout_text;
    spans.push_back(m[1].str());
  }
  EXPECT_NE(spans[0], spans[1]);
}

// ---------------------------------------------------------------- errors and time-outs

TEST_F(SyncCore, StepErrorEndsTheSyncAndDropsTheFinishedStages) {
  // A post step whose program cannot be spawned makes the whole call fail, so the pre and run
  // results are not returned even though the journal shows both ran.
  kind::SyncSpec spec = three_steps(journal_);
  spec.post = make_step({"vesk-sync-no-such-program"});
  const auto result = run(spec);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "failed to spawn process: vesk-sync-no-such-program: No such file or directory (os error 2)");
  EXPECT_EQ(journal_text(), "pre\nrun\n");
}

struct TimeoutCase {
  std::string name;
  std::optional<std::string> step_timeout;
  std::optional<std::string> spec_timeout;
  std::string default_timeout;
  std::string text;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class SyncCoreTimeout : public SyncCore, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SyncCoreTimeout, StepThenSpecThenDefault) {
  // Whichever source does not apply is an hour, so only the right one can end
  // the step in time; the message shows its whole seconds.
  const TimeoutCase& c = GetParam();
  // The run step sleeps 60 seconds, and every time-out source that does not apply is set to an
  // hour, so the step can only end through the expected time-out.
  kind::SyncSpec spec = three_steps(journal_, "", "sleep 60", "");
  if (c.step_timeout) spec.run.timeout = duration(*c.step_timeout);
  if (c.spec_timeout) spec.timeout = duration(*c.spec_timeout);
  const auto result = run(spec, std::nullopt, duration(c.default_timeout));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SyncError::Kind::StepTimeout);
  EXPECT_EQ(result.error().display(), c.text);
  EXPECT_EQ(journal_text(), "pre\nrun\n") << "post ran after the time-out";
}

// The message truncates to whole seconds: 1100ms and 1500ms both show as 1s, and 300ms shows as
// 0s.
INSTANTIATE_TEST_SUITE_P(
    SyncCoreTimeout, SyncCoreTimeout,
    ::testing::Values(TimeoutCase{"StepOwn", "1100ms", "1h", "1h", "sync step 'run' timed out after 1s"},
                      TimeoutCase{"SpecWhenStepHasNone", std::nullopt, "300ms", "1h",
                                  "sync step 'run' timed out after 0s"},
                      TimeoutCase{"DefaultWhenNeitherHas", std::nullopt, std::nullopt, "1500ms",
                                  "sync step 'run' timed out after 1s"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::runtime::sync
