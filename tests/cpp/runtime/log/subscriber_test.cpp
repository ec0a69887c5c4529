/*
 * Tests the log subscriber's parts: filters built from directive text, the directive parser, and
 * format_line, which turns a time, level, message and fields into one text line. A filter takes
 * the directive with the longest matching target and compares the event's level against it.
 * strict_filter falls back to warn on any bad piece or on unset or non-text input, while
 * lenient_filter skips bad pieces and falls back to error when none remain. format_line escapes
 * control bytes, C1 controls and bytes that are not valid UTF-8 so a record never spans lines, and
 * adds its own colour sequences only when asked.
 */
#include "runtime/log/subscriber.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace vesk::runtime::log {
namespace {

// One decision: directive text, event level and target, and whether the event is shown.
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

// A bare level covers every target, and 'target=level' overrides it below that target. A bare
// target enables every level for that target only, and 'off' drops whatever it matches. With
// 'warn,vesk_core=error', the target directive wins even though the default is more permissive.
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

// The three forms are a level, a target, and target=level, with level names matched in any case.
// An unknown level, an empty side, a second '=' or spaces make a directive invalid.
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
  // One bad piece discards the whole text, including the good vesk_core=debug, leaving warn.
  const Filter f = strict_filter(std::string_view("vesk_core=debug,bogus=loud"));
  EXPECT_TRUE(f.enabled(Level::Warn, "vesk_core::a"));
  EXPECT_FALSE(f.enabled(Level::Debug, "vesk_core::a"));
}

TEST(StrictFilter, UnsetOrNotTextIsWarn) {
  // An absent value and one that is not valid UTF-8 both give warn.
  for (const auto value : {std::optional<std::string_view>{}, std::optional<std::string_view>{"\xff"}}) {
    const Filter f = strict_filter(value);
    EXPECT_TRUE(f.enabled(Level::Warn, "x"));
    EXPECT_FALSE(f.enabled(Level::Info, "x"));
  }
}

TEST(LenientFilter, NothingLeftMeansError) {
  // Empty and bad pieces are skipped; with nothing left, the filter is error.
  for (const char* text : {"", ",,", "bogus=loud"}) {
    const Filter f = lenient_filter(text);
    EXPECT_TRUE(f.enabled(Level::Error, "x")) << text;
    EXPECT_FALSE(f.enabled(Level::Warn, "x")) << text;
  }
}

TEST(LineLayout, PlainLineBytes) {
  // A bare field value is written as is. A quoted one also escapes quotes and backslashes. The
  // right-aligned level gives two spaces before WARN.
  const std::string line =
      format_line("2024-05-06T07:08:09.123456Z", Level::Warn, "lock held",
                  {{"asset", "orders"}, vesk::log::quoted("path", "a \"b\"\n\x01")}, false);
  EXPECT_EQ(line, "2024-05-06T07:08:09.123456Z  WARN lock held asset=orders path=\"a \\\"b\\\"\\n\\x01\"\n");
}

