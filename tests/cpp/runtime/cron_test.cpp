/*
 * Tests CronSchedule::parse and check_cron on five-field cron texts: minute, hour, day, month and
 * weekday, bounded 0-59, 0-23, 1-31, 1-12 and 0-6. Accepted texts must keep their exact text,
 * blanks included. Refused texts must give exactly one message. The suites pin which rule wins
 * when several are broken: the field count first, then fields left to right, and within a field
 * the step before the base. Only digits with at most one leading "+", "*", ",", "-" and "/" are
 * understood; names and other extensions are refused.
 */
#include "runtime/cron.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace vesk::runtime {
namespace {

// ---------------------------------------------------------------------------
// Accepted texts, kept exactly as written.

class CronAccepts : public ::testing::TestWithParam<std::string_view> {};

// text() returns the string as given, not a normalised form, so surrounding blanks survive.
TEST_P(CronAccepts, KeepsTheTextUnchanged) {
  const std::string_view text = GetParam();
  const auto schedule = CronSchedule::parse(text);
  ASSERT_TRUE(schedule.has_value()) << '"' << text << "\": " << schedule.error().display();
  EXPECT_EQ(schedule->text(), text);
}

// A step is limited by the field maximum only after "*". After a range or a single value, any
// positive step up to 4294967295 passes, as "1-1/4294967295" shows. Numbers are compared by value,
// so "007" reads as 7 and "+5" as 5.
INSTANTIATE_TEST_SUITE_P(
    Cron, CronAccepts,
    ::testing::Values(
        "*/15 * * * *", "* * * * *", "0 0 1 1 0", "59 23 31 12 6",
        "0-59 0-23 1-31 1-12 0-6", "*/59 */23 */31 */12 */6",
        // A range's step and a value's step are not compared with the maximum.
        "0-30/45 * * * *", "5/100 * * * *", "1-1/4294967295 * * * *",
        // Lists, each part checked on its own.
        "1,2,3 * * * *", "0,15,30,45 */2 1-5,10-15 1,6,12 0-2,4/1",
        // Numbers: a leading "+", leading zeros.
        "+5 * * * *", "*/+5 * * * *", "+0-+59 * * * *", "007 00 01 012 06",
        // Blanks: runs of any ASCII blank count once; leading and trailing ones are kept in the text.
        "  0 0 1 1 0  ", "*\t*\n*  *\r\n*", "\t*/15 * * * *\n"));

// ---------------------------------------------------------------------------
// Refused texts and their exact messages.

struct FailCase {
  std::string_view text;
  std::string_view message;
};

// Lets failure reports name a parameter by its cron text alone.
void PrintTo(const FailCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CronRefuses : public ::testing::TestWithParam<FailCase> {};

// Both entry points must refuse the same texts, but only parse's message is compared.
TEST_P(CronRefuses, WithItsMessage) {
  const FailCase& c = GetParam();
  const auto schedule = CronSchedule::parse(c.text);
  ASSERT_FALSE(schedule.has_value()) << '"' << c.text << "\" was accepted";
  EXPECT_EQ(schedule.error().display(), c.message) << '"' << c.text << '"';
  EXPECT_FALSE(check_cron(c.text).has_value());
}

// Fields are split on blanks only, so "*,*" is one field. The count is checked before any value,
// which is why the out-of-range 7 in the six-field case is never reported.
INSTANTIATE_TEST_SUITE_P(
    CronFieldCount, CronRefuses,
    ::testing::Values(FailCase{"* * * *", "expected 5 fields, got 4"},
                      FailCase{"* * * * * *", "expected 5 fields, got 6"},
                      FailCase{"", "expected 5 fields, got 0"}, FailCase{" \t\n ", "expected 5 fields, got 0"},
                      FailCase{"0 0 1 1 7 extra", "expected 5 fields, got 6"},  // counted before any value
                      FailCase{"*,* * * *", "expected 5 fields, got 4"}));

// A step over the field maximum is reported by its numeric value, so "+060" appears as 60. A zero
// step is caught before the base is judged, hence "x/0" reports the step. A step above 4294967295,
// a sign other than one "+", or a second "/" makes the step text invalid.
INSTANTIATE_TEST_SUITE_P(
    CronStep, CronRefuses,
    ::testing::Values(
        FailCase{"*/60 * * * *", "step 60 exceeds max 59 for minute"},
        FailCase{"* */24 * * *", "step 24 exceeds max 23 for hour"},
        FailCase{"* * */32 * *", "step 32 exceeds max 31 for day"},
        FailCase{"* * * */13 *", "step 13 exceeds max 12 for month"},
        FailCase{"* * * * */7", "step 7 exceeds max 6 for weekday"},
        FailCase{"*/+060 * * * *", "step 60 exceeds max 59 for minute"},  // the number, not the text
        FailCase{"*/4294967295 * * * *", "step 4294967295 exceeds max 59 for minute"},
        FailCase{"*/0 * * * *", "step must be > 0 in minute"},
        FailCase{"*/+0 * * * *", "step must be > 0 in minute"},
        FailCase{"0-30/0 * * * *", "step must be > 0 in minute"},
        FailCase{"x/0 * * * *", "step must be > 0 in minute"},  // the step is checked before the base
        FailCase{"*/x * * * *", "invalid step 'x' in minute"},
        FailCase{"*/ * * * *", "invalid step '' in minute"},
        FailCase{"*/-1 * * * *", "invalid step '-1' in minute"},
        FailCase{"*/++1 * * * *", "invalid step '++1' in minute"},
        FailCase{"*/+ * * * *", "invalid step '+' in minute"},
        FailCase{"*/4294967296 * * * *", "invalid step '4294967296' in minute"},
        FailCase{"5/15/2 * * * *", "invalid step '15/2' in minute"},
        FailCase{"* * * * 1/x", "invalid step 'x' in weekday"}));

// In "-1" the "-" is taken as a range separator, which leaves an empty low end and so the message
// quotes ''. The same holds for an empty base before "/" and for empty list parts.
INSTANTIATE_TEST_SUITE_P(
    CronValue, CronRefuses,
    ::testing::Values(
        FailCase{"0 0 1 1 7", "value 7 out of range 0-6 for weekday"},
        FailCase{"60 * * * *", "value 60 out of range 0-59 for minute"},
        FailCase{"0 24 * * *", "value 24 out of range 0-23 for hour"},
        FailCase{"0 0 0 * *", "value 0 out of range 1-31 for day"},
        FailCase{"0 0 32 * *", "value 32 out of range 1-31 for day"},
        FailCase{"0 0 * 0 *", "value 0 out of range 1-12 for month"},
        FailCase{"0 0 * 13 *", "value 13 out of range 1-12 for month"},
        FailCase{"1,60 * * * *", "value 60 out of range 0-59 for minute"},  // a later part of the list
        FailCase{"4294967295 * * * *", "value 4294967295 out of range 0-59 for minute"},
        FailCase{"+060 * * * *", "value 60 out of range 0-59 for minute"},
        FailCase{"* * 1,,2 * *", "invalid value '' in day"}, FailCase{"1, * * * *", "invalid value '' in minute"},
        FailCase{",1 * * * *", "invalid value '' in minute"},
        FailCase{"* * * * MON", "invalid value 'MON' in weekday"},
        FailCase{"* * * JAN *", "invalid value 'JAN' in month"},
        FailCase{"? * * * *", "invalid value '?' in minute"}, FailCase{"* * L * *", "invalid value 'L' in day"},
        FailCase{"* * 15W * *", "invalid value '15W' in day"},
        FailCase{"* * * * 5#3", "invalid value '5#3' in weekday"},
        FailCase{"* * * * 5L", "invalid value '5L' in weekday"},
        FailCase{"** * * * *", "invalid value '**' in minute"},
        FailCase{"4294967296 * * * *", "invalid value '4294967296' in minute"},
        FailCase{"++1 * * * *", "invalid value '++1' in minute"}, FailCase{"+ * * * *", "invalid value '+' in minute"},
        FailCase{"-1 * * * *", "invalid value '' in minute"}, FailCase{"/5 * * * *", "invalid value '' in minute"},
        FailCase{"\xEF\xBC\x91 * * * *", "invalid value '\xEF\xBC\x91' in minute"}));  // a full-width digit

// A range needs its low end no higher than its high end, with both ends inside the field. "30-10"
// fails on order even though both ends are in range. "1-2-3" splits at the first "-", leaving
// "2-3" as the high end.
INSTANTIATE_TEST_SUITE_P(
    CronRange, CronRefuses,
    ::testing::Values(
        FailCase{"30-10 * * * *", "range 30-10 out of bounds 0-59 for minute"},
        FailCase{"0-60 * * * *", "range 0-60 out of bounds 0-59 for minute"},
        FailCase{"* * 0-5 * *", "range 0-5 out of bounds 1-31 for day"},
        FailCase{"* * * 1-13 *", "range 1-13 out of bounds 1-12 for month"},
        FailCase{"* * * * 7-7", "range 7-7 out of bounds 0-6 for weekday"},
        FailCase{"* * * * 0-7/2", "range 0-7 out of bounds 0-6 for weekday"},
        FailCase{"1- * * * *", "invalid value '' in minute"},
        FailCase{"1-2-3 * * * *", "invalid value '2-3' in minute"},
        FailCase{"*-5 * * * *", "invalid value '*' in minute"},
        FailCase{"x-y * * * *", "invalid value 'x' in minute"},  // the low end first
        FailCase{"1-y * * * *", "invalid value 'y' in minute"}));

// Fields are checked in position order and the first broken rule ends the check.
INSTANTIATE_TEST_SUITE_P(
    CronOrder, CronRefuses,
    ::testing::Values(FailCase{"60 24 0 13 7", "value 60 out of range 0-59 for minute"},
                      FailCase{"0 24 0 13 7", "value 24 out of range 0-23 for hour"},
                      FailCase{"0 0 0 13 7", "value 0 out of range 1-31 for day"},
                      FailCase{"0 0 1 13 7", "value 13 out of range 1-12 for month"},
                      FailCase{"x,*/0 * * * *", "invalid value 'x' in minute"},
                      FailCase{"*/0,x * * * *", "step must be > 0 in minute"}));

// The error value keeps its parts separately: kind, field name, both range ends and the field
// bounds. Here that is 30 and 10 against 1-31 for the day field.
TEST(CronErrorValue, CarriesTheParts) {
  const auto r = check_cron("* * 30-10 * *");
  ASSERT_FALSE(r.has_value());
  const CronError& e = r.error();
  EXPECT_EQ(e.kind, CronError::Kind::RangeOutOfBounds);
  EXPECT_EQ(e.field, "day");
  EXPECT_EQ(e.first, 30U);
  EXPECT_EQ(e.second, 10U);
  EXPECT_EQ(e.min, 1U);
  EXPECT_EQ(e.max, 31U);
}

}  // namespace
}  // namespace vesk::runtime
