/*
 * Checks parse_date and split_date. parse_date takes the date from the first ten bytes of a
 * timestamp or refuses the whole text. split_date breaks a date into year, month and day. The
 * cases show that the head only needs the shape of four characters, a dash, two characters, a
 * dash, two characters. Digits are not required, and the bytes after the tenth are not looked at.
 * A refusal is LogError::invalid_timestamp carrying the complete input, and it displays with the
 * prefix "invalid timestamp format: ".
 */
#include "runtime/log/date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/log/file.hpp"

namespace vesk::runtime::log {
namespace {

struct DateCase {
  std::string timestamp;
  std::optional<std::string> date;  // nullopt: InvalidTimestamp carrying the whole text
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.timestamp << '"'; }

class LogDbDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(LogDbDate, TakesTheHeadOrRefusesTheWholeText) {
  const DateCase& c = GetParam();
  const auto r = parse_date(c.timestamp);
  if (c.date) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, *c.date);
  } else {
    // The streamed value is only evaluated when the assertion fails, and then it shows the date
    // that was wrongly returned.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), LogError::invalid_timestamp(c.timestamp));
    EXPECT_EQ(r.error().display(), "invalid timestamp format: " + c.timestamp);
  }
}

// "2024-01-0" has only nine bytes and "" has none, so both are refused. "2024/01/05T10" fails on
// the separators.
INSTANTIATE_TEST_SUITE_P(
    LogDbDate, LogDbDate,
    ::testing::Values(DateCase{"2024-01-05T10:00:00+00:00", "2024-01-05"}, DateCase{"2024-01-05", "2024-01-05"},
                      DateCase{"abcd-ef-ghT", "abcd-ef-gh"}, DateCase{"2024-12-31T23:59:59.999999999+00:00", "2024-12-31"},
                      DateCase{"2024-1-05T10:00:00", std::nullopt}, DateCase{"2024-01-0", std::nullopt},
                      DateCase{"", std::nullopt}, DateCase{"2024/01/05T10", std::nullopt},
                      DateCase{"2024-01-05-1", "2024-01-05"},  // a "-" after the tenth byte does not count
                      DateCase{"2024--1-05T", std::nullopt}, DateCase{"20240-1-05T", std::nullopt},
                      DateCase{"2024-01-é5T", std::nullopt},     // é is two bytes: the day is one character
                      DateCase{"2024-01-0éT", std::nullopt},     // the tenth byte splits a character
                      DateCase{"20é-01-05T00", std::nullopt}));  // four bytes but three characters

TEST(LogDbDate, SplitDateTakesYearMonthDay) {
  // Splits at the dashes without checking for digits, as the "abcd-ef-gh" case shows.
  EXPECT_EQ(split_date("2024-05-01"), (std::array<std::string, 3>{"2024", "05", "01"}));
  EXPECT_EQ(split_date("abcd-ef-gh"), (std::array<std::string, 3>{"abcd", "ef", "gh"}));
}

}  // namespace
}  // namespace vesk::runtime::log
