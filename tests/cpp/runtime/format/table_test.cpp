/*
 * Tests the layers behind the JSON tables. value_to_display turns any JSON value into one line of
 * text, and extract_cell follows a dot-separated path into an element. format_table lays an array
 * out under a column list. evaluate_to_text and status_to_text parse JSON text, reject anything
 * but an array, and render fixed ASSET/READY and ASSET/READY/SUSPENDED tables. Along the way each
 * cell is escaped, and its column is as wide as the widest printed cell or header.
 */
#include "runtime/format/table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/format/dots.hpp"

namespace vesk::runtime::format {
namespace {

using nlohmann::json;
using testing::dots;

// ---------------------------------------------------------------- display texts

struct DisplayCase {
  // JSON input and the text value_to_display must give for it.
  std::string_view json_text;
  std::string_view display;
};

// Failures are reported by their JSON input.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.json_text; }

class FormatDisplay : public ::testing::TestWithParam<DisplayCase> {};

// Parses the input here so that each case tests only the display step.
TEST_P(FormatDisplay, ShowsTheValue) {
  EXPECT_EQ(value_to_display(json::parse(GetParam().json_text)), GetParam().display);
}

// Arrays flatten at every depth and join with ", ". In [1,[2,3],[],null] the empty inner array
// leaves an empty item, giving "1, 2, 3, , null". Objects show key=value sorted by bytes, and a
// key with an empty-string value shows alone. Integers at the 64-bit limits print exactly, and
// doubles keep a fraction or exponent, as in "1.0" and "2.5e-07".
INSTANTIATE_TEST_SUITE_P(
    FormatDisplay, FormatDisplay,
    ::testing::Values(
        DisplayCase{"null", "null"}, DisplayCase{"true", "true"}, DisplayCase{"false", "false"},
        DisplayCase{"42", "42"}, DisplayCase{"-1", "-1"}, DisplayCase{"0", "0"},
        DisplayCase{"18446744073709551615", "18446744073709551615"},
        DisplayCase{"-9223372036854775808", "-9223372036854775808"}, DisplayCase{"1.5", "1.5"},
        DisplayCase{"1.0", "1.0"}, DisplayCase{"2.5e-7", "2.5e-07"}, DisplayCase{R"("orders")", "orders"},
        DisplayCase{R"("")", ""}, DisplayCase{R"("say \"hi\"\n")", "say \"hi\"\n"},
        DisplayCase{R"("日本")", "日本"}, DisplayCase{"[]", ""}, DisplayCase{R"(["b","c"])", "b, c"},
        DisplayCase{R"([1,[2,3],[],null])", "1, 2, 3, , null"}, DisplayCase{"{}", ""},
        DisplayCase{R"({"team":"x"})", "team=x"}, DisplayCase{R"({"team":""})", "team"},
        DisplayCase{R"({"b":"","a":1})", "a=1, b"},
        // Keys in ascending byte order: capitals, underscore, small letters, then multi-byte.
        DisplayCase{R"({"é":3,"a":2,"_":4,"Z":1})", "Z=1, _=4, a=2, é=3"},
        DisplayCase{R"({"k":{"y":[true,false],"x":1},"e":{}})", "e=, k=x=1, y=true, false"},
        DisplayCase{R"([{"a":"1"},{"b":""}])", "a=1, b"}, DisplayCase{R"({"":"v","n":null})", "=v, n=null"}));

// Display texts are built without recursion: nesting far beyond any stack is fine.
TEST(FormatDisplayDepth, DeeplyNestedValueIsShown) {
  // Nesting depth well beyond what a recursive walk could survive on a typical stack.
  constexpr std::size_t kDepth = 200'000;
  const std::string text = std::string(kDepth, '[') + "7" + std::string(kDepth, ']');
  // Every array level holds one item, so the whole value flattens to just "7".
  EXPECT_EQ(value_to_display(json::parse(text)), "7");
  // Builds {"k":{"k":...1}} with 200,000 levels.
  const std::string objects = [&] {
    std::string s;
    for (std::size_t i = 0; i < kDepth; ++i) s += R"({"k":)";
    return s + "1" + std::string(kDepth, '}');
  }();
  std::string expected;
  // Each one-key level contributes "k=" before its nested value's display.
  for (std::size_t i = 0; i < kDepth; ++i) expected += "k=";
  EXPECT_EQ(value_to_display(json::parse(objects)), expected + "1");
}

// ---------------------------------------------------------------- cells

struct CellCase {
  // Element to parse, dot-separated path into it, and the text expected for the cell reached.
  std::string_view element;
  std::string_view path;
  std::string_view cell;
};

// Failures show the element and path together.
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.element << " @ " << c.path; }

