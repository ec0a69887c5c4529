/*
 * Table-driven tests of the text helpers. UTF-8 repair replaces broken bytes, whitespace trimming
 * and splitting follow Unicode, control detection covers C0, DEL and C1, and line escaping and
 * lower-casing follow the root locale. The tests also cover RFC 3339 and log timestamp formatting
 * and the OS error texts. Invalid input is covered in each table: broken bytes are escaped, kept
 * as they are or replaced, depending on the helper.
 */
#include <gtest/gtest.h>

#include "support/io_error.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace vesk {
namespace {

struct LossyCase {
  std::string_view in;
  std::string_view out;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out);
  // Whatever utf8_lossy returns must itself be valid UTF-8.
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(GetParam().in)));
}

// The surrogate case turns three bytes into three replacements, and the overlong case turns two
// into two. An embedded NUL passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(LossyCase{"plain", "plain"}, LossyCase{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                      LossyCase{"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
                      LossyCase{"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte
                      LossyCase{"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
                      LossyCase{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
                      LossyCase{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
                      LossyCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      LossyCase{std::string_view("a\0b", 3), std::string_view("a\0b", 3)}));

struct TimeCase {
  std::int64_t nanos_since_epoch;
  const char* rfc3339;
};

class Rfc3339 : public ::testing::TestWithParam<TimeCase> {};

// The fraction is written only as long as needed. 120,000,000 ns gives ".120", 1,000 ns gives
// ".000001" and 7 ns gives nine digits. A whole second gives no fraction at all.
TEST_P(Rfc3339, WritesFewestExactFractionDigits) {
  const SystemTime t{std::chrono::nanoseconds(GetParam().nanos_since_epoch)};
  EXPECT_EQ(format_rfc3339(t), GetParam().rfc3339);
}

INSTANTIATE_TEST_SUITE_P(Table, Rfc3339,
                         ::testing::Values(TimeCase{0, "1970-01-01T00:00:00+00:00"},
                                           TimeCase{1'704'164'645'000'000'000, "2024-01-02T03:04:05+00:00"},
                                           TimeCase{1'704'164'645'120'000'000, "2024-01-02T03:04:05.120+00:00"},
                                           TimeCase{1'704'164'645'000'001'000, "2024-01-02T03:04:05.000001+00:00"},
                                           TimeCase{1'704'164'645'000'000'007, "2024-01-02T03:04:05.000000007+00:00"},
                                           TimeCase{951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"}));

// Always six digits and truncated, not rounded: 120,000,999 ns gives ".120000", and the 999 ns are
// dropped.
TEST(LogTimestamp, SixDigitsAndZ) {
  const SystemTime t{std::chrono::nanoseconds(1'704'164'645'120'000'999)};
  EXPECT_EQ(format_log_timestamp(t), "2024-01-02T03:04:05.120000Z");
}

// The text is the system's message followed by the errno value in parentheses, whether it comes
// from a raw errno or from an error_code.
TEST(IoErrorText, NamesTheOsError) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_from_code(std::make_error_code(std::errc::permission_denied)).display(),
            "Permission denied (os error 13)");
}

struct TrimCase {
  std::string_view in;
  std::string_view trimmed;
  std::vector<std::string_view> pieces;
};

class Utf8Space : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Utf8Space, TrimsAndSplitsOnUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(GetParam().in), GetParam().trimmed);
  EXPECT_EQ(split_unicode_whitespace(GetParam().in), GetParam().pieces);
}

// A byte that is not valid UTF-8 is not white space, so "\xFF" stays a piece of its own.
// Zero-width characters are kept inside both the trimmed text and the pieces.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Space,
    ::testing::Values(TrimCase{"", "", {}}, TrimCase{" \t\n", "", {}}, TrimCase{"a b", "a b", {"a", "b"}},
                      TrimCase{"\xC2\xA0x\xE3\x80\x80y\xE2\x80\xA8", "x\xE3\x80\x80y", {"x", "y"}},  // NBSP, ideographic, LS
                      TrimCase{"\x0Bv\x85", "v\x85", {"v\x85"}},            // a lone 0x85 byte is no space
                      TrimCase{"\xC2\x85w\xC2\x85", "w", {"w"}},            // U+0085 is
                      TrimCase{"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},  // zero width: not white space
                      TrimCase{"\xFF a", "\xFF a", {"\xFF", "a"}}));

struct ControlCase {
  std::string_view in;
  bool control;
  std::string_view escaped;  // escape_for_line, no quote
};

class Utf8Control : public ::testing::TestWithParam<ControlCase> {};

// A byte counts as a control character only when it is part of a valid character. Bytes outside
// valid characters are still escaped.
TEST_P(Utf8Control, FindsAndEscapesC0DeleteAndC1) {
  EXPECT_EQ(has_control_character(GetParam().in), GetParam().control);
  EXPECT_EQ(escape_for_line(GetParam().in), GetParam().escaped);
}

// Escapes use lower-case hex, and a C1 character is escaped one byte at a time. A backslash is
// doubled, so the escaping can be read back without ambiguity.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Control,
    ::testing::Values(ControlCase{"", false, ""}, ControlCase{"plain text", false, "plain text"},
                      ControlCase{std::string_view("\0", 1), true, "\\x00"},
                      ControlCase{"a\nb\rc\td", true, "a\\nb\\rc\\td"},
                      ControlCase{"\x1b[0m", true, "\\x1b[0m"}, ControlCase{"\x1f\x7f", true, "\\x1f\\x7f"},
                      ControlCase{"~", false, "~"},                                   // 0x7E is text
                      ControlCase{"\xC2\x80", true, "\\xc2\\x80"},                 // first C1
                      ControlCase{"\xC2\x9F", true, "\\xc2\\x9f"},                 // last C1
                      ControlCase{"\xC2\xA0", false, "\xC2\xA0"},                   // no-break space: text
                      ControlCase{"\x85", false, "\\x85"},                           // lone byte: no character
                      ControlCase{"\xC2", false, "\\xc2"},                           // cut sequence
                      ControlCase{"\xC1\x81", false, "\\xc1\\x81"},                 // overlong "A"
                      ControlCase{"\xED\xA0\x80", false, "\\xed\\xa0\\x80"},        // surrogate
                      ControlCase{"back\\slash", false, "back\\\\slash"},
                      ControlCase{"\xE2\x80\xA8", false, "\xE2\x80\xA8"}));          // line separator: text

