#include "runtime/duration.hpp"

#include <array>
#include <limits>

#include "support/result.hpp"

namespace vesk::runtime {
namespace {

// Lengths are summed as nanoseconds in 128 bits: the largest DurationValue is
// about 1.8e28 ns, far inside the range, so products and sums below are checked
// against kMaxNanos before they could wrap.
using u128 = unsigned __int128;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
constexpr u128 kMaxNanos = u128(UINT64_MAX) * kNanosPerSec + (kNanosPerSec - 1);

// What a fraction of a unit must come to: nothing (no fraction allowed), a
// whole number of nanoseconds, or a whole number of seconds.
enum class Grain : std::uint64_t { None = 0, Nano = 1, Second = kNanosPerSec };

struct Unit {
  std::string_view word;
  std::uint64_t nanos;  // length of one unit
  Grain grain;
};

constexpr std::uint64_t kMinute = 60 * kNanosPerSec;
constexpr std::uint64_t kHour = 3600 * kNanosPerSec;
constexpr std::uint64_t kDay = 86'400 * kNanosPerSec;
constexpr std::uint64_t kWeek = 604'800 * kNanosPerSec;
constexpr std::uint64_t kMonth = 2'630'016 * kNanosPerSec;  // 30.44 days
constexpr std::uint64_t kYear = 31'557'600 * kNanosPerSec;  // 365.25 days

// Unit words, matched exactly (letter case matters: "M" is a month, "m" a minute).
constexpr std::array kUnits{
    Unit{"nanos", 1, Grain::None},        Unit{"nsec", 1, Grain::None},
    Unit{"ns", 1, Grain::None},           Unit{"usec", 1'000, Grain::Nano},
    Unit{"us", 1'000, Grain::Nano},       Unit{"\xC2\xB5s", 1'000, Grain::Nano},
    Unit{"millis", 1'000'000, Grain::Nano}, Unit{"msec", 1'000'000, Grain::Nano},
    Unit{"ms", 1'000'000, Grain::Nano},   Unit{"seconds", kNanosPerSec, Grain::Nano},
    Unit{"second", kNanosPerSec, Grain::Nano}, Unit{"secs", kNanosPerSec, Grain::Nano},
    Unit{"sec", kNanosPerSec, Grain::Nano}, Unit{"s", kNanosPerSec, Grain::Nano},
    Unit{"minutes", kMinute, Grain::Nano}, Unit{"minute", kMinute, Grain::Nano},
    Unit{"mins", kMinute, Grain::Nano},   Unit{"min", kMinute, Grain::Nano},
    Unit{"m", kMinute, Grain::Nano},      Unit{"hours", kHour, Grain::Second},
    Unit{"hour", kHour, Grain::Second},   Unit{"hrs", kHour, Grain::Second},
    Unit{"hr", kHour, Grain::Second},     Unit{"h", kHour, Grain::Second},
    Unit{"days", kDay, Grain::Second},    Unit{"day", kDay, Grain::Second},
    Unit{"d", kDay, Grain::Second},       Unit{"weeks", kWeek, Grain::Second},
    Unit{"week", kWeek, Grain::Second},   Unit{"wks", kWeek, Grain::Second},
    Unit{"wk", kWeek, Grain::Second},     Unit{"w", kWeek, Grain::Second},
    Unit{"months", kMonth, Grain::Second}, Unit{"month", kMonth, Grain::Second},
    Unit{"M", kMonth, Grain::Second},     Unit{"years", kYear, Grain::Second},
    Unit{"year", kYear, Grain::Second},   Unit{"yrs", kYear, Grain::Second},
    Unit{"yr", kYear, Grain::Second},     Unit{"y", kYear, Grain::Second},
};

const Unit* find_unit(std::string_view word) {
  for (const Unit& u : kUnits)
    if (u.word == word) return &u;
  return nullptr;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Byte length of the unit-alphabet letter at `pos` (an ASCII letter, or the
// micro sign U+00B5 in UTF-8), 0 when there is none.
std::size_t letter_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (is_ascii_letter(s[pos])) return 1;
  if (s[pos] == '\xC2' && pos + 1 < s.size() && s[pos + 1] == '\xB5') return 2;
  return 0;
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  return pos;
}

DurationError fail(DurationError::Kind kind, std::size_t offset = 0, std::string text = {}) {
  return DurationError{kind, offset, std::move(text)};
}

// A number as read so far. The integer part saturates just above kMaxNanos
// (no unit is shorter than 1ns, so anything larger overflows whatever follows).
// The fraction keeps its significant digits only: trailing zeros do not change
// its value, so they are counted and folded in only when a non-zero digit
// follows. More than 18 significant digits can never be exact (no unit holds
// more than 2^11 or 5^10 as a factor), so such a fraction is just flagged.
struct Number {
  u128 whole = 0;
  bool has_fraction = false;
  std::uint64_t fraction = 0;      // significant fraction digits as an integer
  unsigned fraction_digits = 0;    // how many digits `fraction` stands for
  unsigned pending_zeros = 0;      // zeros read but not yet folded in
  bool fraction_too_long = false;

  void add_whole_digit(unsigned d) {
    if (whole <= kMaxNanos) whole = whole * 10 + d;
  }
  void add_fraction_digit(unsigned d) {
    if (d == 0) {
      ++pending_zeros;
      return;
    }
    if (fraction_too_long) return;
    const unsigned digits = fraction_digits + pending_zeros + 1;
    if (digits > 18) {
      fraction_too_long = true;
      return;
    }
    for (unsigned i = 0; i < pending_zeros + 1; ++i) fraction *= 10;
    fraction += d;
    fraction_digits = digits;
    pending_zeros = 0;
  }
};

constexpr u128 pow10(unsigned n) {
  u128 r = 1;
  while (n--) r *= 10;
  return r;
}

// The length of `number` units of `unit` in nanoseconds, or NumberTooLarge
// when it exceeds the range or the fraction does not convert exactly.
DurationResult<u128> item_length(const Number& number, const Unit& unit) {
  const DurationError too_large = fail(DurationError::Kind::NumberTooLarge);
  if (number.whole > kMaxNanos / unit.nanos) return std::unexpected(too_large);
  u128 length = number.whole * unit.nanos;
  if (number.has_fraction) {
    if (unit.grain == Grain::None || number.fraction_too_long) return std::unexpected(too_large);
    if (number.fraction_digits > 0) {
      const auto grain = static_cast<std::uint64_t>(unit.grain);
      // fraction / 10^digits of a unit, counted in grains: exact or refused.
      const u128 scaled = u128(unit.nanos / grain) * number.fraction;
      const u128 divisor = pow10(number.fraction_digits);
      if (scaled % divisor != 0) return std::unexpected(too_large);
      length += scaled / divisor * grain;
    }
  }
  if (length > kMaxNanos) return std::unexpected(too_large);
  return length;
}

std::string with_count(std::uint64_t n, std::string_view unit, bool plural) {
  std::string out = std::to_string(n);
  out += unit;
  if (plural && n > 1) out += 's';
  return out;
}

}  // namespace

std::string DurationError::display() const {
  switch (kind) {
    case Kind::Empty:
      return "value was empty";
    case Kind::ExpectedNumber:
      return "expected number at " + std::to_string(offset);
    case Kind::InvalidCharacter:
      return "invalid character at " + std::to_string(offset);
    case Kind::UnitNeeded:
      return "time unit needed, for example " + text + "sec or " + text + "ms";
    case Kind::UnknownUnit:
      // A unit word holds only letters of the unit alphabet, so quoting it
      // needs no escapes.
      return "unknown time unit \"" + text +
             "\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years "
             "(and few variations)";
    case Kind::NumberTooLarge:
      return "number is too large or cannot be represented without a lack of precision (values "
             "below 1ns are not supported)";
  }
  return {};
}

DurationResult<DurationValue> parse_duration_value(std::string_view s) {
  using Kind = DurationError::Kind;
  if (s == "0") return DurationValue{};

  std::size_t pos = skip_space(s, 0);
  if (pos == s.size()) return std::unexpected(fail(Kind::Empty));

  u128 total = 0;
  while (true) {
    // An item: a number, optional blanks, a unit.
    if (!is_digit(s[pos])) return std::unexpected(fail(Kind::ExpectedNumber, pos));
    const std::size_t number_start = pos;
    std::size_t number_end = pos;
    Number number;
    while (pos < s.size()) {
      const char c = s[pos];
      if (is_digit(c)) {
        const unsigned d = static_cast<unsigned>(c - '0');
        number.has_fraction ? number.add_fraction_digit(d) : number.add_whole_digit(d);
        number_end = ++pos;
      } else if (is_space(c)) {
        ++pos;  // blanks between the digits of a number, or before its unit
      } else if (c == '.' && !number.has_fraction && pos + 1 < s.size() && is_digit(s[pos + 1])) {
        number.has_fraction = true;
        ++pos;
      } else {
        break;
      }
    }
    if (pos == s.size())
      return std::unexpected(
          fail(Kind::UnitNeeded, 0, std::string(s.substr(number_start, number_end - number_start))));
    if (letter_at(s, pos) == 0) return std::unexpected(fail(Kind::InvalidCharacter, pos));

    const std::size_t unit_start = pos;
    while (std::size_t n = letter_at(s, pos)) pos += n;
    if (pos < s.size() && !is_digit(s[pos]) && !is_space(s[pos]))
      return std::unexpected(fail(Kind::InvalidCharacter, pos));
    const std::string_view word = s.substr(unit_start, pos - unit_start);
    const Unit* unit = find_unit(word);
    if (unit == nullptr) return std::unexpected(fail(Kind::UnknownUnit, 0, std::string(word)));

    VESK_TRY(const u128 length, item_length(number, *unit));
    total += length;
    if (total > kMaxNanos) return std::unexpected(fail(Kind::NumberTooLarge));

    // The next item follows directly, or after blanks; blanks may also end the text.
    pos = skip_space(s, pos);
    if (pos == s.size()) break;
  }
  return DurationValue{static_cast<std::uint64_t>(total / kNanosPerSec),
                       static_cast<std::uint32_t>(total % kNanosPerSec)};
}

std::string format_duration(DurationValue value) {
  if (value == DurationValue{}) return "0s";
  std::uint64_t rest = value.secs;
  const std::uint64_t years = rest / 31'557'600;
  rest %= 31'557'600;
  const std::uint64_t months = rest / 2'630'016;
  rest %= 2'630'016;
  const std::uint64_t days = rest / 86'400;
  rest %= 86'400;
  const std::uint64_t hours = rest / 3600;
  const std::uint64_t minutes = rest % 3600 / 60;
  const std::uint64_t seconds = rest % 60;
  const std::uint64_t millis = value.nanos / 1'000'000;
  const std::uint64_t micros = value.nanos / 1'000 % 1'000;
  const std::uint64_t nanos = value.nanos % 1'000;

  const struct {
    std::uint64_t n;
    std::string_view unit;
    bool plural;
  } parts[] = {{years, "year", true}, {months, "month", true}, {days, "day", true},
               {hours, "h", false},   {minutes, "m", false},    {seconds, "s", false},
               {millis, "ms", false}, {micros, "us", false},    {nanos, "ns", false}};
  std::string out;
  for (const auto& part : parts) {
    if (part.n == 0) continue;
    if (!out.empty()) out += ' ';
    out += with_count(part.n, part.unit, part.plural);
  }
  return out;
}

std::chrono::nanoseconds to_nanoseconds(DurationValue value) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  if (value.secs > kMax / kNanosPerSec) return std::chrono::nanoseconds::max();
  const std::uint64_t whole = value.secs * kNanosPerSec;
  if (value.nanos > kMax - whole) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(whole + value.nanos));
}

DurationResult<Duration> Duration::parse(std::string_view text) {
  VESK_TRY(const auto value, parse_duration_value(text));
  return Duration(std::string(text), value);
}

Duration Duration::from_secs(std::uint64_t secs) {
  const DurationValue value{secs, 0};
  return Duration(format_duration(value), value);
}

std::chrono::nanoseconds Duration::to_nanoseconds() const { return runtime::to_nanoseconds(value_); }

std::chrono::steady_clock::time_point Duration::deadline_after(
    std::chrono::steady_clock::time_point start) const {
  using Clock = std::chrono::steady_clock;
  const auto length = std::chrono::duration_cast<Clock::duration>(to_nanoseconds());
  const auto since_epoch = start.time_since_epoch();
  if (since_epoch > Clock::duration::zero() && length > Clock::duration::max() - since_epoch)
    return Clock::time_point::max();
  return start + length;
}

}  // namespace vesk::runtime
