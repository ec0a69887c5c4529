/*
 * Tests how inspection records become plain text. value_to_cell turns one JSON value into the
 * string shown in a table cell. inspect_to_text parses a JSON array of records and renders each
 * record as a heading, a table of comparisons and a list of executed jobs, or returns the reader's
 * error. Expected texts are written with middle dots for spaces, and dots turns them back before
 * comparing. Records come from one helper that fixes schema_version and finished_at, so the error
 * columns in the failure cases depend on that helper's exact layout.
 */
#include "runtime/format/inspection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/format/dots.hpp"

namespace vesk::runtime::format {
namespace {

using nlohmann::json;
using testing::dots;

// ---------------------------------------------------------------- before and after cells

struct CellCase {
  std::string_view json_text;
  std::string_view cell;
};

// Gives gtest the JSON text as the name of a failing case, instead of a dump of the struct's
// bytes.
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.json_text; }

class FormatInspectCell : public ::testing::TestWithParam<CellCase> {};

// The table sets these rules. null shows as "-" and strings lose their quotes. Numbers keep their
// written form: "1.0" stays 1.0 and the largest unsigned 64-bit value is not rounded. An object
// whose "state" is a string shows that state, plus " (reason)" only when reason is a non-empty
// string. Any other object, and any array, is compact JSON with its keys sorted at every depth.
TEST_P(FormatInspectCell, ShowsTheValue) { EXPECT_EQ(value_to_cell(json::parse(GetParam().json_text)), GetParam().cell); }

INSTANTIATE_TEST_SUITE_P(
    FormatInspectCell, FormatInspectCell,
    ::testing::Values(
        CellCase{"null", "-"}, CellCase{"true", "true"}, CellCase{"false", "false"}, CellCase{"10", "10"},
        CellCase{"-1", "-1"}, CellCase{"18446744073709551615", "18446744073709551615"}, CellCase{"1.5", "1.5"},
        CellCase{"1.0", "1.0"}, CellCase{R"("text")", "text"}, CellCase{R"("")", ""},
        CellCase{R"("a \"quoted\" café")", "a \"quoted\" café"}, CellCase{"[1,2]", "[1,2]"}, CellCase{"[]", "[]"},
        CellCase{R"([{"z":1,"a":"日本"},null])", R"([{"a":"日本","z":1},null])"},
        CellCase{R"({"state":"drifted","reason":"stale"})", "drifted (stale)"},
        CellCase{R"({"reason":"stale","state":"drifted","extra":1})", "drifted (stale)"},
        CellCase{R"({"state":"ready"})", "ready"}, CellCase{R"({"state":"ready","reason":""})", "ready"},
        CellCase{R"({"state":"ready","reason":null})", "ready"},
        CellCase{R"({"state":"ready","reason":5})", "ready"}, CellCase{R"({"state":""})", ""},
        CellCase{R"({"state":3})", R"({"state":3})"}, CellCase{R"({"state":null,"b":[1]})", R"({"b":[1],"state":null})"},
        CellCase{R"({"y":{"b":1,"a":2},"x":"q\"q"})", R"({"x":"q\"q","y":{"a":2,"b":1}})"}, CellCase{"{}", "{}"}));

// ---------------------------------------------------------------- records

// One record as list_inspections writes it.
std::string record(std::string_view asset, std::string_view execution, std::string_view comparisons,
                   std::string_view jobs) {
  return std::string(R"({"schema_version":2,"execution_id":")") + std::string(execution) + R"(","asset_name":")" +
         std::string(asset) + R"(","finished_at":"2025-01-02T03:04:05.678+00:00","comparisons":)" +
         std::string(comparisons) + R"(,"jobs":)" + std::string(jobs) + "}";
}

// label names the case in gtest output through the PrintTo below. json_text is a whole document as
// passed to inspect_to_text.
struct InspectCase {
  std::string_view label;
  std::string json_text;
  std::string_view shown;  // spaces as middle dots
};

void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.label; }

class FormatInspectText : public ::testing::TestWithParam<InspectCase> {};

// ASSERT rather than EXPECT, so that a parse failure prints its message and stops before the value
// is dereferenced.
TEST_P(FormatInspectText, RendersExactly) {
  const auto text = inspect_to_text(GetParam().json_text);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, dots(GetParam().shown));
}

