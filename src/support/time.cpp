#include "support/time.hpp"

#include <fmt/format.h>

namespace vesk {
namespace {

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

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
  return fmt::format("{}.{:06}Z", date_time(p), p.nanos / 1'000);
}

SystemTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace vesk
