/*
 * Validates five-field cron texts without building any schedule from them. check_cron splits the
 * text on ASCII whitespace, requires exactly five fields, and checks each against its kFields
 * entry in order. check_field splits a field on commas and hands each part to check_part, so the
 * first bad part of the earliest field decides the error. Errors start from error() with the
 * field's name and bounds; with_text or with_numbers add the detail that display() formats.
 * CronSchedule::parse stores the text only after it passes.
 */
#include "runtime/cron.hpp"

#include <array>
#include <optional>
#include <vector>

#include "support/result.hpp"

namespace vesk::runtime {
namespace {

struct Field {
  std::string_view name;
  std::uint32_t min;
  std::uint32_t max;
};

// Order matches field position in the text; bounds are inclusive, so a weekday of 7 or a day of 0
// is refused.
constexpr std::array<Field, 5> kFields{
    Field{"minute", 0, 59}, Field{"hour", 0, 23}, Field{"day", 1, 31},
    Field{"month", 1, 12},  Field{"weekday", 0, 6},
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (pos == s.size()) return out;
    const std::size_t start = pos;
    while (pos < s.size() && !is_space(s[pos])) ++pos;
    out.push_back(s.substr(start, pos - start));
  }
}

// An unsigned 32-bit decimal number, one leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Only one "+" is skipped: "++1" fails on the second sign, and "+" alone leaves nothing and
  // fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value never exceeds UINT32_MAX * 10 + 9;
    // "4294967296" is refused.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

CronError error(CronError::Kind kind, const Field& f) {
  CronError e;
  e.kind = kind;
  e.field = std::string(f.name);
  e.min = f.min;
  e.max = f.max;
  return e;
}

CronError with_text(CronError e, std::string_view text) {
  e.text = std::string(text);
  return e;
}

CronError with_numbers(CronError e, std::uint64_t first, std::uint32_t second = 0) {
  e.first = first;
  e.second = second;
  return e;
}

CronResult<std::uint32_t> value_of(std::string_view text, const Field& f) {
  if (auto n = parse_u32(text)) return *n;
  return std::unexpected(with_text(error(CronError::Kind::InvalidValue, f), text));
}

// One comma-separated part of a field: "*", "a", "a-b", each optionally "/step".
CronResult<void> check_part(std::string_view part, const Field& f) {
  using Kind = CronError::Kind;
  std::string_view base = part;
  std::optional<std::uint32_t> step;
  // The split is at the first '/', so "1/2/3" has step text "2/3", which fails as InvalidStep.
  if (const auto slash = part.find('/'); slash != std::string_view::npos) {
    base = part.substr(0, slash);
    const std::string_view step_text = part.substr(slash + 1);
    step = parse_u32(step_text);
    if (!step) return std::unexpected(with_text(error(Kind::InvalidStep, f), step_text));
    if (*step == 0) return std::unexpected(error(Kind::ZeroStep, f));
  }

  if (base == "*") {
    if (step && *step > f.max) return std::unexpected(with_numbers(error(Kind::StepExceedsMax, f), *step));
    return {};
  }
  // Split at the first '-': "-5" has an empty low end and "1-2-3" a high end "2-3", both
  // InvalidValue.
  if (const auto dash = base.find('-'); dash != std::string_view::npos) {
    VESK_TRY(const std::uint32_t low, value_of(base.substr(0, dash), f));
    VESK_TRY(const std::uint32_t high, value_of(base.substr(dash + 1), f));
    // Example: "5-3" in hour fails on high < low with first 5 and second 3; "0-31" in day fails
    // because 0 is below the minimum 1.
    if (high < low || low < f.min || high > f.max)
      return std::unexpected(with_numbers(error(Kind::RangeOutOfBounds, f), low, high));
    return {};
  }
  VESK_TRY(const std::uint32_t value, value_of(base, f));
  if (value < f.min || value > f.max)
    return std::unexpected(with_numbers(error(Kind::ValueOutOfRange, f), value));
  return {};
}

CronResult<void> check_field(std::string_view text, const Field& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Taking npos as the length takes the rest of the field; an empty part, as in "1,,2", reaches
    // check_part as "" and fails as InvalidValue.
    VESK_CHECK(check_part(text.substr(start, comma == std::string_view::npos ? comma : comma - start), f));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

}  // namespace

std::string CronError::display() const {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::FieldCount:
      return "expected 5 fields, got " + n(first);
    case Kind::InvalidStep:
      return "invalid step '" + text + "' in " + field;
    case Kind::ZeroStep:
      return "step must be > 0 in " + field;
    case Kind::StepExceedsMax:
      return "step " + n(first) + " exceeds max " + n(max) + " for " + field;
    case Kind::InvalidValue:
      return "invalid value '" + text + "' in " + field;
    case Kind::RangeOutOfBounds:
      return "range " + n(first) + "-" + n(second) + " out of bounds " + n(min) + "-" + n(max) +
             " for " + field;
    case Kind::ValueOutOfRange:
      return "value " + n(first) + " out of range " + n(min) + "-" + n(max) + " for " + field;
  }
  return {};
}

CronResult<void> check_cron(std::string_view text) {
  const std::vector<std::string_view> fields = split_fields(text);
  // "* * * *" gives FieldCount with first 4, and an all-blank text gives 0.
  if (fields.size() != kFields.size()) {
    CronError e;
    e.kind = CronError::Kind::FieldCount;
    e.first = fields.size();
    return std::unexpected(std::move(e));
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) VESK_CHECK(check_field(fields[i], kFields[i]));
  return {};
}

CronResult<CronSchedule> CronSchedule::parse(std::string_view text) {
  VESK_CHECK(check_cron(text));
  // The text is kept as given, including its original blanks.
  return CronSchedule(std::string(text));
}

}  // namespace vesk::runtime
