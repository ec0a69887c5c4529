// Lengths of time written by people ("30m", "1h 30m", "0.5s"): read exactly,
// kept beside the text they were written as, and written back as that text.
//
// Arithmetic is exact decimal throughout: a fraction is accepted only when it
// comes to a whole number of nanoseconds (whole seconds for hours and longer),
// and a length beyond the range of `DurationValue` is an error, never a wrap.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace vesk::runtime {

// A length of time: whole seconds plus the nanoseconds below one second.
struct DurationValue {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr DurationValue max() { return {UINT64_MAX, 999'999'999}; }
  friend constexpr auto operator<=>(const DurationValue&, const DurationValue&) = default;
};

// Why a duration text was refused; `display()` is the user-facing text.
struct DurationError {
  enum class Kind {
    Empty,             // "value was empty"
    ExpectedNumber,    // "expected number at {offset}"
    InvalidCharacter,  // "invalid character at {offset}"
    UnitNeeded,        // "time unit needed, for example {text}sec or {text}ms"
    UnknownUnit,       // "unknown time unit \"{text}\", supported units: ..."
    NumberTooLarge,    // too large, or a fraction that is not exact
  };
  Kind kind = Kind::Empty;
  std::size_t offset = 0;  // byte offset into the text (ExpectedNumber, InvalidCharacter)
  std::string text;        // the number (UnitNeeded) or the unit (UnknownUnit) as written

  std::string display() const;
  friend bool operator==(const DurationError&, const DurationError&) = default;
};

template <class T>
using DurationResult = Result<T, DurationError>;

// Reads a duration text to its length. The text "0" alone is zero; otherwise a
// sequence of items, each a number (digits, optional fraction) and a unit word,
// whose lengths add up. See duration.cpp for the unit words.
DurationResult<DurationValue> parse_duration_value(std::string_view text);

// The readable form of a length: "0s", "1h 30m", "2days 3h", "1year 1month 1day",
// "1s 500ms". Every text it writes reads back to the same length.
std::string format_duration(DurationValue value);

// A length together with the text it was written as.
class Duration {
 public:
  // Zero, written "0s".
  Duration() : text_("0s") {}

  // Reads `text`; the result keeps it exactly as given, blanks included.
  static DurationResult<Duration> parse(std::string_view text);
  // `secs` whole seconds, with the text written anew by `format_duration`
  // (3600 gives "1h").
  static Duration from_secs(std::uint64_t secs);

  const std::string& text() const { return text_; }
  DurationValue value() const { return value_; }
  // Whole seconds, any fraction dropped.
  std::uint64_t secs() const { return value_.secs; }
  std::uint32_t subsec_nanos() const { return value_.nanos; }
  bool is_zero() const { return value_ == DurationValue{}; }

  // The length as a chrono duration; a length beyond nanoseconds::max()
  // (about 292 years) becomes nanoseconds::max().
  std::chrono::nanoseconds to_nanoseconds() const;
  // start + this length, or time_point::max() where the sum would not fit.
  std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start) const;

  friend bool operator==(const Duration&, const Duration&) = default;

 private:
  Duration(std::string text, DurationValue value) : text_(std::move(text)), value_(value) {}

  std::string text_;
  DurationValue value_;
};

// Saturating conversion of a bare length (see Duration::to_nanoseconds).
std::chrono::nanoseconds to_nanoseconds(DurationValue value);

}  // namespace vesk::runtime