class FormatCell : public ::testing::TestWithParam<CellCase> {};

TEST_P(FormatCell, FollowsThePath) {
  EXPECT_EQ(extract_cell(json::parse(GetParam().element), GetParam().path), GetParam().cell);
}

// A missing key, a null, or any non-object met on the way gives "null". Arrays are not searched,
// so [{"ready":true}] at "evaluation.ready" is null. An object at the path's end shows through
// value_to_display, as "c=1" does. "." splits into two empty keys.
INSTANTIATE_TEST_SUITE_P(
    FormatCell, FormatCell,
    ::testing::Values(CellCase{R"({"ready":true})", "ready", "true"},
                      CellCase{R"({"assetName":"a"})", "ready", "null"},
                      CellCase{R"({"ready":null})", "ready", "null"},
                      CellCase{R"({"ready":""})", "ready", ""},
                      CellCase{R"({"evaluation":{"ready":false}})", "evaluation.ready", "false"},
                      CellCase{R"({"evaluation":null})", "evaluation.ready", "null"},
                      CellCase{R"({"asset":"a"})", "evaluation.ready", "null"},
                      CellCase{R"({"evaluation":[{"ready":true}]})", "evaluation.ready", "null"},
                      CellCase{R"({"evaluation":"ready"})", "evaluation.ready", "null"},
                      CellCase{R"({"a":{"b":{"c":["x","y"]}}})", "a.b.c", "x, y"},
                      CellCase{R"({"a":{"b":{"c":1}}})", "a.b", "c=1"},
                      // The path is split at every dot: a key holding a dot is never reached.
                      CellCase{R"({"a.b":1})", "a.b", "null"}, CellCase{R"({"":{"":2}})", ".", "2"},
                      CellCase{"5", "ready", "null"}, CellCase{"null", "ready", "null"},
                      CellCase{R"(["ready"])", "ready", "null"}));

// ---------------------------------------------------------------- tables

struct TableCase {
  // Case label, JSON array text, and expected table with middle dots for spaces.
  std::string_view label;
  std::string_view json_text;
  std::string_view shown;  // spaces as middle dots
};

// Failures are reported by label.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label; }

class FormatEvaluateTable : public ::testing::TestWithParam<TableCase> {};

// Parse errors are streamed only on failure, and ASSERT stops before *text is read.
TEST_P(FormatEvaluateTable, RendersExactly) {
  const auto text = evaluate_to_text(GetParam().json_text);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, dots(GetParam().shown));
}

