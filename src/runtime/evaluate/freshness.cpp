/*
 * Decides whether a freshness query's value is recent enough. The value is read as Unix seconds:
 * from a JSON number, from an RFC 3339 text, or from a text that is a plain number.
 * evaluate_freshness_at subtracts it from a given now and compares the age with the maximum.
 * evaluate_freshness supplies the current UTC time.
 */
#include "runtime/evaluate/freshness.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "support/json_tree.hpp"

namespace vesk::runtime::evaluate::freshness {
namespace {

// Reads exactly n ASCII digits at pos into out. It returns false when the span runs past the end
// or holds a non-digit, and then leaves out untouched.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string unexpected_text(const nlohmann::json& value) {
  return fmt::format("Freshness condition must return a timestamp (RFC3339 string or Unix epoch seconds), got: {}",
                     dump_json(value, JsonLayout::Compact));
}

}  // namespace

std::optional<double> parse_rfc3339_seconds(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|(+|-)HH:MM)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest accepted form: date, separator, time and 'Z'. The first
  // digits call checks length itself, so s[4] is read only after the size test.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // The fraction must have at least one digit. It is skipped rather than added, so the result is
    // in whole seconds.
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // The size test guards s[pos + 3]; each digits call checks its own bounds.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // An offset of +01:30 gives 90 minutes, which is subtracted below: local time minus 5400
    // seconds is UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Second 60 is accepted and counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Rejects impossible dates, such as day 31 of a 30-day month or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return static_cast<double>(secs);
}

EvaluateResult<double> last_update_seconds(const nlohmann::json& value) {
  // Numbers are taken as epoch seconds as they are, fractions kept.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (auto secs = parse_rfc3339_seconds(text)) return *secs;
    double number = 0;
    const char* end = text.data() + text.size();
    // Text that is no timestamp must be a whole number: '12.5' reads as 12.5 s. Trailing text, an
    // empty string, a leading '+' or space, or an infinite or NaN value all fall to
    // UnexpectedResult.
    auto [ptr, ec] = std::from_chars(text.data(), end, number);
    if (ec == std::errc{} && ptr == end && !text.empty() && std::isfinite(number)) return number;
  }
  return std::unexpected(EvaluateError::unexpected_result(unexpected_text(value)));
}

EvaluateResult<ConditionStatus> evaluate_freshness_at(const nlohmann::json& value, DurationValue max_age,
                                                      SystemTime now) {
  VESK_TRY(const double updated, last_update_seconds(value));
  const auto since_epoch = now.time_since_epoch();
  // Before the epoch, now would be negative and the age meaningless, so the evaluation fails
  // instead.
  if (since_epoch.count() < 0)
    return std::unexpected(
        EvaluateError::unexpected_result("the system clock reads earlier than the Unix epoch; no age can be computed"));
  const double now_secs = std::chrono::duration<double>(since_epoch).count();
  const double age = now_secs - updated;
  const double max_secs = static_cast<double>(max_age.secs) + static_cast<double>(max_age.nanos) / 1e9;
  // A timestamp in the future gives a negative age and counts as Ready. With a max age of 60 s and
  // an update 100 s ago, the result is Drifted 'last updated 100s ago, max age is 60s'.
  if (age <= max_secs) return ConditionStatus::ready();
  // The comparison includes the nanos of the maximum, but the message shows only its whole
  // seconds.
  return ConditionStatus::drifted(
      fmt::format("last updated {:.0f}s ago, max age is {}s", std::round(age), max_age.secs));
}

EvaluateResult<ConditionStatus> evaluate_freshness(const nlohmann::json& value, DurationValue max_age) {
  return evaluate_freshness_at(value, max_age, now_utc());
}

}  // namespace vesk::runtime::evaluate::freshness