// Quotes are escaped only for the quote character passed in; with none, both kinds stay as they
// are.
TEST(Utf8Control, TheQuoteIsEscapedOnlyWhenNamed) {
  EXPECT_EQ(escape_for_line("say \"hi\""), "say \"hi\"");
  EXPECT_EQ(escape_for_line("say \"hi\"\n", '"'), "say \\\"hi\\\"\\n");
  EXPECT_EQ(escape_for_line("it's", '\''), "it\\'s");
}

struct LowerCase {
  std::string_view in;
  std::string_view out;
};

class Utf8Lower : public ::testing::TestWithParam<LowerCase> {};

TEST_P(Utf8Lower, MapsByTheRootLocale) { EXPECT_EQ(to_lower_unicode(GetParam().in), GetParam().out); }

// A byte that is not valid UTF-8 comes out as the same replacement sequence utf8_lossy writes. The
// sharp s is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lower,
    ::testing::Values(LowerCase{"MAIN.Orders_1", "main.orders_1"}, LowerCase{"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
                      LowerCase{"STRA\xC3\x9F" "E", "stra\xC3\x9f" "e"},
                      // I with dot above: two code points in the root locale (no Turkish rule)
                      LowerCase{"\xC4\xB0", "i\xCC\x87"}, LowerCase{"I", "i"},
                      LowerCase{"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // capital sigma, alpha
                      LowerCase{"A\xFF", "a\xEF\xBF\xBD"}));

}  // namespace
}  // namespace vesk
