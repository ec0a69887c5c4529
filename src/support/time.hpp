// Wall-clock time as RFC 3339 text, always in UTC with a "+00:00" offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vesk {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// How many fraction digits to write: the fewest of 0, 3, 6 or 9 that keep the
// value exact ("2024-01-02T03:04:05+00:00", "...05.120+00:00", "...05.000001+00:00").
std::string format_rfc3339(SystemTime t);
// Fixed six fraction digits and a "Z" suffix, as log lines use.
std::string format_log_timestamp(SystemTime t);

SystemTime now_utc();

// An instant read from RFC 3339 text: whole seconds since the epoch (UTC) and
// the nanoseconds into that second. Wide enough for the years 0000 to 9999,
// which a SystemTime is not.
struct Instant {
  std::int64_t unix_secs = 0;
  std::uint32_t nanos = 0;  // below 1e9
  friend bool operator==(const Instant&, const Instant&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; `t` and a blank also
// separate date and time, `z` is Z. The fraction is read digit by digit
// (its first nine digits count), so ".678" is exactly 678 ms. Second 60 (a
// leap second) is read as one second later. On failure the reason is one of
// "premature end of input", "input contains invalid characters", "trailing
// input", "input is out of range".
Result<Instant, std::string> parse_rfc3339(std::string_view text);

// "%Y%m%dT%H%M%S.mmmZ" of the instant in UTC, the fraction truncated to whole
// milliseconds ("20250102T030405.678Z").
std::string format_compact_millis(const Instant& instant);

}  // namespace vesk
