// What evaluating an asset's desired conditions found: one `ConditionStatus`
// per condition (ready, or drifted with a reason), one `ConditionResult`
// naming its condition, one `AssetEvalResult` per asset.
//
// Three JSON forms with the same content:
//   - compact, keys in declared order: asset status, the per-asset text of a
//     whole evaluation;
//   - pretty (two-space indentation, no final line break), keys in declared
//     order: the evaluation cache file, condition cache entries;
//   - a generic `nlohmann::json` value whose objects sort their keys: where a
//     result travels inside a larger generic value (the evaluation array,
//     sync proposals).
// The reader takes the JSON text of the cache files back, strictly: unknown
// keys are skipped, a repeated, missing or ill-typed key is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/record_table.hpp"
#include "support/tree.hpp"

namespace vesk::runtime::evaluate {

struct StatusReady {
  friend bool operator==(const StatusReady&, const StatusReady&) = default;
};

struct StatusDrifted {
  std::string reason;  // the evaluator's human-readable text
  friend bool operator==(const StatusDrifted&, const StatusDrifted&) = default;
};

// The outcome of one condition, tagged by `state` in JSON ("ready", "drifted").
struct ConditionStatus : std::variant<StatusReady, StatusDrifted> {
  using Ready = StatusReady;
  using Drifted = StatusDrifted;
  using variant::variant;

  static ConditionStatus ready() { return ConditionStatus(Ready{}); }
  static ConditionStatus drifted(std::string reason) { return ConditionStatus(Drifted{std::move(reason)}); }

  bool is_ready() const { return std::holds_alternative<Ready>(*this); }
  // "ready" or "drifted".
  std::string_view state() const { return is_ready() ? "ready" : "drifted"; }
  // The reason of a drifted status; nullopt when ready.
  std::optional<std::string_view> reason() const;

  friend bool operator==(const ConditionStatus& a, const ConditionStatus& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct ConditionResult {
  std::string condition_name;  // the desired condition's `name`
  std::string condition_type;  // "SQL", "Freshness" or "Command"; any text is kept as it is
  ConditionStatus status;
  friend bool operator==(const ConditionResult&, const ConditionResult&) = default;
};

struct AssetEvalResult {
  std::string asset_name;
  bool ready = true;  // every condition is ready (so also when there is none)
  std::vector<ConditionResult> conditions;  // in the order of evaluation
  std::optional<std::string> evaluation_id;  // only when the evaluation was logged

  // The result with `ready` worked out from the conditions.
  static AssetEvalResult from_conditions(std::string asset_name, std::vector<ConditionResult> conditions,
                                         std::optional<std::string> evaluation_id = std::nullopt);
  friend bool operator==(const AssetEvalResult&, const AssetEvalResult&) = default;
};

// True when every status is ready, and for an empty list.
bool all_ready(const std::vector<ConditionResult>& conditions);

// Compact JSON, keys in declared order; an absent `evaluationId` is left out.
std::string to_compact_json(const AssetEvalResult& result);
std::string to_compact_json(const ConditionResult& result);
// Pretty JSON, keys in declared order.
std::string to_pretty_json(const AssetEvalResult& result);
std::string to_pretty_json(const ConditionResult& result);
// Generic values: every object's keys in ascending byte order.
nlohmann::json to_generic_json(const AssetEvalResult& result);
nlohmann::json to_generic_json(const ConditionResult& result);

// Strict readers of one JSON text; errors carry the line and column.
ReadResult<AssetEvalResult> read_asset_eval_result(std::string_view json_text);
ReadResult<ConditionResult> read_condition_result(std::string_view json_text);

}  // namespace vesk::runtime::evaluate

// The record tables: the reader and the writers of support/record.hpp take
// these records (also inside other records) by them.
template <>
constexpr auto vesk::record_fields<vesk::runtime::evaluate::StatusReady>() {
  return fields("unit variant ConditionStatus::Ready");
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::evaluate::StatusDrifted>() {
  using T = vesk::runtime::evaluate::StatusDrifted;
  return fields("struct variant ConditionStatus::Drifted", required("reason", &T::reason));
}

template <>
constexpr auto vesk::record_variants<vesk::runtime::evaluate::ConditionStatus>() {
  using S = vesk::runtime::evaluate::ConditionStatus;
  return tagged("internally tagged enum ConditionStatus", "state", alternative<S::Ready>("ready"),
                alternative<S::Drifted>("drifted"));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::evaluate::ConditionResult>() {
  using T = vesk::runtime::evaluate::ConditionResult;
  return fields("struct ConditionResult", required("conditionName", &T::condition_name),
                required("conditionType", &T::condition_type), required("status", &T::status));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::evaluate::AssetEvalResult>() {
  using T = vesk::runtime::evaluate::AssetEvalResult;
  return fields("struct AssetEvalResult", required("assetName", &T::asset_name), required("ready", &T::ready),
                required("conditions", &T::conditions), optional("evaluationId", &T::evaluation_id));
}