// The heading is "=== asset  execution_id: id ===" followed by a blank line. Table rows start with
// two spaces, and each column is as wide as its widest cell plus two spaces, the last column
// included. For example, "table row count" is 15 bytes, so its column is 17 wide and "Type" gets
// 13 spaces. Jobs follow "Sync executed" as two spaces, the job_id, two spaces and the statement
// type, or nothing when that is missing or null. A section with no entries is left out. Records
// print in array order.
INSTANTIATE_TEST_SUITE_P(
    FormatInspectText, FormatInspectText,
    ::testing::Values(
        InspectCase{"one comparison, one job",
                    "[" +
                        record("orders", "e1", R"([{"type":"table row count","name":"orders","before":10,"after":12}])",
                               R"([{"job_id":"j1","statement_type":"INSERT","details":{"user":"u"}}])") +
                        "]",
                    "===·orders··execution_id:·e1·===\n"
                    "\n"
                    "··Type·············Name····Before··After··\n"
                    "··table·row·count··orders··10······12·····\n"
                    "\n"
                    "Sync·executed\n"
                    "··j1··INSERT\n"
                    "\n"},
        InspectCase{"job without statement type",
                    "[" + record("a", "e2", "[]", R"([{"job_id":"j2","details":{}},{"job_id":"j3","statement_type":null,"details":{}}])") + "]",
                    "===·a··execution_id:·e2·===\n"
                    "\n"
                    "Sync·executed\n"
                    "··j2··\n"
                    "··j3··\n"
                    "\n"},
        InspectCase{"state objects, arrays and nulls",
                    "[" +
                        record("a", "e3",
                               R"([{"type":"status","name":"c","before":null,"after":{"state":"drifted","reason":"stale"}},)"
                               R"({"type":"status","name":"d","before":{"state":"ready"},"after":[1,2]},)"
                               R"({"type":"odd","name":"e","before":true,"after":{"state":7}}])",
                               "[]") +
                        "]",
                    "===·a··execution_id:·e3·===\n"
                    "\n"
                    "··Type····Name··Before··After············\n"
                    "··status··c·····-·······drifted·(stale)··\n"
                    "··status··d·····ready···[1,2]············\n"
                    "··odd·····e·····true····{\"state\":7}······\n"
                    "\n"},
        InspectCase{"neither comparisons nor jobs", "[" + record("a", "e4", "[]", "[]") + "]",
                    "===·a··execution_id:·e4·===\n"
                    "\n"},
        // "café" is 5 bytes and 4 characters: its column is 5 + 2 wide and it gets 3 spaces.
        InspectCase{"multi-byte cells",
                    "[" + record("日本", "e5", R"([{"type":"row count","name":"café","before":"日本","after":1}])", "[]") + "]",
                    "===·日本··execution_id:·e5·===\n"
                    "\n"
                    "··Type·······Name···Before··After··\n"
                    "··row·count··café···日本······1······\n"
                    "\n"},
        // C0, DEL and C1 show as \xNN and U+2028 and U+2029 as \u2028 and \u2029, in
        // the heading, the cells and the job lines; widths are those of the printed
        // cells. An array cell is its compact JSON, which writes C0 as \u00NN itself.
        InspectCase{"control characters",
                    "[" +
                        record(R"(\u001b]0;title\u0007)", R"(e\u009b1)",
                               R"([{"type":"a\tb","name":"\u2028","before":"x\ny","after":{"state":"bad\u0007","reason":"r\u007f"}},)"
                               R"({"type":"t","name":"n","before":["\u0085","\u001b"],"after":1}])",
                               R"([{"job_id":"j\u001b","statement_type":"INS\u2029","details":{}}])") +
                        "]",
                    R"(===·\x1b]0;title\x07··execution_id:·e\x9b1·===)" "\n"
                    "\n"
                    R"(··Type····Name····Before·············After············)" "\n"
                    R"(··a\x09b··\u2028··x\x0ay·············bad\x07·(r\x7f)··)" "\n"
                    R"(··t·······n·······["\x85","\u001b"]··1················)" "\n"
                    "\n"
                    "Sync·executed\n"
                    R"(··j\x1b··INS\u2029)" "\n"
                    "\n"},
        InspectCase{"two records in order",
                    "[" + record("a", "new", R"([{"type":"t","name":"n","before":1,"after":1.0}])", "[]") + "," +
                        record("a", "old", "[]", R"([{"job_id":"","details":{}}])") + "]",
                    "===·a··execution_id:·new·===\n"
                    "\n"
                    "··Type··Name··Before··After··\n"
                    "··t·····n·····1·······1.0····\n"
                    "\n"
                    "===·a··execution_id:·old·===\n"
                    "\n"
                    "Sync·executed\n"
                    "····\n"
                    "\n"},
        InspectCase{"unknown keys are passed over",
                    R"([{"note":1,"schema_version":9,"execution_id":"e","asset_name":"a","finished_at":"later",)"
                    R"("comparisons":[{"type":"t","name":"n","before":1,"after":2,"unit":"rows"}],)"
                    R"("jobs":[{"job_id":"j","details":{},"project":"p"}]}])",
                    "===·a··execution_id:·e·===\n"
                    "\n"
                    "··Type··Name··Before··After··\n"
                    "··t·····n·····1·······2······\n"
                    "\n"
                    "Sync·executed\n"
                    "··j··\n"
                    "\n"}));

