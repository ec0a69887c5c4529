#include "runtime/log/subscriber.hpp"

#include <gtest/gtest.h>

namespace vesk::runtime::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool shown;
};

class FilterDecides : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterDecides, LongestMatchingTargetWins) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(strict_filter(std::string_view(c.directives)).enabled(c.level, c.target), c.shown)
      << c.directives << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilterDecides,
    ::testing::Values(
        FilterCase{"warn", Level::Warn, "vesk_core::a", true},
        FilterCase{"warn", Level::Error, "x", true},
        FilterCase{"warn", Level::Info, "vesk_core::a", false},
        FilterCase{"WARN", Level::Warn, "x", true},
        FilterCase{"debug", Level::Debug, "other", true},
        FilterCase{"debug", Level::Trace, "other", false},
        FilterCase{"vesk_core=debug,warn", Level::Debug, "vesk_core::runtime::serve", true},
        FilterCase{"vesk_core=debug,warn", Level::Info, "hyper::client", false},
        FilterCase{"vesk_core=debug,warn", Level::Warn, "hyper::client", true},
        FilterCase{"warn,vesk_core=error", Level::Warn, "vesk_core::x", false},
        FilterCase{"vesk_core=off,trace", Level::Error, "vesk_core::x", false},
        FilterCase{"vesk_core=off,trace", Level::Trace, "other", true},
        FilterCase{"vesk_core::runtime=trace,vesk_core=error", Level::Trace, "vesk_core::runtime::a", true},
        FilterCase{"vesk_core::runtime=trace,vesk_core=error", Level::Warn, "vesk_core::interface", false},
        FilterCase{"vesk_core", Level::Trace, "vesk_core::a", true},
        FilterCase{"vesk_core", Level::Error, "other", false},  // no directive matches: dropped
        FilterCase{"off", Level::Error, "x", false},
        FilterCase{"", Level::Error, "x", false}));  // empty: no directives at all

struct DirectiveCase {
  const char* text;
  bool ok;
};

class DirectiveParse : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(DirectiveParse, AcceptsTheThreeForms) {
  const auto parsed = parse_directive(GetParam().text);
  EXPECT_EQ(parsed.has_value(), GetParam().ok) << GetParam().text;
  if (!parsed) EXPECT_EQ(parsed.error().text, "invalid filter directive");
}

INSTANTIATE_TEST_SUITE_P(Table, DirectiveParse,
                         ::testing::Values(DirectiveCase{"info", true}, DirectiveCase{"Trace", true},
                                           DirectiveCase{"off", true}, DirectiveCase{"vesk_core", true},
                                           DirectiveCase{"vesk_core::x=debug", true},
                                           DirectiveCase{"vesk_core=loud", false}, DirectiveCase{"=debug", false},
                                           DirectiveCase{"a=b=c", false}, DirectiveCase{"not a target", false},
                                           DirectiveCase{"x=", false}));

TEST(StrictFilter, AnyBadPieceFallsBackToWarn) {
  const Filter f = strict_filter(std::string_view("vesk_core=debug,bogus=loud"));
  EXPECT_TRUE(f.enabled(Level::Warn, "vesk_core::a"));
  EXPECT_FALSE(f.enabled(Level::Debug, "vesk_core::a"));
}

TEST(StrictFilter, UnsetOrNotTextIsWarn) {
  for (const auto value : {std::optional<std::string_view>{}, std::optional<std::string_view>{"\xff"}}) {
    const Filter f = strict_filter(value);
    EXPECT_TRUE(f.enabled(Level::Warn, "x"));
    EXPECT_FALSE(f.enabled(Level::Info, "x"));
  }
}

TEST(LenientFilter, NothingLeftMeansError) {
  for (const char* text : {"", ",,", "bogus=loud"}) {
    const Filter f = lenient_filter(text);
    EXPECT_TRUE(f.enabled(Level::Error, "x")) << text;
    EXPECT_FALSE(f.enabled(Level::Warn, "x")) << text;
  }
}

TEST(LineLayout, PlainLineBytes) {
  const std::string line =
      format_line("2024-05-06T07:08:09.123456Z", Level::Warn, "lock held",
                  {{"asset", "orders"}, vesk::log::quoted("path", "a \"b\"\n\x01")}, false);
  EXPECT_EQ(line, "2024-05-06T07:08:09.123456Z  WARN lock held asset=orders path=\"a \\\"b\\\"\\n\\u{1}\"\n");
}

TEST(LineLayout, LevelsAreRightAlignedInFiveColumns) {
  const std::pair<Level, const char*> cases[] = {{Level::Error, "ERROR"}, {Level::Warn, " WARN"},
                                                 {Level::Info, " INFO"},  {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (const auto& [level, label] : cases)
    EXPECT_EQ(format_line("T", level, "m", {}, false), std::string("T ") + label + " m\n");
}

TEST(LineLayout, ColourWrapsEveryPart) {
  const std::string line = format_line("T", Level::Error, "m", {{"k", "v"}}, true);
  EXPECT_EQ(line, "\x1b[2mT\x1b[0m \x1b[31mERROR\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n");
}

}  // namespace
}  // namespace vesk::runtime::log
