#include "runtime/format/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::runtime::format {
namespace {

using namespace std::string_view_literals;

struct EscapeCase {
  std::string_view label;
  std::string_view text;
  std::string_view printed;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class FormatEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(FormatEscape, PrintsTheTextSafely) {
  EXPECT_EQ(escape_for_table(GetParam().text), GetParam().printed);
  std::string out = "kept ";
  append_escaped_for_table(out, GetParam().text);
  EXPECT_EQ(out, "kept " + std::string(GetParam().printed));
}

INSTANTIATE_TEST_SUITE_P(
    FormatEscape, FormatEscape,
    ::testing::Values(
        EscapeCase{"empty", "", ""}, EscapeCase{"printable ASCII", " !~azAZ09", " !~azAZ09"},
        EscapeCase{"a backslash stays one", R"(a\b\\c\x1b)", R"(a\b\\c\x1b)"},
        // C0: every one, tab, line feed and carriage return included.
        EscapeCase{"NUL", "a\0b"sv, R"(a\x00b)"}, EscapeCase{"tab", "a\tb", R"(a\x09b)"},
        EscapeCase{"line feed and carriage return", "a\r\nb", R"(a\x0d\x0ab)"},
        EscapeCase{"ESC sequence", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        EscapeCase{"BEL and unit separator", "\x07\x1f", R"(\x07\x1f)"}, EscapeCase{"DEL", "\x7f", R"(\x7f)"},
        // C1: the decoded code points U+0080..U+009F, two bytes each in UTF-8.
        EscapeCase{"C1 first and last", "\xC2\x80\xC2\x9F", R"(\x80\x9f)"},
        EscapeCase{"C1 CSI and NEL", "\xC2\x9B" "2J\xC2\x85", R"(\x9b2J\x85)"},
        EscapeCase{"no-break space after C1", "\xC2\xA0", "\xC2\xA0"},
        EscapeCase{"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
        // Characters whose continuation bytes are 0x80..0x9F, or that start as U+2028 does.
        EscapeCase{"continuation bytes of other characters", "\xC4\x80\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "\xC4\x80\xE2\x82\xAC\xF0\x9F\x98\x80"},
        EscapeCase{"neighbours of the separators", "\xE2\x80\xA6\xE2\x80\xA7\xE2\x80\xAA",
                   "\xE2\x80\xA6\xE2\x80\xA7\xE2\x80\xAA"},
        EscapeCase{"other non-ASCII", "café 日本", "café 日本"},
        // Bytes outside well-formed sequences are no characters: each maximal
        // ill-formed part shows as U+FFFD, never as a raw byte.
        EscapeCase{"lone 0x9B", "a\x9B" "b", "a\xEF\xBF\xBD" "b"},
        EscapeCase{"truncated sequence", "\xE2\x80", "\xEF\xBF\xBD"},
        EscapeCase{"overlong NUL", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"ill-formed beside a control", "\xFF\x1b", "\xEF\xBF\xBD\\x1b"}));

TEST(FormatEscapeLength, LongTextIsEscapedWhole) {
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += "ab\x1b";
  std::string printed;
  for (int i = 0; i < 10'000; ++i) printed += R"(ab\x1b)";
  EXPECT_EQ(escape_for_table(text), printed);
}

}  // namespace
}  // namespace vesk::runtime::format
