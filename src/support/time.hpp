// Wall-clock time as RFC 3339 text, always in UTC with a "+00:00" offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// How many fraction digits to write: the fewest of 0, 3, 6 or 9 that keep the
// value exact ("2024-01-02T03:04:05+00:00", "...05.120+00:00", "...05.000001+00:00").
std::string format_rfc3339(SystemTime t);
// Fixed six fraction digits and a "Z" suffix, as log lines use.
std::string format_log_timestamp(SystemTime t);

SystemTime now_utc();

}  // namespace vesk
