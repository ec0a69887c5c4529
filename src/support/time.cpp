/*
 * Turns a nanosecond SystemTime into RFC 3339 or log text, and reads RFC 3339 text back into an
 * Instant. Both formatters share split, which breaks a time into calendar and clock fields, and
 * date_time, which writes the common prefix; they differ only in fraction and zone. Parsing walks
 * the text once through Rfc3339Reader and returns the first fault's message. Date and clock ranges
 * are checked only after the whole text is read, so trailing text is reported before an impossible
 * date.
 */
#include "support/time.hpp"

#include <tuple>

#include <fmt/format.h>

namespace vesk {
namespace {

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

// Flooring to whole days keeps `rest` between zero and one day even before the epoch: one
// nanosecond before it gives 1969-12-31 23:59:59 and 999999999 nanoseconds.
Parts split(SystemTime t) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const auto rest = t - days;
  const auto secs = floor<seconds>(rest);
  const hh_mm_ss<seconds> hms{secs};
  return Parts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               duration_cast<nanoseconds>(rest - secs).count()};
}

std::string date_time(const Parts& p) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  const Parts p = split(t);
  std::string out = date_time(p);
  // Takes the coarsest unit that loses nothing: 1000 ns fails the millisecond test and writes
  // ".000001", while 1 ns needs all nine digits, ".000000001".
  if (p.nanos == 0) {
  } else if (p.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", p.nanos / 1'000'000);
  } else if (p.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", p.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", p.nanos);
  }
  out += "+00:00";
  return out;
}

std::string format_log_timestamp(SystemTime t) {
  const Parts p = split(t);
  // The fraction is truncated to microseconds, not rounded: 999999 ns writes ".000999".
  return fmt::format("{}.{:06}Z", date_time(p), p.nanos / 1'000);
}

namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Reads the text a field at a time; every step names the first fault.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Exactly `width` digits.
  Result<unsigned, std::string> digits(std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (at_end()) return std::unexpected(std::string(kTooShort));
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(std::string(kInvalid));
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  // One character from `allowed`; returns it.
  Result<char, std::string> one_of(std::string_view allowed) {
    if (at_end()) return std::unexpected(std::string(kTooShort));
    const char c = text_[pos_];
    if (allowed.find(c) == std::string_view::npos) return std::unexpected(std::string(kInvalid));
    ++pos_;
    return c;
  }

  // After a '.', one or more digits; the first nine are the nanoseconds.
  Result<std::uint32_t, std::string> fraction() {
    std::uint32_t nanos = 0;
    std::size_t count = 0;
    // Digits past the ninth are consumed but dropped, so nanos stays below 1e9 and fits in uint32.
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
      ++count;
      ++pos_;
    }
    // A '.' with no digit after it is too short at the end of the text and invalid before any
    // other character.
    if (count == 0) return std::unexpected(std::string(at_end() ? kTooShort : kInvalid));
    // Scales a short fraction up: ".678" reads 678 with count 3, and six multiplications by ten
    // give 678000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Instant, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Rfc3339Reader in(text);
  VESK_TRY(const unsigned y, in.digits(4));
  VESK_TRY(std::ignore, in.one_of("-"));
  VESK_TRY(const unsigned mo, in.digits(2));
  VESK_TRY(std::ignore, in.one_of("-"));
  VESK_TRY(const unsigned d, in.digits(2));
  VESK_TRY(std::ignore, in.one_of("Tt "));
  VESK_TRY(const unsigned h, in.digits(2));
  VESK_TRY(std::ignore, in.one_of(":"));
  VESK_TRY(const unsigned mi, in.digits(2));
  VESK_TRY(std::ignore, in.one_of(":"));
  VESK_TRY(const unsigned s, in.digits(2));
  std::uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    VESK_TRY(std::ignore, in.one_of("."));
    VESK_TRY(nanos, in.fraction());
  }
  VESK_TRY(const char zone, in.one_of("Zz+-"));
  std::int64_t offset_secs = 0;
  // The offset is subtracted from the local time to reach UTC: "+05:30" gives offset_secs 19800,
  // so 05:30 local becomes 00:00 UTC, and '-' flips the sign.
  if (zone == '+' || zone == '-') {
    VESK_TRY(const unsigned oh, in.digits(2));
    VESK_TRY(std::ignore, in.one_of(":"));
    VESK_TRY(const unsigned om, in.digits(2));
    if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
    offset_secs = (zone == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  if (!in.at_end()) return std::unexpected(std::string(kTrailing));
  const year_month_day date{year{static_cast<int>(y)}, month{mo}, day{d}};
  // year_month_day::ok rejects impossible dates such as February 30.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::unexpected(std::string(kOutOfRange));
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  const std::int64_t local = days * 86400 + h * 3600 + mi * 60 + s;
  return Instant{local - offset_secs, nanos};
}

std::string format_compact_millis(const Instant& instant) {
  using namespace std::chrono;
  // Floor division by a day, because / truncates toward zero: unix_secs -1 gives day_count -1 and
  // in_day 86399, which is 1969-12-31 23:59:59.
  const std::int64_t day_count = instant.unix_secs >= 0 ? instant.unix_secs / 86400
                                                        : -((-instant.unix_secs + 86399) / 86400);
  const std::int64_t in_day = instant.unix_secs - day_count * 86400;
  const year_month_day date{sys_days{std::chrono::days{day_count}}};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600,
                     (in_day / 60) % 60, in_day % 60, instant.nanos / 1'000'000);
}

SystemTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace vesk