// A record given as the array of its values reads as the same record.
TEST(FormatInspectArrayForm, ReadsAsTheMapForm) {
  // The array form gives a record's values in the order record writes its keys. A comparison is
  // [type, name, before, after] and a job is [job_id, statement_type, details]. finished_at is "t"
  // here but a timestamp in the map form, yet the texts match, so finished_at never shows in the
  // output.
  const auto as_array = inspect_to_text(R"([[2,"e","a","t",[["t","n",1,2]],[["j",null,{}]]]])");
  const auto as_map = inspect_to_text("[" + record("a", "e", R"([{"type":"t","name":"n","before":1,"after":2}])",
                                                   R"([{"job_id":"j","statement_type":null,"details":{}}])") + "]");
  ASSERT_TRUE(as_array.has_value()) << as_array.error().display();
  ASSERT_TRUE(as_map.has_value()) << as_map.error().display();
  EXPECT_EQ(*as_array, *as_map);
}

TEST(FormatInspectEmpty, NoRecordsSaySo) {
  // Whitespace around the empty array is accepted. Unlike rendered records, this message has no
  // trailing newline.
  const auto text = inspect_to_text(" [ ] ");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, "No inspections found.");
}

TEST(FormatInspectWidth, LongCellIsWrittenWholeAndItsColumnPadded) {
  // The Name cell is 100000 bytes, which tests that no cell width is capped.
  const std::string name(100'000, 'n');
  const auto text = inspect_to_text("[" + record("a", "e", R"([{"type":"t","name":")" + name + R"(","before":1,"after":2}])", "[]") + "]");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // Nothing is cut. The Name column is 100000 + 2 wide, so "Name" is followed by 100000 − 4 + 2
  // spaces: the cell's length minus the header's four characters, plus the usual two-space gap.
  EXPECT_EQ(*text, "=== a  execution_id: e ===\n\n"
                   "  Type  Name" + std::string(100'000 - 4 + 2, ' ') + "Before  After  \n"
                   "  t     " + name + "  1       2      \n\n");
}

struct FailCase {
  std::string_view label;
  std::string json_text;
  // error is the exact display text expected, with no prefix added around the reader's message.
  std::string_view error;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class FormatInspectFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(FormatInspectFailure, GivesTheReadersMessageAlone) {
  const auto text = inspect_to_text(GetParam().json_text);
  // If parsing wrongly succeeds, the rendered text is printed to show what was accepted.
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error().display(), GetParam().error);
}

// Records are read against a fixed shape. A missing field is named, a repeated key is rejected
// rather than one copy winning, the top level must be a sequence, and an array-form record needs
// exactly 6 values. Positions point into the input, so "column 119" depends on the exact text that
// record builds. A syntax error keeps the JSON parser's own wording and position.
INSTANTIATE_TEST_SUITE_P(
    FormatInspectFailure, FormatInspectFailure,
    ::testing::Values(
        FailCase{"record without jobs",
                 R"([{"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"t","comparisons":[]}])",
                 "missing field `jobs` at line 1 column 2"},
        FailCase{"comparison without after", "[" + record("a", "e", R"([{"type":"t","name":"n","before":1}])", "[]") + "]",
                 "missing field `after` at line 1 column 119"},
        FailCase{"repeated key", R"([{"jobs":[],"jobs":[]}])", "duplicate field `jobs` at line 1 column 13"},
        FailCase{"not an array", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
        FailCase{"a record as an array of too few values", R"([[2,"e","a","t",[]]])",
                 "invalid length 5, expected struct SyncInspection with 6 elements at line 1 column 2"},
        FailCase{"not JSON", "[{",
                 "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 3"}));

}  // namespace
}  // namespace vesk::runtime::format
