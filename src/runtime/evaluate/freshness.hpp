// Freshness conditions: the value a freshness query returned (the table's
// last-modified time) against the condition's maximum age.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/duration.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/result.hpp"
#include "support/time.hpp"

namespace vesk::runtime::evaluate::freshness {

// An RFC 3339 date-time with its offset ("2024-01-01T00:00:00.900+02:00",
// "...Z") as whole seconds since the Unix epoch; the fraction is dropped.
// nullopt when the text is not of that form or names no valid time.
std::optional<double> parse_rfc3339_seconds(std::string_view text);

// The last-update time in seconds since the epoch: an RFC 3339 text, a text
// holding a finite number (taken whole, no blanks), or a JSON number.
// Anything else is UnexpectedResult.
EvaluateResult<double> last_update_seconds(const nlohmann::json& value);

// Ready when now minus the last update is at most `max_age` (a time in the
// future is Ready); else Drifted "last updated {age}s ago, max age is {max}s",
// the age rounded to whole seconds, the maximum's fraction dropped. A clock
// before the epoch is UnexpectedResult.
EvaluateResult<ConditionStatus> evaluate_freshness_at(const nlohmann::json& value, DurationValue max_age,
                                                      SystemTime now);

// The same against the current wall-clock time.
EvaluateResult<ConditionStatus> evaluate_freshness(const nlohmann::json& value, DurationValue max_age);

}  // namespace vesk::runtime::evaluate::freshness
