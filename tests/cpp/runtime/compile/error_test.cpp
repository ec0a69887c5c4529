/*
 * Pins the display text of each CompileError factory, including a nested multiple that flattens to
 * one line per error. It then checks that gather keeps one error as itself and wraps several in
 * Multiple, and that equality weighs type and text.
 */
#include "runtime/compile/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::runtime::compile {
namespace {

// One error built by a factory, the exact text display must give, and a label that PrintTo shows
// in place of the whole case.
struct DisplayCase {
  std::string_view label;
  CompileError error;
  std::string_view text;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.label; }

class CompileErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(CompileErrorDisplay, ShowsTheFixedText) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }

// Each factory puts its own fixed wording around the names it is given; the nested case shows
// multiple flattening lists at any depth.
INSTANTIATE_TEST_SUITE_P(
    CompileErrorDisplay, CompileErrorDisplay,
    ::testing::Values(
        DisplayCase{"io", CompileError::io(io_error_from_errno(2)),
                    "failed to read assets directory: No such file or directory (os error 2)"},
        DisplayCase{"kind", CompileError::from_kind(kind::KindParseError::validation("Asset", "boom")),
                    "invalid spec for kind Asset: boom"},
        DisplayCase{"unresolved", CompileError::unresolved("Sync", "s"), "unresolved reference: Sync 's' not found"},
        DisplayCase{"duplicate", CompileError::duplicate("Asset", "a"),
                    "duplicate resource: Asset 'a' defined more than once"},
        DisplayCase{"cycle", CompileError::cycle("a"), "dependency cycle detected involving 'a'"},
        DisplayCase{"origin", CompileError::origin_expansion("x"), "origin expansion failed: x"},
        DisplayCase{"manifest", CompileError::manifest_parse("y"), "manifest.json parse error: y"},
        DisplayCase{"filter", CompileError::invalid_kind_filter("Foo"),
                    "invalid kind filter: 'Foo'. Valid values: Asset, Connection, Conditions, Sync"},
        DisplayCase{"cloud", CompileError::dbt_cloud("z"), "dbt Cloud API error: z"},
        DisplayCase{"runtime", CompileError::async_runtime("w"), "failed to create async runtime: w"},
        // A nested list still reads one error per line, in order, with no final line break.
        DisplayCase{"nested", CompileError::multiple({CompileError::unresolved("Asset", "u"),
                                                      CompileError::multiple({CompileError::duplicate("Sync", "s1"),
                                                                              CompileError::duplicate("Sync", "s2")})}),
                    "unresolved reference: Asset 'u' not found\n"
                    "duplicate resource: Sync 's1' defined more than once\n"
                    "duplicate resource: Sync 's2' defined more than once"}));

// A single error comes back as itself, of type Cycle, not as a Multiple of one; two errors become
// a Multiple holding both, shown one per line with no final break.
TEST(CompileErrorGather, OneErrorStaysItselfSeveralBecomeMultiple) {
  const auto one = CompileError::gather({CompileError::cycle("a")});
  EXPECT_EQ(one.type, CompileError::Type::Cycle);
  const auto two = CompileError::gather({CompileError::cycle("a"), CompileError::cycle("b")});
  ASSERT_EQ(two.type, CompileError::Type::Multiple);
  EXPECT_EQ(two.errors().size(), 2u);
  EXPECT_EQ(two.display(), "dependency cycle detected involving 'a'\ndependency cycle detected involving 'b'");
}

// Two errors are equal only when type and text both match: the same names under another factory,
// or the same factory with another name, differ.
TEST(CompileErrorGather, EqualityLooksAtTypeAndText) {
  EXPECT_EQ(CompileError::unresolved("Sync", "s"), CompileError::unresolved("Sync", "s"));
  EXPECT_NE(CompileError::unresolved("Sync", "s"), CompileError::duplicate("Sync", "s"));
  EXPECT_NE(CompileError::unresolved("Sync", "s"), CompileError::unresolved("Sync", "t"));
}

}  // namespace
}  // namespace vesk::runtime::compile
