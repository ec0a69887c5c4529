/*
 * Tests for choosing which sync stages run. parse_list turns a comma-separated user list into
 * stages or names the first piece it cannot read. resolve_stages then filters a requested subset
 * against the stages a SyncSpec defines and puts them in run order. dry_run_sync builds the
 * proposal from that same resolution: one entry per kept stage, with the command line of the
 * stage's own step, as picked by step_of.
 */
#include "runtime/sync/stages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/record.hpp"

namespace vesk::runtime::sync {
namespace {

// Short aliases keep the case tables on one line each.
constexpr Stage Pre = Stage::Pre;
constexpr Stage Run = Stage::Run;
constexpr Stage Post = Stage::Post;

// ---------------------------------------------------------------- parse_list

struct ListCase {
  std::string name;
  std::string text;
  // Only checked when `refused` is unset.
  std::vector<Stage> stages;  // when it parses
  // When set, parsing must fail and name exactly this piece; an empty piece stands for an empty or
  // all-blank entry.
  std::optional<std::string> refused;  // the piece named by StageNotDefined
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Builds a case that must parse to `stages`.
ListCase parses(std::string name, std::string text, std::vector<Stage> stages) {
  return {std::move(name), std::move(text), std::move(stages), std::nullopt};
}
// Builds a case that must fail; its expected stage list is empty and unused.
ListCase refuses(std::string name, std::string text, std::string piece) {
  return {std::move(name), std::move(text), {}, std::move(piece)};
}

class SyncStageList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SyncStageList, ParsesOrNamesTheFirstBadPiece) {
  const ListCase& c = GetParam();
  const auto parsed = parse_list(c.text);
  if (c.refused) {
    ASSERT_FALSE(parsed.has_value());
    // The error must equal the constructed value, and its display text quotes the piece exactly as
    // kept after trimming.
    EXPECT_EQ(parsed.error(), SyncError::stage_not_defined(*c.refused));
    EXPECT_EQ(parsed.error().display(), "stage '" + *c.refused + "' is not defined in sync spec");
  } else {
    // On an unexpected failure the message shows the error text.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, c.stages);
  }
}

// Order and repeats are kept as written. Each piece is trimmed of white space at both ends,
// Unicode spaces included, but inner blanks and zero-width spaces are not trimmed. Trimming stops
// at an ill-formed byte, so "run \xff" keeps its inner blank. Any empty piece, from a stray comma
// or all blanks, fails with an empty name, and the first bad piece is the one reported.
INSTANTIATE_TEST_SUITE_P(
    SyncStageList, SyncStageList,
    ::testing::Values(
        parses("One", "run", {Run}), parses("All", "pre,run,post", {Pre, Run, Post}),
        parses("OrderKept", "post,pre", {Post, Pre}), parses("RepeatsKept", "run,run,pre,run", {Run, Run, Pre, Run}),
        parses("BlankAfterComma", "run, post", {Run, Post}), parses("TabsAndNewlines", "\tpre \n,\r\npost\t", {Pre, Post}),
        // U+00A0 no-break space, U+2003 em space, U+3000 ideographic space.
        parses("UnicodeSpace", "\u00a0run\u2003,\u3000post\u00a0", {Run, Post}),
        refuses("Empty", "", ""), refuses("OnlyBlanks", "   ", ""), refuses("TrailingComma", "run,", ""),
        refuses("LeadingComma", ",run", ""), refuses("DoubleComma", "run,,post", ""),
        refuses("Unknown", "run,deploy", "deploy"), refuses("UnknownTrimmed", "run,  deploy  ", "deploy"),
        refuses("UpperCase", "Run", "Run"), refuses("FirstBadWins", "bogus,also", "bogus"),
        refuses("InnerBlankKept", "r un", "r un"),
        // Not white space: U+200B zero-width space, and an ill-formed byte.
        refuses("ZeroWidthSpaceIsNoSpace", "run\u200b", "run\u200b"),
        refuses("IllFormedByte", "run\xff", "run\xff"),
        // The ill-formed byte stops trimming at that end; the blank before it stays.
        refuses("IllFormedAfterBlank", "run \xff", "run \xff")),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- resolve_stages

kind::SyncStep step(std::vector<std::string> args) {
  // Only the args are set; the rest of the step keeps its default values.
  kind::SyncStep s;
  s.args = std::move(args);
  return s;
}

// The run step is always defined; pre and post exist only when asked. Each step's args are "echo"
// plus the stage's own text, so a dry-run entry shows which step it came from.
kind::SyncSpec spec(bool with_pre, bool with_post) {
  kind::SyncSpec s;
  if (with_pre) s.pre = step({"echo", "pre"});
  s.run = step({"echo", "run"});
  if (with_post) s.post = step({"echo", "post"});
  return s;
}

struct ResolveCase {
  std::string name;
  bool with_pre;
  bool with_post;
  std::optional<std::vector<Stage>> subset;
  // Expected stages: only those the spec defines, in run order, each at most once.
  std::vector<Stage> kept;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class SyncResolveStages : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(SyncResolveStages, KeepsDefinedStagesInRunOrder) {
  const ResolveCase& c = GetParam();
  const kind::SyncSpec s = spec(c.with_pre, c.with_post);
  // Without a subset every defined stage is kept; with one, undefined stages are dropped, repeats
  // merged and the order reset to run order. An empty or all-undefined subset keeps nothing.
  EXPECT_EQ(resolve_stages(s, c.subset), c.kept);

  // The proposal shows the same stages, each with its own step's command line.
  const DryRunSyncResult dry = dry_run_sync("orders", s, c.subset);
  EXPECT_EQ(dry.asset_name, "orders");
  EXPECT_EQ(dry.sync_type, SyncType::Sync);
  ASSERT_EQ(dry.stages.size(), c.kept.size());
  for (std::size_t i = 0; i < c.kept.size(); ++i) {
    EXPECT_EQ(dry.stages[i].stage, c.kept[i]);
    // Each entry's args must be "echo" plus that stage's own name, which proves it came from the
    // right step.
    EXPECT_EQ(dry.stages[i].args, (std::vector<std::string>{"echo", std::string(stage_text(c.kept[i]))}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    SyncResolveStages, SyncResolveStages,
    ::testing::Values(ResolveCase{"AllDefined", true, true, std::nullopt, {Pre, Run, Post}},
                      ResolveCase{"OnlyRun", false, false, std::nullopt, {Run}},
                      ResolveCase{"RunAndPost", false, true, std::nullopt, {Run, Post}},
                      ResolveCase{"SubsetReordered", true, true, std::vector{Post, Pre}, {Pre, Post}},
                      ResolveCase{"SubsetRepeats", true, true, std::vector{Run, Run, Post, Run}, {Run, Post}},
                      ResolveCase{"SubsetUndefinedDropped", false, true, std::vector{Pre, Post}, {Post}},
                      ResolveCase{"SubsetOnlyUndefined", false, false, std::vector{Pre, Post},
                                  std::vector<Stage>{}},
                      ResolveCase{"EmptySubsetRunsNothing", true, true, std::vector<Stage>{},
                                  std::vector<Stage>{}}),
    [](const auto& info) { return info.param.name; });

// step_of reaches into the optional pre and post steps, so it must only be asked for stages the
// spec defines, as here with both present.
TEST(SyncResolveStages, StepOfPicksTheStagesOwnStep) {
  const kind::SyncSpec s = spec(true, true);
  EXPECT_EQ(step_of(s, Pre).args, s.pre->args);
  EXPECT_EQ(step_of(s, Stage::Run).args, s.run.args);
  EXPECT_EQ(step_of(s, Post).args, s.post->args);
}

TEST(SyncDryRun, CopiesTheWholeCommandLineAndWritesItsJsonForm) {
  kind::SyncSpec s;
  s.run = step({"dbt", "run", "--select", "orders"});
  // The env is set but must not appear in the JSON below: the dry-run form holds only the stage
  // name and its full args.
  s.run.env = {{"A", "1"}};
  const DryRunSyncResult dry = dry_run_sync("orders", s, std::nullopt);
  // Compact layout: no whitespace, keys assetName, syncType, stages in that order.
  EXPECT_EQ(to_json_text(dry, JsonLayout::Compact),
            R"({"assetName":"orders","syncType":"sync","stages":[{"stage":"run","args":["dbt","run","--select","orders"]}]})");
}

}  // namespace
}  // namespace vesk::runtime::sync
