/*
 * Checks that ls_to_text turns a JSON object's assets, connections, conditions and syncs arrays
 * into titled tables, printed in that order with one empty line between them. A section that is
 * absent, empty or not an array is left out, and a document that is not an object gives empty
 * text. Each case writes its expected output with middle dots for spaces, and dots() turns them
 * back into spaces before the comparison. A separate test checks that text which fails to parse
 * gives an error holding the parser's message.
 */
#include "runtime/format/listing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/format/dots.hpp"

namespace vesk::runtime::format {
namespace {

using testing::dots;

// One rendering case; the label names the case in test output.
struct ListingCase {
  std::string_view label;
  std::string_view json_text;
  std::string_view shown;  // spaces as middle dots
};

// gtest calls this to print a parameter, so a failing case is reported by its label instead of a
// byte dump.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.label; }

class FormatListing : public ::testing::TestWithParam<ListingCase> {};

// Column widths come from the widest cell or header, and every cell, including the last, is padded
// to that width. In the first case "orders" is 6 wide, so "NAME" gets 2 pad plus the 2-space
// separator: "NAME····".
TEST_P(FormatListing, RendersExactly) {
  const auto text = ls_to_text(GetParam().json_text);
  // The error text is only streamed if the assertion fails, and the ASSERT stops the test before
  // *text could be read on an error.
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, dots(GetParam().shown));
}

// Sections always print in the order Assets, Connections, Conditions, Syncs, whatever their key
// order; the fourth case lists the keys in reverse. A missing list prints null, an empty one an
// empty cell, and label keys are sorted with an empty value showing the key alone, as in "team=x,
// tier". Padding counts characters: "日本" is 6 bytes against a 9-wide column ("warehouse") yet gets
// 7 pad.
INSTANTIATE_TEST_SUITE_P(
    FormatListing, FormatListing,
    ::testing::Values(
        ListingCase{"every section but an empty connections list",
                    R"({"assets":[{"name":"orders","labels":{"team":"x"},"upstreams":["b","c"],"autoSync":true,"onDrift":[]}],)"
                    R"("connections":[],)"
                    R"("conditions":[{"name":"fresh","conditionNames":["age","rows"]}],)"
                    R"("syncs":[{"name":"rebuild"}]})",
                    "Assets\n"
                    "NAME····LABELS··UPSTREAMS··AUTO·SYNC\n"
                    "orders··team=x··b,·c·······true·····\n"
                    "\n"
                    "Conditions\n"
                    "NAME···CONDITIONS\n"
                    "fresh··age,·rows·\n"
                    "\n"
                    "Syncs\n"
                    "NAME···\n"
                    "rebuild\n"},
        ListingCase{"label values, missing and empty lists",
                    R"({"assets":[{"name":"a","labels":{"tier":"","team":"x"},"autoSync":false,"onDrift":[]},)"
                    R"({"name":"b","labels":{},"upstreams":[],"autoSync":true,"onDrift":[]}],)"
                    R"("connections":[],"conditions":[],"syncs":[]})",
                    "Assets\n"
                    "NAME··LABELS········UPSTREAMS··AUTO·SYNC\n"
                    "a·····team=x,·tier··null·······false····\n"
                    "b······························true·····\n"},
        ListingCase{"connections alone, no leading empty line",
                    R"({"assets":[],"connections":[{"name":"warehouse","type":"duckdb"},{"name":"日本"}],"conditions":[],"syncs":[]})",
                    "Connections\n"
                    "NAME·····\n"
                    "warehouse\n"
                    "日本·······\n"},
        ListingCase{"every section", R"({"syncs":[{"name":"s"}],"conditions":[{"name":"c"}],"connections":[{"name":"w"}],"assets":[{"name":"a"}]})",
                    "Assets\n"
                    "NAME··LABELS··UPSTREAMS··AUTO·SYNC\n"
                    "a·····null····null·······null·····\n"
                    "\n"
                    "Connections\n"
                    "NAME\n"
                    "w···\n"
                    "\n"
                    "Conditions\n"
                    "NAME··CONDITIONS\n"
                    "c·····null······\n"
                    "\n"
                    "Syncs\n"
                    "NAME\n"
                    "s···\n"},
        // C0, DEL and C1 show as \xNN, U+2028 and U+2029 as \u2028 and \u2029,
        // a backslash as itself; widths are those of the printed cells.
        ListingCase{"control characters",
                    R"({"assets":[{"name":"n\u0085","labels":{"k\u001b":"v\\w"},"upstreams":["\n"],"autoSync":true}],)"
                    R"("conditions":[{"name":"c","conditionNames":["é\u2029"]}]})",
                    "Assets\n"
                    "NAME···LABELS·····UPSTREAMS··AUTO·SYNC\n"
                    R"(n\x85··k\x1b=v\w··\x0a·······true·····)" "\n"
                    "\n"
                    "Conditions\n"
                    "NAME··CONDITIONS\n"
                    R"(c·····é\u2029···)" "\n"},
        ListingCase{"empty object", "{}", ""},
        ListingCase{"empty section arrays", R"({"assets":[],"connections":[],"conditions":[],"syncs":[]})", ""},
        ListingCase{"sections that are not arrays", R"({"assets":{"name":"a"},"connections":"w","syncs":null})", ""},
        ListingCase{"an array", R"([{"name":"a"}])", ""}, ListingCase{"a number", "5", ""},
        ListingCase{"null", "null", ""}, ListingCase{"a text", R"("assets")", ""}));

// "{\"assets\":" is 10 characters, so the parser reports the unexpected end at column 11 and the
// message carries an "invalid JSON: " prefix.
TEST(FormatListingFailure, TextThatIsNotJson) {
  const auto text = ls_to_text("{\"assets\":");
  // *text is only streamed when the assertion fails, that is, when a value is present.
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error().display(),
            "invalid JSON: parse error at line 1, column 11: syntax error while parsing value - unexpected end of "
            "input; expected '[', '{', or a literal");
}

}  // namespace
}  // namespace vesk::runtime::format
