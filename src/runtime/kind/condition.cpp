/*
 * Validates Conditions specs and reads the fields that all three condition kinds share.
 * ConditionsSpec::validate first requires a non-empty list. It then lets each DesiredCondition
 * check its name and dispatch through std::visit to the check overload for its alternative. The
 * first failure ends the walk.
 */
#include "runtime/kind/condition.hpp"

#include <fmt/format.h>

namespace vesk::runtime::kind {
namespace {

constexpr std::string_view kKind = "Conditions";

KindResult<void> invalid(std::string message) {
  return std::unexpected(KindParseError::validation(std::string(kKind), std::move(message)));
}

KindResult<void> not_empty(std::string_view text, std::string_view label) {
  if (text.empty()) return invalid(fmt::format("{} must not be empty", label));
  return {};
}

// A Freshness condition holds only typed durations and options, so nothing past the name is
// checked.
KindResult<void> check(const FreshnessCondition&) { return {}; }

KindResult<void> check(const SqlCondition& c) { return not_empty(c.query, "SQL.query"); }

// The empty list is rejected before front() is read. Then an empty program text is rejected, then
// the env keys under the Conditions kind.
KindResult<void> check(const CommandCondition& c) {
  if (c.run.empty()) return invalid("Command.run must not be empty");
  VESK_CHECK(not_empty(c.run.front(), "Command.run[0]"));
  return validate_env_keys(c.env, kKind, "Command.env");
}

}  // namespace

KindResult<void> DesiredCondition::validate() const {
  VESK_CHECK(not_empty(name(), "condition name"));
  return std::visit([](const auto& c) { return check(c); }, as_variant());
}

const std::string& DesiredCondition::name() const {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, as_variant());
}

// kConditionTypes follows the variant's alternative order, so index() picks the matching `type`
// text.
std::string_view DesiredCondition::type_name() const { return kConditionTypes[index()]; }

// The explicit return type wraps Freshness's plain Duration, so all three alternatives yield one
// type.
std::optional<Duration> DesiredCondition::interval() const {
  return std::visit([](const auto& c) -> std::optional<Duration> { return c.interval; }, as_variant());
}

std::optional<Duration> DesiredCondition::evaluate_cache_ttl() const {
  return std::visit([](const auto& c) { return c.evaluate_cache_ttl; }, as_variant());
}

std::optional<Duration> DesiredCondition::timeout() const {
  return std::visit([](const auto& c) { return c.timeout; }, as_variant());
}

KindResult<void> ConditionsSpec::validate() const {
  if (conditions.empty()) return invalid("spec must contain at least one condition");
  for (const auto& condition : conditions) VESK_CHECK(condition.validate());
  return {};
}

}  // namespace vesk::runtime::kind
