// Five-field cron texts (minute hour day month weekday), checked field by field
// and kept exactly as written. Nothing schedules by them; they are validated
// and carried into compiled assets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace vesk::runtime {

// Why a cron text was refused; `display()` is the user-facing text.
struct CronError {
  enum class Kind {
    FieldCount,        // "expected 5 fields, got {count}"
    InvalidStep,       // "invalid step '{text}' in {field}"
    ZeroStep,          // "step must be > 0 in {field}"
    StepExceedsMax,    // "step {first} exceeds max {max} for {field}"
    InvalidValue,      // "invalid value '{text}' in {field}"
    RangeOutOfBounds,  // "range {first}-{second} out of bounds {min}-{max} for {field}"
    ValueOutOfRange,   // "value {first} out of range {min}-{max} for {field}"
  };
  Kind kind = Kind::FieldCount;
  std::string field;         // minute, hour, day, month or weekday
  std::string text;          // the step or value text as written
  std::uint64_t first = 0;   // field count, step, value or low end
  std::uint32_t second = 0;  // high end of a range
  std::uint32_t min = 0;
  std::uint32_t max = 0;

  std::string display() const;
  friend bool operator==(const CronError&, const CronError&) = default;
};

template <class T>
using CronResult = Result<T, CronError>;

// Checks a cron text; succeeds without a value or fails at the first broken rule.
CronResult<void> check_cron(std::string_view text);

// A cron text that passed `check_cron`, held exactly as written.
class CronSchedule {
 public:
  static CronResult<CronSchedule> parse(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;

 private:
  explicit CronSchedule(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace vesk::runtime