// ASSET is 6 wide from "orders", READY 5 from "false". An empty array still prints the header
// line, and elements that are not objects give a null in every cell. Widths are taken from printed
// cells: "\x1b[31mred\x1b[0m" holds 12 bytes but prints 18 characters, so its column is 18 wide.
INSTANTIATE_TEST_SUITE_P(
    FormatEvaluateTable, FormatEvaluateTable,
    ::testing::Values(
        TableCase{"two assets",
                  R"([{"assetName":"orders","ready":true,"conditions":[]},{"assetName":"a","ready":false,"conditions":[]}])",
                  "ASSET···READY\n"
                  "orders··true·\n"
                  "a·······false\n"},
        TableCase{"empty array", "[]", "ASSET··READY\n"},
        TableCase{"dry run: no ready key",
                  R"([{"assetName":"a","conditions":[{"name":"c","type":"SQL","query":"select 1","interval":null,"evaluateCacheTtl":null}]}])",
                  "ASSET··READY\n"
                  "a······null·\n"},
        TableCase{"elements that are not objects", R"([1,"x",null,[]])",
                  "ASSET··READY\n"
                  "null···null·\n"
                  "null···null·\n"
                  "null···null·\n"
                  "null···null·\n"},
        // Widths count bytes, padding counts characters: "café" is 5 bytes and 4
        // characters, "日本" 6 bytes and 2 characters; every line has the same number of characters.
        TableCase{"multi-byte names", R"([{"assetName":"café","ready":true},{"assetName":"日本","ready":true}])",
                  "ASSET···READY\n"
                  "café····true·\n"
                  "日本······true·\n"},
        // C0, DEL and C1 show as \xNN, and the widest cell's column is as wide as
        // the 18 characters printed for it, not the 12 bytes it holds.
        TableCase{"control characters",
                  R"([{"assetName":"\u001b[31mred\u001b[0m","ready":true},{"assetName":"x\u0007\u007f\u009b","ready":false},)"
                  R"({"assetName":"a","ready":true}])",
                  R"(ASSET···············READY)" "\n"
                  R"(\x1b[31mred\x1b[0m··true·)" "\n"
                  R"(x\x07\x7f\x9b·······false)" "\n"
                  R"(a···················true·)" "\n"}));

// Same case type as the evaluate table, with a READY column read from inside each element's
// evaluation object and an added SUSPENDED column.
class FormatStatusTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(FormatStatusTable, RendersExactly) {
  const auto text = status_to_text(GetParam().json_text);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, dots(GetParam().shown));
}

// A suspension object shows as sorted key=value pairs. Tab and U+2028 are escaped, and the column
// widths follow the escaped text.
INSTANTIATE_TEST_SUITE_P(
    FormatStatusTable, FormatStatusTable,
    ::testing::Values(
        TableCase{"no evaluation, not suspended", R"([{"asset":"a","evaluation":null,"suspended":null}])",
                  "ASSET··READY··SUSPENDED\n"
                  "a······null···null·····\n"},
        TableCase{"evaluation and suspension",
                  R"([{"asset":"orders","evaluation":{"assetName":"orders","ready":false,"conditions":[]},)"
                  R"("suspended":{"reason":"manual halt","asset_name":"orders"},"sync":null}])",
                  "ASSET···READY··SUSPENDED····························\n"
                  "orders··false··asset_name=orders,·reason=manual·halt\n"},
        TableCase{"missing keys", R"([{}])",
                  "ASSET··READY··SUSPENDED\n"
                  "null···null···null·····\n"},
        TableCase{"line separator and tab",
                  R"([{"asset":"a\u2028b","evaluation":{"ready":true},"suspended":{"reason":"tab\there","asset_name":"a\u2028b"}}])",
                  R"(ASSET·····READY··SUSPENDED······························)" "\n"
                  R"(a\u2028b··true···asset_name=a\u2028b,·reason=tab\x09here)" "\n"}));

// Nothing is truncated: "ASSET" gets 99,995 pad to match the 100,000-character name, then the
// 2-space separator.
TEST(FormatTableWidth, LongCellIsWrittenWholeAndItsColumnPadded) {
  const std::string name(100'000, 'x');
  const auto text = evaluate_to_text(R"([{"assetName":")" + name + R"(","ready":true},{"assetName":"b","ready":false}])");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, "ASSET" + std::string(100'000 - 5, ' ') + "  READY\n" + name + "  true \n" + "b" +
                       std::string(100'000 - 1, ' ') + "  false\n");
}

// Titles and paths come only from the column list. "wide value" makes X 10 wide, "LONG TITLE" sets
// its own width, and "日" (3 bytes, 1 character) gets 9 pad. Z is 4 wide from "null", because no
// element has "z".
TEST(FormatTableColumns, AnyColumnListDrivesTheTable) {
  const std::array<Column, 3> columns{{{"X", "a"}, {"LONG TITLE", "b.c"}, {"Z", "z"}}};
  const auto text = format_table(json::parse(R"([{"a":[1,2],"b":{"c":"日"}},{"a":"wide value"}])"), columns);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, dots("X···········LONG·TITLE··Z···\n"
                        "1,·2········日···········null\n"
                        "wide·value··null········null\n"));
}

// Input text and the exact error display both table functions must give.
struct FailCase {
  std::string_view json_text;
  std::string_view error;
};

// Failures are reported by their input.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.json_text; }

class FormatTableFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(FormatTableFailure, ReportsTheError) {
  // Runs each input through both table functions; they must agree on the error.
  for (const auto& text : {evaluate_to_text(GetParam().json_text), status_to_text(GetParam().json_text)}) {
    // *text is only read when a value was wrongly produced.
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().display(), GetParam().error);
  }
}

// A JSON string holding "[]" is still not an array. Parse failures carry an "invalid JSON: "
// prefix; trailing input after "[] " is reported at column 4, and a number out of range gets its
// own overflow message.
INSTANTIATE_TEST_SUITE_P(
    FormatTableFailure, FormatTableFailure,
    ::testing::Values(
        FailCase{"{}", "expected JSON array"}, FailCase{R"({"assetName":"a"})", "expected JSON array"},
        FailCase{"null", "expected JSON array"}, FailCase{R"("[]")", "expected JSON array"},
        FailCase{"hello",
                 "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
                 "last read: 'h'"},
        FailCase{"", "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected "
                     "end of input; expected '[', '{', or a literal"},
        FailCase{"[] []", "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - "
                          "unexpected '['; expected end of input"},
        FailCase{"[1e400]", "invalid JSON: number overflow parsing '1e400'"},
        // The quoted input in the parser's message is made valid UTF-8.
        FailCase{"[\"\xFF\"]", "invalid JSON: parse error at line 1, column 3: syntax error while parsing value - "
                               "invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'"}));

}  // namespace
}  // namespace vesk::runtime::format
