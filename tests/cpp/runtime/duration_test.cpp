/*
 * Tests the duration reader and writer. Duration::parse and parse_duration_value turn texts such
 * as "1h 30m" into whole seconds plus nanoseconds, and format_duration writes that value back in a
 * readable form. to_nanoseconds and deadline_after convert the value for std::chrono. A Duration
 * keeps the text it was parsed from, while its value is a DurationValue of seconds and sub-second
 * nanoseconds. Tables pin exact results, fractions that must come to a whole nanosecond, values at
 * the u64-second limit, and exact error messages with byte offsets. Hand-picked and generated
 * round trips check that formatting and then parsing returns the same value.
 */
#include "runtime/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk::runtime {

// Readable test names in failure reports.
static void PrintTo(const DurationValue& v, std::ostream* os) { *os << v.secs << "s+" << v.nanos << "ns"; }

namespace {

constexpr std::uint64_t kU64Max = UINT64_MAX;

// Wraps a text in quotes for assertion messages, so blanks and empty texts stay visible.
std::string show(std::string_view text) { return "text: \"" + std::string(text) + "\""; }

// ---------------------------------------------------------------------------
// Accepted texts and the exact length each reads as.

struct DurationCase {
  std::string_view text;
  std::uint64_t secs;
  std::uint32_t nanos;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DurationParse : public ::testing::TestWithParam<DurationCase> {};

// A parse must give the exact seconds and nanoseconds, and text() must match byte for byte, so "
// 5s" is not trimmed.
TEST_P(DurationParse, ReadsExactly) {
  const DurationCase& c = GetParam();
  const auto parsed = Duration::parse(c.text);
  ASSERT_TRUE(parsed.has_value()) << show(c.text) << " error: " << parsed.error().display();
  EXPECT_EQ(parsed->secs(), c.secs) << show(c.text);
  EXPECT_EQ(parsed->subsec_nanos(), c.nanos) << show(c.text);
  EXPECT_EQ(parsed->text(), c.text) << "the text is kept exactly as written";
}

// Blanks inside a number are dropped before it is read: "1 2h" is 12 hours (43200 s), and "1.5 5h"
// is 1.55 hours (5580 s). Fractions are scaled exactly: "0.0025h" is 0.0025 × 3600 = 9 s,
// "1.000000001m" adds 0.000000001 × 60 s = 60ns to a minute, and "0.00000000005m" is 5e-11 × 60 s
// = 3ns. At the top, 584542046090 years × 31557600 s = 18446744073689784000, still inside u64.
INSTANTIATE_TEST_SUITE_P(Duration, DurationParse,
    ::testing::Values(
        DurationCase{"30m", 1800, 0}, DurationCase{"1h", 3600, 0},
        DurationCase{"1h30m", 5400, 0}, DurationCase{"1h 30m", 5400, 0}, DurationCase{"90min", 5400, 0},
        DurationCase{"0", 0, 0}, DurationCase{"0s", 0, 0}, DurationCase{"0ns", 0, 0},
        DurationCase{"0h 0m", 0, 0}, DurationCase{"0.0s", 0, 0},
        // Blanks: leading, trailing, between number and unit, between items, inside a number.
        DurationCase{"  5s", 5, 0}, DurationCase{"5s  ", 5, 0}, DurationCase{"\t5s\n", 5, 0},
        DurationCase{"5 s", 5, 0}, DurationCase{"1h\t30m", 5400, 0}, DurationCase{"1h \r\n 30m", 5400, 0},
        DurationCase{"1 2h", 43200, 0}, DurationCase{"1 2 h", 43200, 0}, DurationCase{"1\t0s", 10, 0},
        DurationCase{"1.5 5h", 5580, 0}, DurationCase{"1 .5h", 5400, 0},
        // Order and repetition do not matter; items may follow each other directly.
        DurationCase{"30m1h", 5400, 0}, DurationCase{"1s1s1s", 3, 0}, DurationCase{"1ms 1s", 1, 1'000'000},
        DurationCase{"1y1M1w1d1h1m1s1ms1us1ns", 31'557'600 + 2'630'016 + 604'800 + 86'400 + 3661, 1'001'001},
        // Letter case: capital M is a month, small m a minute.
        DurationCase{"1M", 2'630'016, 0}, DurationCase{"1m", 60, 0},
        // Fractions, exact to the nanosecond (to the second for hours and longer).
        DurationCase{"0.1s", 0, 100'000'000}, DurationCase{"0.5s", 0, 500'000'000},
        DurationCase{"1.5h", 5400, 0}, DurationCase{"0.25h", 900, 0}, DurationCase{"0.0025h", 9, 0},
        DurationCase{"0.000000001s", 0, 1}, DurationCase{"1.5us", 0, 1500}, DurationCase{"0.001ms", 0, 1000},
        DurationCase{"0.123456ms", 0, 123'456}, DurationCase{"2.5ms", 0, 2'500'000},
        DurationCase{"0.5m", 30, 0}, DurationCase{"0.1m", 6, 0}, DurationCase{"1.000000001m", 60, 60},
        DurationCase{"0.00000000005m", 0, 3},  // eleven digits, still a whole 3ns
        DurationCase{"1.5d", 129'600, 0}, DurationCase{"0.5w", 302'400, 0}, DurationCase{"0.5M", 1'315'008, 0},
        DurationCase{"0.5y", 15'778'800, 0}, DurationCase{"0.1y", 3'155'760, 0},
        // Digits beyond the nanosecond are fine when they are zeros.
        DurationCase{"0.1000000000000000000000000000000s", 0, 100'000'000},
        DurationCase{"1.5000000000000000000000000000000000000000h", 5400, 0},
        DurationCase{"0.0000000010000000000000000000s", 0, 1},
        // Leading zeros do not count against the range.
        DurationCase{"00000000000000000000000000000000000000000001s", 1, 0},
        // The ends of the range: the whole of u64 seconds plus 999999999ns.
        DurationCase{"18446744073709551615s", kU64Max, 0},
        DurationCase{"18446744073709551615s 999999999ns", kU64Max, 999'999'999},
        DurationCase{"18446744073709551614s 1s 999ms 999us 999ns", kU64Max, 999'999'999},
        DurationCase{"18446744073709551616ns", 18'446'744'073, 709'551'616},  // above u64 as a number
        DurationCase{"584542046090y", 18'446'744'073'689'784'000ULL, 0}));

// Every unit word, and nothing but the words of the table, in exact letter case.
struct UnitCase {
  std::string_view word;
  std::uint64_t secs;
  std::uint32_t nanos;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << '"' << c.word << '"'; }

class DurationUnit : public ::testing::TestWithParam<UnitCase> {};

// Each unit word is tried with and without a blank before it, then with 3 to check the
// multiplication. The expected value for 3 is computed in nanoseconds and split back into seconds
// and a remainder. It fits in u64 since the largest unit, a year, gives about 9.5e16 for three.
TEST_P(DurationUnit, OneUnitHasItsLength) {
  const UnitCase& c = GetParam();
  for (std::string_view sep : {"", " "}) {
    const std::string text = "1" + std::string(sep) + std::string(c.word);
    const auto parsed = parse_duration_value(text);
    ASSERT_TRUE(parsed.has_value()) << show(text) << " error: " << parsed.error().display();
    EXPECT_EQ(*parsed, (DurationValue{c.secs, c.nanos})) << show(text);
  }
  // Three units, to see the length multiplied rather than merely recognised.
  const auto three = parse_duration_value("3" + std::string(c.word));
  ASSERT_TRUE(three.has_value());
  const std::uint64_t total = (c.secs * 1'000'000'000 + c.nanos) * 3;
  EXPECT_EQ(*three, (DurationValue{total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000)}));
}

// A month is 2630016 seconds and a year 31557600, that is 30.44 and 365.25 days of 86400 seconds.
INSTANTIATE_TEST_SUITE_P(Duration, DurationUnit,
    ::testing::Values(
        UnitCase{"nanos", 0, 1}, UnitCase{"nsec", 0, 1}, UnitCase{"ns", 0, 1},
        UnitCase{"usec", 0, 1000}, UnitCase{"us", 0, 1000}, UnitCase{"\xC2\xB5s", 0, 1000},
        UnitCase{"millis", 0, 1'000'000}, UnitCase{"msec", 0, 1'000'000}, UnitCase{"ms", 0, 1'000'000},
        UnitCase{"seconds", 1, 0}, UnitCase{"second", 1, 0}, UnitCase{"secs", 1, 0},
        UnitCase{"sec", 1, 0}, UnitCase{"s", 1, 0},
        UnitCase{"minutes", 60, 0}, UnitCase{"minute", 60, 0}, UnitCase{"mins", 60, 0},
        UnitCase{"min", 60, 0}, UnitCase{"m", 60, 0},
        UnitCase{"hours", 3600, 0}, UnitCase{"hour", 3600, 0}, UnitCase{"hrs", 3600, 0},
        UnitCase{"hr", 3600, 0}, UnitCase{"h", 3600, 0},
        UnitCase{"days", 86'400, 0}, UnitCase{"day", 86'400, 0}, UnitCase{"d", 86'400, 0},
        UnitCase{"weeks", 604'800, 0}, UnitCase{"week", 604'800, 0}, UnitCase{"wks", 604'800, 0},
        UnitCase{"wk", 604'800, 0}, UnitCase{"w", 604'800, 0},
        UnitCase{"months", 2'630'016, 0}, UnitCase{"month", 2'630'016, 0}, UnitCase{"M", 2'630'016, 0},
        UnitCase{"years", 31'557'600, 0}, UnitCase{"year", 31'557'600, 0}, UnitCase{"yrs", 31'557'600, 0},
        UnitCase{"yr", 31'557'600, 0}, UnitCase{"y", 31'557'600, 0}));

// ---------------------------------------------------------------------------
// Refused texts and their exact messages.

constexpr std::string_view kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not "
    "supported)";

// Builds the message for an unrecognised unit, quoting the unit text as it appeared, followed by a
// fixed list of supported units.
std::string unknown_unit(std::string_view unit) {
  return "unknown time unit \"" + std::string(unit) +
         "\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years (and few "
         "variations)";
}

struct FailCase {
  std::string_view text;
  std::string message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DurationRefuses : public ::testing::TestWithParam<FailCase> {};

// The streamed values are built only when ASSERT_FALSE fails, which is when parsed holds a value,
// so dereferencing parsed there is valid.
TEST_P(DurationRefuses, WithItsMessage) {
  const FailCase& c = GetParam();
  const auto parsed = Duration::parse(c.text);
  ASSERT_FALSE(parsed.has_value()) << show(c.text) << " read as " << parsed->secs() << "s "
                                   << parsed->subsec_nanos() << "ns";
  EXPECT_EQ(parsed.error().display(), c.message) << show(c.text);
}

INSTANTIATE_TEST_SUITE_P(DurationEmpty, DurationRefuses,
    ::testing::Values(FailCase{"", "value was empty"}, FailCase{"   ", "value was empty"},
                      FailCase{"\t\r\n ", "value was empty"}));

// The example in the message repeats the last number exactly as written, blanks and zeros
// included. So "1 2" suggests "1 2sec", and "5h30" suggests "30sec".
INSTANTIATE_TEST_SUITE_P(DurationUnitNeeded, DurationRefuses,
    ::testing::Values(FailCase{"30", "time unit needed, for example 30sec or 30ms"},
                      FailCase{"30 ", "time unit needed, for example 30sec or 30ms"},
                      FailCase{" 0", "time unit needed, for example 0sec or 0ms"},
                      FailCase{"00", "time unit needed, for example 00sec or 00ms"},
                      FailCase{"1.5", "time unit needed, for example 1.5sec or 1.5ms"},
                      FailCase{"5h 30", "time unit needed, for example 30sec or 30ms"},
                      FailCase{"5h30", "time unit needed, for example 30sec or 30ms"},
                      FailCase{"5hours5", "time unit needed, for example 5sec or 5ms"},
                      FailCase{"1 2", "time unit needed, for example 1 2sec or 1 2ms"}));

// Units are case-sensitive and matched as whole words, so "secss", "MS" and "Min" are unknown. The
// last case shows that the unit is judged before the oversized number is evaluated.
INSTANTIATE_TEST_SUITE_P(DurationUnknownUnit, DurationRefuses,
    ::testing::Values(FailCase{"5H", unknown_unit("H")}, FailCase{"1h30M30Min", unknown_unit("Min")},
                      FailCase{"5S", unknown_unit("S")}, FailCase{"5MS", unknown_unit("MS")},
                      FailCase{"5Ms", unknown_unit("Ms")},
                      FailCase{"5x", unknown_unit("x")}, FailCase{"5\xC2\xB5", unknown_unit("\xC2\xB5")},
                      FailCase{"5s\xC2\xB5", unknown_unit("s\xC2\xB5")}, FailCase{"5 hours 3x", unknown_unit("x")},
                      FailCase{"5secss", unknown_unit("secss")}, FailCase{"1mo", unknown_unit("mo")},
                      // The unit is judged before the size of the number.
                      FailCase{"99999999999999999999999999999999999999999x", unknown_unit("x")}));

// The offset is the byte position where a number was due, counted from the start of the whole
// text, blanks included; in "5h x" that is byte 3. Signs and a leading "." never start a number.
INSTANTIATE_TEST_SUITE_P(DurationExpectedNumber, DurationRefuses,
    ::testing::Values(FailCase{"h", "expected number at 0"}, FailCase{"  h", "expected number at 2"},
                      FailCase{"-5s", "expected number at 0"}, FailCase{"+5s", "expected number at 0"},
                      FailCase{".5s", "expected number at 0"}, FailCase{"\xC2\xB5s", "expected number at 0"},
                      FailCase{"5h x", "expected number at 3"}, FailCase{"5h -1m", "expected number at 3"},
                      FailCase{"5h  !", "expected number at 4"}, FailCase{"5h .5m", "expected number at 3"},
                      FailCase{"5 h r", "expected number at 4"}));

// A dot must sit between digits, so "1.h", "5." and "1. 5h" fail at the dot, and a dot straight
// after a unit fails too. A NUL byte counts as an invalid character, not as the end of the text.
INSTANTIATE_TEST_SUITE_P(DurationInvalidCharacter, DurationRefuses,
    ::testing::Values(FailCase{"5h!", "invalid character at 2"}, FailCase{"5!", "invalid character at 1"},
                      FailCase{"5 !", "invalid character at 2"}, FailCase{"1.h", "invalid character at 1"},
                      FailCase{"5.", "invalid character at 1"}, FailCase{"1. 5h", "invalid character at 1"},
                      FailCase{"1.5.5h", "invalid character at 3"}, FailCase{"1h.5m", "invalid character at 2"},
                      FailCase{"5,5h", "invalid character at 1"}, FailCase{"5-3h", "invalid character at 1"},
                      FailCase{"5\xC2s", "invalid character at 1"},          // a lone lead byte
                      FailCase{"5h\xC3\xA9", "invalid character at 2"},      // a letter outside the alphabet
                      FailCase{"5\xCE\xBCs", "invalid character at 1"},      // Greek mu, not the micro sign
                      FailCase{std::string_view("5s\0", 3), "invalid character at 2"},
                      // A bad character ends the unit before the unit is looked up.
                      FailCase{"5x!", "invalid character at 2"}));

// The sum must fit in u64 seconds plus fewer than 1000000000 nanoseconds. After 584542046090 years
// only 18446744073709551615 − 18446744073689784000 = 19767615 seconds remain, less than one more
// year of 31557600. "307445734561825861m" × 60 = 18446744073709551660, which is 45 over. "0.0001h"
// is 0.36 s, refused because hours and longer need a whole second. "0.0000000001s" is a tenth of a
// nanosecond.
INSTANTIATE_TEST_SUITE_P(DurationTooLargeOrInexact, DurationRefuses,
    ::testing::Values(
        FailCase{"18446744073709551616s", std::string(kTooLarge)},
        FailCase{"18446744073709551615s 1s", std::string(kTooLarge)},
        FailCase{"18446744073709551615s 1000000000ns", std::string(kTooLarge)},
        FailCase{"18446744073709551615.000000001s 999999999ns", std::string(kTooLarge)},
        FailCase{"584542046091y", std::string(kTooLarge)},
        FailCase{"99999999999999999999999999999999999999999999999999ns", std::string(kTooLarge)},
        FailCase{"340282366920938463463374607431768211461ns", std::string(kTooLarge)},  // 2^128 + 5
        FailCase{"307445734561825861m", std::string(kTooLarge)},
        // Fractions that do not come to a whole nanosecond, or a whole second for
        // hours and longer.
        FailCase{"0.0001h", std::string(kTooLarge)}, FailCase{"0.0000001d", std::string(kTooLarge)},
        FailCase{"0.1M", std::string(kTooLarge)}, FailCase{"0.00001y", std::string(kTooLarge)},
        FailCase{"0.0000000001s", std::string(kTooLarge)}, FailCase{"0.00000000001m", std::string(kTooLarge)},
        FailCase{"0.0001us", std::string(kTooLarge)}, FailCase{"1.0000000000000000000000000001s", std::string(kTooLarge)},
        FailCase{"0.1234567891ms", std::string(kTooLarge)},
        // No fraction at all on nanoseconds.
        FailCase{"1.5ns", std::string(kTooLarge)}, FailCase{"1.0ns", std::string(kTooLarge)},
        // The first failing item decides, left to right.
        FailCase{"99999999999999999999999y 5x", std::string(kTooLarge)}));

// ---------------------------------------------------------------------------
// The readable form.

struct FormatCase {
  std::uint64_t secs;
  std::uint32_t nanos;
  std::string_view text;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.secs << "s+" << c.nanos << "ns -> \"" << c.text << '"';
}

class DurationFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DurationFormat, WritesTheReadableForm) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(format_duration({c.secs, c.nanos}), c.text);
}

// Larger units are taken first: years of 31557600 s, months of 2630016 s, then days. Those three
// are spelled out and pluralised, while hours, minutes and smaller units use short letters. Zero
// parts are left out, and zero itself is "0s". For example, 2630015 s is 30 days (2592000), 10 h
// (36000), 33 m (1980) and 35 s, one second short of a month.
INSTANTIATE_TEST_SUITE_P(Duration, DurationFormat,
    ::testing::Values(
        FormatCase{0, 0, "0s"}, FormatCase{1, 0, "1s"}, FormatCase{60, 0, "1m"}, FormatCase{90, 0, "1m 30s"},
        FormatCase{1800, 0, "30m"}, FormatCase{3600, 0, "1h"}, FormatCase{5400, 0, "1h 30m"},
        FormatCase{3661, 0, "1h 1m 1s"}, FormatCase{86'399, 0, "23h 59m 59s"},
        FormatCase{86'400, 0, "1day"}, FormatCase{172'800, 0, "2days"}, FormatCase{604'800, 0, "7days"},
        FormatCase{2'592'000, 0, "30days"}, FormatCase{2'630'015, 0, "30days 10h 33m 35s"},
        FormatCase{2'630'016, 0, "1month"}, FormatCase{5'260'032, 0, "2months"},
        FormatCase{31'557'599, 0, "11months 30days 9h 50m 23s"},
        FormatCase{31'557'600, 0, "1year"}, FormatCase{63'115'200, 0, "2years"},
        FormatCase{31'557'600 + 2'630'016 + 86'400 + 3661, 0, "1year 1month 1day 1h 1m 1s"},
        FormatCase{0, 1, "1ns"}, FormatCase{0, 1000, "1us"}, FormatCase{0, 1'000'000, "1ms"},
        FormatCase{0, 1'001'001, "1ms 1us 1ns"}, FormatCase{1, 500'000'000, "1s 500ms"},
        FormatCase{0, 999'999'999, "999ms 999us 999ns"}, FormatCase{3600, 7, "1h 7ns"},
        FormatCase{kU64Max, 999'999'999, "584542046090years 7months 15days 17h 5m 3s 999ms 999us 999ns"}));

// parse(format(v)) == v.
class DurationRoundTrip : public ::testing::TestWithParam<DurationValue> {};

// Formatting must lose nothing: whatever the writer emits must read back to the same seconds and
// nanoseconds.
TEST_P(DurationRoundTrip, FormattedTextReadsBackTheSameLength) {
  const DurationValue v = GetParam();
  const std::string text = format_duration(v);
  const auto back = parse_duration_value(text);
  ASSERT_TRUE(back.has_value()) << show(text) << " error: " << back.error().display();
  EXPECT_EQ(*back, v) << show(text);
}

INSTANTIATE_TEST_SUITE_P(Duration, DurationRoundTrip,
    ::testing::Values(DurationValue{0, 0}, DurationValue{0, 1}, DurationValue{0, 999'999'999},
                      DurationValue{59, 0}, DurationValue{86'399, 999'999'999}, DurationValue{2'630'015, 0},
                      DurationValue{2'630'016, 0}, DurationValue{31'557'599, 0}, DurationValue{31'557'600, 1},
                      DurationValue{31'557'600ULL * 1000 + 2'630'016 * 11 + 86'400 * 30 + 1, 123'456'789},
                      DurationValue{kU64Max - 1, 0}, DurationValue{kU64Max, 0}, DurationValue{kU64Max, 999'999'999}));

// A broad sweep over the whole range (fixed seed), beyond the hand-picked table.
TEST(DurationRoundTripSweep, GeneratedLengthsReadBack) {
  // The fixed seed makes every run test the same 20000 values.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  for (int i = 0; i < 20'000; ++i) {
    const std::uint64_t r = next();
    // Spread the seconds over every magnitude, not only the huge ones.
    const std::uint64_t secs = r >> (next() % 64);
    // The nanosecond part is kept below 1000000000, matching the largest sub-second value the
    // other tables use.
    const DurationValue v{secs, static_cast<std::uint32_t>(next() % 1'000'000'000)};
    const auto back = parse_duration_value(format_duration(v));
    // ASSERT stops the loop at the first mismatch and prints the formatted text of the failing
    // value.
    ASSERT_TRUE(back.has_value()) << format_duration(v);
    ASSERT_EQ(*back, v) << format_duration(v);
  }
}

// ---------------------------------------------------------------------------
// The Duration value: text kept, from_secs, conversions.

TEST(DurationText, KeptAsWrittenNotFormattedAnew) {
  // Parsed texts stay as written and are not rewritten by format_duration.
  for (std::string_view text : {"90s", "1h 30m", "90min", "  5s ", "1 2h", "0"}) {
    const auto d = Duration::parse(text);
    ASSERT_TRUE(d.has_value()) << show(text);
    EXPECT_EQ(d->text(), text);
  }
  // Same length, different texts: different values.
  EXPECT_NE(*Duration::parse("90m"), *Duration::parse("1h30m"));
  EXPECT_EQ(Duration::parse("90m")->value(), Duration::parse("1h30m")->value());
}

struct FromSecsCase {
  std::uint64_t secs;
  std::string_view text;
};

void PrintTo(const FromSecsCase& c, std::ostream* os) { *os << c.secs; }

class DurationFromSecs : public ::testing::TestWithParam<FromSecsCase> {};

TEST_P(DurationFromSecs, WritesTheTextAnew) {
  const FromSecsCase& c = GetParam();
  // from_secs has no written text, so it takes the formatted one; since nanoseconds are zero, the
  // text shows only whole seconds and larger units.
  const Duration d = Duration::from_secs(c.secs);
  EXPECT_EQ(d.text(), c.text);
  EXPECT_EQ(d.value(), (DurationValue{c.secs, 0}));
  // The text it carries reads back as the same Duration.
  const auto back = Duration::parse(d.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
}

INSTANTIATE_TEST_SUITE_P(Duration, DurationFromSecs,
                         ::testing::Values(FromSecsCase{0, "0s"}, FromSecsCase{30, "30s"},
                                           FromSecsCase{1800, "30m"}, FromSecsCase{3600, "1h"},
                                           FromSecsCase{3661, "1h 1m 1s"}, FromSecsCase{5400, "1h 30m"},
                                           FromSecsCase{kU64Max, "584542046090years 7months 15days 17h 5m 3s"}));

// A default-constructed Duration is zero with text "0s" and compares equal to from_secs(0).
TEST(DurationDefault, IsZeroWrittenAsZeroSeconds) {
  const Duration d;
  EXPECT_TRUE(d.is_zero());
  EXPECT_EQ(d.text(), "0s");
  EXPECT_EQ(d, Duration::from_secs(0));
  EXPECT_FALSE(Duration::from_secs(1).is_zero());
}

// Errors also carry structured fields: the byte offset for ExpectedNumber and the unit text for
// UnknownUnit.
TEST(DurationErrorValue, CarriesWhereAndWhat) {
  const auto e = Duration::parse("5h x");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, DurationError::Kind::ExpectedNumber);
  EXPECT_EQ(e.error().offset, 3U);
  const auto u = Duration::parse("5 qq");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, DurationError::Kind::UnknownUnit);
  EXPECT_EQ(u.error().text, "qq");
}

struct ChronoCase {
  DurationValue value;
  std::int64_t nanos;  // expected count of std::chrono::nanoseconds
};

void PrintTo(const ChronoCase& c, std::ostream* os) {
  PrintTo(c.value, os);
  *os << " -> " << c.nanos;
}

class DurationChrono : public ::testing::TestWithParam<ChronoCase> {};

// Values above what int64 nanoseconds can hold must clamp to the largest count instead of
// wrapping.
TEST_P(DurationChrono, ConvertsSaturating) {
  EXPECT_EQ(to_nanoseconds(GetParam().value).count(), GetParam().nanos);
}

constexpr std::int64_t kNanosMax = INT64_MAX;  // 9223372036s 854775807ns

// The last exact value is 9223372036 s 854775807 ns. One nanosecond more, or anything up to
// DurationValue::max(), gives kNanosMax.
INSTANTIATE_TEST_SUITE_P(Duration, DurationChrono,
    ::testing::Values(ChronoCase{{0, 0}, 0}, ChronoCase{{1, 5}, 1'000'000'005},
                      ChronoCase{{3600, 0}, 3'600'000'000'000},
                      ChronoCase{{9'223'372'036, 854'775'806}, kNanosMax - 1},
                      ChronoCase{{9'223'372'036, 854'775'807}, kNanosMax},
                      ChronoCase{{9'223'372'036, 854'775'808}, kNanosMax},
                      ChronoCase{{9'223'372'036, 999'999'999}, kNanosMax},
                      ChronoCase{{9'223'372'037, 0}, kNanosMax},
                      ChronoCase{{18'446'744'073'709'551ULL, 615'000'000}, kNanosMax},
                      ChronoCase{DurationValue::max(), kNanosMax}));

// deadline_after adds the value to a steady_clock time point and returns time_point::max() when
// the sum would pass it. A zero Duration returns the start unchanged.
TEST(DurationDeadline, AddsOrSaturates) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Duration::parse("1.5s")->deadline_after(start), start + std::chrono::milliseconds(1500));
  EXPECT_EQ(Duration().deadline_after(start), start);
  EXPECT_EQ(Duration::parse("1000y")->deadline_after(start), Clock::time_point::max());
  EXPECT_EQ(Duration::from_secs(kU64Max).deadline_after(start), Clock::time_point::max());
  // Just below the limit still adds.
  const Clock::time_point late = Clock::time_point::max() - std::chrono::seconds(10);
  EXPECT_EQ(Duration::from_secs(9).deadline_after(late), late + std::chrono::seconds(9));
  EXPECT_EQ(Duration::from_secs(11).deadline_after(late), Clock::time_point::max());
}

}  // namespace
}  // namespace vesk::runtime
