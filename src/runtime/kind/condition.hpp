// The desired conditions of an asset: the spec of a Conditions resource (a
// list of named checks) and the check itself, one of three kinds selected by
// its `type` key. The same tables read conditions from manifests (typed) and
// from compiled assets (direct), and write them into compiled assets.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/cron.hpp"
#include "runtime/cron_codec.hpp"
#include "runtime/duration.hpp"
#include "runtime/duration_codec.hpp"
#include "runtime/kind/error.hpp"
#include "runtime/subprocess.hpp"
#include "support/record.hpp"

namespace vesk::runtime::kind {

// The age of a table's data, from a column or from the warehouse's metadata.
struct FreshnessCondition {
  std::string name;
  Duration max_age;
  Duration interval;
  std::optional<CronSchedule> check_at;  // carried into compiled assets; schedules nothing
  std::optional<std::string> column;
  std::optional<Duration> evaluate_cache_ttl;
  std::optional<Duration> timeout;

  friend bool operator==(const FreshnessCondition&, const FreshnessCondition&) = default;
};

// A query whose single value is the answer.
struct SqlCondition {
  std::string name;
  std::string query;
  std::optional<Duration> interval;
  std::optional<Duration> evaluate_cache_ttl;
  std::optional<Duration> timeout;

  friend bool operator==(const SqlCondition&, const SqlCondition&) = default;
};

// A child process whose exit code is the answer.
struct CommandCondition {
  std::string name;
  std::vector<std::string> run;  // the program, then its arguments
  std::optional<Duration> interval;
  subprocess::EnvMap env;
  std::optional<Duration> evaluate_cache_ttl;
  std::optional<Duration> timeout;
  std::optional<std::string> identity;

  friend bool operator==(const CommandCondition&, const CommandCondition&) = default;
};

// The `type` texts, in the order of the alternatives.
inline constexpr std::array<std::string_view, 3> kConditionTypes = {"Freshness", "SQL", "Command"};

struct DesiredCondition : std::variant<FreshnessCondition, SqlCondition, CommandCondition> {
  using variant::variant;

  // The first broken rule, as a validation error of kind Conditions.
  KindResult<void> validate() const;

  const std::string& name() const;
  // "Freshness", "SQL" or "Command".
  std::string_view type_name() const;
  std::optional<Duration> interval() const;
  std::optional<Duration> evaluate_cache_ttl() const;
  std::optional<Duration> timeout() const;

  const variant& as_variant() const { return *this; }
  friend bool operator==(const DesiredCondition& a, const DesiredCondition& b) {
    return a.as_variant() == b.as_variant();
  }
};

// The spec of a Conditions resource: a sequence of conditions in document order.
struct ConditionsSpec {
  std::vector<DesiredCondition> conditions;

  // At least one condition, then each condition's own rules in list order.
  KindResult<void> validate() const;

  friend bool operator==(const ConditionsSpec&, const ConditionsSpec&) = default;
};

}  // namespace vesk::runtime::kind

// Written in declared order: absent `checkAt`, `column`, `interval` and
// `evaluateCacheTtl` as null, absent `timeout` and `identity` left out.
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::FreshnessCondition>() {
  using T = vesk::runtime::kind::FreshnessCondition;
  return fields("struct variant DesiredCondition::Freshness", required("name", &T::name),
                required("maxAge", &T::max_age), required("interval", &T::interval),
                optional("checkAt", &T::check_at).write_null_when_absent(),
                optional("column", &T::column).write_null_when_absent(),
                optional("evaluateCacheTtl", &T::evaluate_cache_ttl).write_null_when_absent(),
                optional("timeout", &T::timeout));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::SqlCondition>() {
  using T = vesk::runtime::kind::SqlCondition;
  return fields("struct variant DesiredCondition::SQL", required("name", &T::name), required("query", &T::query),
                optional("interval", &T::interval).write_null_when_absent(),
                optional("evaluateCacheTtl", &T::evaluate_cache_ttl).write_null_when_absent(),
                optional("timeout", &T::timeout));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::CommandCondition>() {
  using T = vesk::runtime::kind::CommandCondition;
  return fields("struct variant DesiredCondition::Command", required("name", &T::name), required("run", &T::run),
                optional("interval", &T::interval).write_null_when_absent(), with_default("env", &T::env),
                optional("evaluateCacheTtl", &T::evaluate_cache_ttl).write_null_when_absent(),
                optional("timeout", &T::timeout), optional("identity", &T::identity));
}

template <>
constexpr auto vesk::record_variants<vesk::runtime::kind::DesiredCondition>() {
  namespace k = vesk::runtime::kind;
  return tagged("internally tagged enum DesiredCondition", "type",
                alternative<k::FreshnessCondition>(k::kConditionTypes[0]),
                alternative<k::SqlCondition>(k::kConditionTypes[1]),
                alternative<k::CommandCondition>(k::kConditionTypes[2]));
}

// A Conditions spec is the bare sequence of its conditions.
template <>
struct vesk::Codec<vesk::runtime::kind::ConditionsSpec> {
  using List = std::vector<vesk::runtime::kind::DesiredCondition>;
  static ReadResult<vesk::runtime::kind::ConditionsSpec> read(const Value& v) {
    VESK_TRY(auto list, Codec<List>::read(v));
    return vesk::runtime::kind::ConditionsSpec{std::move(list)};
  }
  static nlohmann::ordered_json to_json(const vesk::runtime::kind::ConditionsSpec& spec) {
    return Codec<List>::to_json(spec.conditions);
  }
  static void to_yaml(YamlWriter& out, const vesk::runtime::kind::ConditionsSpec& spec) {
    Codec<List>::to_yaml(out, spec.conditions);
  }
};