TEST(LineLayout, LevelsAreRightAlignedInFiveColumns) {
  // Width five: four-letter names get one leading space.
  const std::pair<Level, const char*> cases[] = {{Level::Error, "ERROR"}, {Level::Warn, " WARN"},
                                                 {Level::Info, " INFO"},  {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (const auto& [level, label] : cases)
    EXPECT_EQ(format_line("T", level, "m", {}, false), std::string("T ") + label + " m\n");
}

TEST(LineLayout, ColourWrapsEveryPart) {
  const std::string line = format_line("T", Level::Error, "m", {{"k", "v"}}, true);
  // Time dim (2), level red (31) for Error, key italic (3), '=' dim, each closed by reset (0). The
  // message and value stay plain.
  EXPECT_EQ(line, "\x1b[2mT\x1b[0m \x1b[31mERROR\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n");
}

// ---- escaping: one event, one line -------------------------------------------------

struct EscapeCase {
  std::string_view label;
  std::string in;
  std::string shown;         // as a message or a displayed field value
  std::string shown_quoted;  // between the quotes of a quoted field
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class LineEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LineEscapes, InTheMessageAndEveryKindOfFieldValue) {
  const EscapeCase& c = GetParam();
  // The same input is checked as the message, as a bare field value and as a quoted field value;
  // only double quotes differ between them.
  EXPECT_EQ(format_line("T", Level::Info, c.in, {}, false), "T  INFO " + c.shown + "\n");
  EXPECT_EQ(format_line("T", Level::Info, "m", {{"asset", c.in}}, false), "T  INFO m asset=" + c.shown + "\n");
  EXPECT_EQ(format_line("T", Level::Info, "m", {vesk::log::quoted("error", c.in)}, false),
            "T  INFO m error=\"" + c.shown_quoted + "\"\n");
}

// A non-printable byte becomes lowercase \xNN, while line feed, carriage return, tab and backslash
// take short escapes. Valid multi-byte UTF-8 is kept, except C1 controls such as U+0085, which are
// escaped byte by byte, as are cut or overlong sequences.
INSTANTIATE_TEST_SUITE_P(
    Table, LineEscapes,
    ::testing::Values(
        EscapeCase{"plain", "orders", "orders", "orders"},
        EscapeCase{"line feed", "a\nb", "a\\nb", "a\\nb"},
        EscapeCase{"carriage return", "a\rb", "a\\rb", "a\\rb"},
        EscapeCase{"tab", "a\tb", "a\\tb", "a\\tb"},
        EscapeCase{"backslash", "a\\nb", "a\\\\nb", "a\\\\nb"},
        EscapeCase{"escape", "\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
        EscapeCase{"nul", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        EscapeCase{"other C0", "\x01\x1f", "\\x01\\x1f", "\\x01\\x1f"},
        EscapeCase{"delete", "a\x7f", "a\\x7f", "a\\x7f"},
        EscapeCase{"next line (C1)", "a\xC2\x85" "b", "a\\xc2\\x85b", "a\\xc2\\x85b"},
        EscapeCase{"CSI (C1)", "\xC2\x9B" "31m", "\\xc2\\x9b31m", "\\xc2\\x9b31m"},
        EscapeCase{"lone byte 0x85", "a\x85", "a\\x85", "a\\x85"},
        EscapeCase{"not UTF-8", "\xFF\xFE", "\\xff\\xfe", "\\xff\\xfe"},
        EscapeCase{"cut sequence", "\xE2\x82", "\\xe2\\x82", "\\xe2\\x82"},
        EscapeCase{"overlong slash", "\xC0\xAF", "\\xc0\\xaf", "\\xc0\\xaf"},
        EscapeCase{"non-breaking space kept", "a\xC2\xA0" "b", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        EscapeCase{"text kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        EscapeCase{"double quote", "say \"hi\"", "say \"hi\"", "say \\\"hi\\\""}),
    [](const auto& info) {
      // Test names allow only letters, digits and '_', so any other label character becomes '_'.
      std::string name(info.param.label);
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Every field the system fills with a name of the user's (an asset, a sync, a
// table, a connection, ...), with names built to forge a line: the record stays
// one line, and only the line's own colour sequences carry an escape byte.
TEST(LineEscapes, NamesInEveryNameFieldKeepOneLinePerRecord) {
  const char* const kNameFields[] = {"asset",      "asset_name", "sync",     "sync_ref", "table",
                                     "downstream", "connection", "identity", "condition", "execution_id",
                                     "name",       "unique_id",  "path",     "source",   "error"};
  // Each name tries to start a new line or move the cursor: LF, CR, terminal control sequences,
  // NEL, and CR LF followed by a title sequence.
  const std::string kForged[] = {
      "orders\n2024-05-06T07:08:09.123456Z ERROR lock lost asset=orders",
      "orders\r2024-05-06T07:08:09.123456Z ERROR overwritten",
      "orders\x1b[2K\x1b[1Gcleared",
      "orders\xC2\x85next line",
      "orders\r\n\x1b]0;title\x07",
  };
  for (const bool colour : {false, true}) {
    const std::string plain = format_line("T", Level::Warn, "skipping asset", {{"asset", "orders"}}, colour);
    // The clean line has time, level and one field, which is 2 + 2 + 4 escape bytes. The test line
    // adds a second field, so it has four more.
    const auto escapes = std::ranges::count(plain, '\x1b');
    for (const char* field : kNameFields) {
      for (const std::string& name : kForged) {
        for (const bool quoted : {false, true}) {
          // Each name goes into both a bare and a quoted field, next to a message and an error
          // field that also carry it.
          const vesk::log::Field f{field, name, quoted};
          const std::string line =
              format_line("T", Level::Warn, "Asset '" + name + "' skipped", {f, {"error", "in " + name}}, colour);
          SCOPED_TRACE(::testing::Message() << field << (quoted ? " quoted " : " ") << (colour ? "colour " : "") << line);
          // Exactly one '\n', at the end, and no CR or NEL anywhere.
          EXPECT_EQ(std::ranges::count(line, '\n'), 1);
          EXPECT_EQ(line.back(), '\n');
          EXPECT_EQ(std::ranges::count(line, '\r'), 0);
          EXPECT_EQ(line.find("\xC2\x85"), std::string::npos);
          // The line's own sequences: one set for the time and level, one per field.
          EXPECT_EQ(std::ranges::count(line, '\x1b'), colour ? escapes + 4 : 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk::runtime::log
