/*
 * Table test for parse_rfc3339. Each case either parses and, formatted back with
 * format_compact_millis, gives the expected UTC stamp, or fails with exactly the expected error
 * text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/time.hpp"

namespace vesk {
namespace {

// One row: the input, the compact UTC stamp when it parses, and otherwise the exact error text.
struct ParseCase {
  std::string_view text;
  std::optional<std::string_view> stamp;  // when it parses
  std::string_view reason;                // else
};

// Prints each parameterised case as its input text in test output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class Rfc3339Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339Parse, ReadsOrNamesTheFault) {
  const auto& c = GetParam();
  const auto parsed = parse_rfc3339(c.text);
  if (c.stamp) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(format_compact_millis(*parsed), *c.stamp);
  } else {
    ASSERT_FALSE(parsed.has_value()) << format_compact_millis(*parsed);
    EXPECT_EQ(parsed.error(), c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339Parse,
    ::testing::Values(
        ParseCase{"2025-01-02T12:04:05.678901+09:00", "20250102T030405.678Z", ""},
        // Integer digits: .678 is never .677 through a double.
        ParseCase{"2025-01-02T03:04:05.678Z", "20250102T030405.678Z", ""},
        ParseCase{"2025-01-02T03:04:05.999999999999Z", "20250102T030405.999Z", ""},
        ParseCase{"2025-01-02T03:04:05Z", "20250102T030405.000Z", ""},
        ParseCase{"2025-01-02t03:04:05z", "20250102T030405.000Z", ""},
        ParseCase{"2025-01-02 03:04:05+00:00", "20250102T030405.000Z", ""},
        ParseCase{"2024-12-31T23:30:00-01:00", "20250101T003000.000Z", ""},
        ParseCase{"1969-12-31T23:59:59.5Z", "19691231T235959.500Z", ""},
        ParseCase{"0000-01-01T00:00:00Z", "00000101T000000.000Z", ""},
        ParseCase{"9999-12-31T23:59:59.999+00:00", "99991231T235959.999Z", ""},
        ParseCase{"2024-02-29T00:00:00Z", "20240229T000000.000Z", ""},
        ParseCase{"yesterday", std::nullopt, "input contains invalid characters"},
        ParseCase{"2025-01-02", std::nullopt, "premature end of input"},
        ParseCase{"2025-01-02T03:04:05", std::nullopt, "premature end of input"},
        ParseCase{"2025-01-02T03:04:05.", std::nullopt, "premature end of input"},
        ParseCase{"", std::nullopt, "premature end of input"},
        ParseCase{"2025-13-02T00:00:00Z", std::nullopt, "input is out of range"},
        ParseCase{"2025-02-29T00:00:00Z", std::nullopt, "input is out of range"},
        ParseCase{"2025-01-02T24:00:00Z", std::nullopt, "input is out of range"},
        ParseCase{"2025-01-02T00:00:00+24:00", std::nullopt, "input is out of range"},
        ParseCase{"2025-01-02T03:04:05Zx", std::nullopt, "trailing input"},
        ParseCase{"2025-01-02T03:04:05+09:00 ", std::nullopt, "trailing input"},
        ParseCase{"2025-01-02T03:04:05.x", std::nullopt, "input contains invalid characters"},
        ParseCase{"2025/01/02T03:04:05Z", std::nullopt, "input contains invalid characters"}));

}  // namespace
}  // namespace vesk
