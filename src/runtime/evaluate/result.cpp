/*
 * Builds the three JSON forms of evaluation results and reads the cache texts back. Compact and
 * pretty texts come straight from the record writers with a layout choice. The generic value is
 * the declared-order value passed through to_generic. from_conditions derives `ready` through
 * all_ready, and the readers hand the text to read_json_record.
 */
#include "runtime/evaluate/result.hpp"

#include <algorithm>

#include "support/json_tree.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::evaluate {
namespace {

// The declared-order value as a generic one: the same members, keys sorted,
// texts made valid UTF-8 (as writing and reading back the text would).
// Records nest only a few levels deep, so recursion is bounded.
nlohmann::json to_generic(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      auto out = nlohmann::json::object();
      // Inserting into a generic object sorts the keys, so {"status":…,"conditionName":…} comes
      // out with conditionName first.
      for (const auto& [key, member] : value.items()) out[key] = to_generic(member);
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      auto out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(to_generic(element));
      return out;
    }
    case nlohmann::ordered_json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Only invalid texts are rebuilt by utf8_lossy; valid ones are copied unchanged.
      return is_valid_utf8(text) ? text : utf8_lossy(text);
    }
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>();
    // Null and any remaining kinds, such as binary values, become null.
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string_view> ConditionStatus::reason() const {
  if (const auto* drifted = std::get_if<Drifted>(this)) return std::string_view(drifted->reason);
  return std::nullopt;
}

bool all_ready(const std::vector<ConditionResult>& conditions) {
  // all_of yields true for an empty list, so an asset with no conditions counts as ready.
  return std::ranges::all_of(conditions, [](const ConditionResult& c) { return c.status.is_ready(); });
}

AssetEvalResult AssetEvalResult::from_conditions(std::string asset_name, std::vector<ConditionResult> conditions,
                                                 std::optional<std::string> evaluation_id) {
  // `ready` is computed before `conditions` is moved into the result; reading it after the move
  // would see an emptied vector and always give true.
  const bool ready = all_ready(conditions);
  return AssetEvalResult{std::move(asset_name), ready, std::move(conditions), std::move(evaluation_id)};
}

std::string to_compact_json(const AssetEvalResult& result) { return to_json_text(result, JsonLayout::Compact); }
std::string to_compact_json(const ConditionResult& result) { return to_json_text(result, JsonLayout::Compact); }
std::string to_pretty_json(const AssetEvalResult& result) { return to_json_text(result, JsonLayout::Pretty); }
std::string to_pretty_json(const ConditionResult& result) { return to_json_text(result, JsonLayout::Pretty); }

nlohmann::json to_generic_json(const AssetEvalResult& result) { return to_generic(to_json_value(result)); }
nlohmann::json to_generic_json(const ConditionResult& result) { return to_generic(to_json_value(result)); }

ReadResult<AssetEvalResult> read_asset_eval_result(std::string_view json_text) {
  return read_json_record<AssetEvalResult>(json_text);
}

ReadResult<ConditionResult> read_condition_result(std::string_view json_text) {
  return read_json_record<ConditionResult>(json_text);
}

}  // namespace vesk::runtime::evaluate
