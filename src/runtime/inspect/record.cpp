/*
 * Converts document-tree values into nlohmann JSON for the free-form fields of a record, and back
 * into ordered JSON for writing. read_value walks the tree recursively, charging every visited
 * node against the reading's shared budget and limiting container nesting to kMaxValueDepth;
 * JsonMapCodec reuses it for each map entry. The record readers and writers are thin wrappers over
 * the generic JSON record machinery driven by the record_fields declarations.
 */
#include "runtime/inspect/record.hpp"

#include <string>
#include <utility>

namespace vesk::runtime::inspect {
namespace {

using Json = nlohmann::json;

// Counts one visited node against the reading's budget (aliases of a YAML
// tree could otherwise make a small document stand for a huge value).
ReadResult<void> charge(const Value& v) {
  // The budget lives in the reading's shared context, so once it is exhausted the whole document
  // fails, not just this value.
  if (v.context().budget == 0) return std::unexpected(v.error("the document repeats its aliases too often to be read"));
  --v.context().budget;
  return {};
}

ReadResult<Json> read_scalar(const Value& v) {
  const Scalar s = v.scalar();
  switch (s.type) {
    case Scalar::Type::Null:
      return Json(nullptr);
    case Scalar::Type::Bool:
      return Json(s.boolean);
    case Scalar::Type::Int:
      // Non-negative integers are stored as unsigned and negative ones as signed, which json_equal
      // later treats as equal when their values match.
      if (!s.negative) return Json(static_cast<Json::number_unsigned_t>(s.magnitude));
      // Computed as -(m-1)-1 so the most negative value fits: magnitude 9223372036854775808 gives
      // -9223372036854775807-1 without overflowing int64.
      return Json(static_cast<Json::number_integer_t>(-static_cast<std::int64_t>(s.magnitude - 1) - 1));
    case Scalar::Type::Float:
      return Json(s.number);
    case Scalar::Type::Text:
      return Json(std::string(s.text));
    case Scalar::Type::Invalid:
      break;
  }
  return std::unexpected(v.unexpected_scalar(s, "any JSON value"));
}

ReadResult<Json> read_value(const Value& v, std::size_t depth) {
  VESK_CHECK(charge(v));
  const NodeRef node = v.node();
  if (node.is_null()) return Json(nullptr);
  if (node.is_scalar()) return read_scalar(v);
  // Only containers are limited; a scalar or null at the maximum depth is still read.
  if (depth >= kMaxValueDepth)
    return std::unexpected(v.error("a value nested deeper than " + std::to_string(kMaxValueDepth) + " levels"));
  if (node.is_sequence()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < node.size(); ++i) {
      VESK_TRY(auto item, read_value(v.at(node.element(i)), depth + 1));
      out.push_back(std::move(item));
    }
    return out;
  }
  // Any node that is neither null, scalar nor sequence is read as a mapping whose keys must be
  // texts.
  Json out = Json::object();
  for (std::size_t i = 0; i < node.size(); ++i) {
    VESK_TRY(auto key, v.at(node.key(i)).text());
    VESK_TRY(auto item, read_value(v.at(node.value(i)), depth + 1));
    out[std::string(key)] = std::move(item);
  }
  return out;
}

// The same value as an ordered_json (keys in the source map's ascending order).
nlohmann::ordered_json to_ordered(const Json& value) { return nlohmann::ordered_json(value); }

}  // namespace

ReadResult<Json> JsonValueCodec::read(const Value& v) { return read_value(v, 0); }

nlohmann::ordered_json JsonValueCodec::to_json(const Json& value) { return to_ordered(value); }

ReadResult<std::map<std::string, Json>> JsonMapCodec::read(const Value& v) {
  const NodeRef map = v.node();
  if (!map.is_mapping()) return std::unexpected(v.invalid_type("a map"));
  std::map<std::string, Json> out;
  for (std::size_t i = 0; i < map.size(); ++i) {
    VESK_TRY(auto key, v.at(map.key(i)).text());
    // Entries start at depth 1, as the map counts as the first level; the map node itself is not
    // charged against the budget.
    VESK_TRY(auto item, read_value(v.at(map.value(i)), 1));
    out.insert_or_assign(std::string(key), std::move(item));
  }
  return out;
}

nlohmann::ordered_json JsonMapCodec::to_json(const std::map<std::string, Json>& map) {
  auto out = nlohmann::ordered_json::object();
  // std::map iterates in ascending key order, which is the order the written object keeps.
  for (const auto& [key, value] : map) out[key] = to_ordered(value);
  return out;
}

ReadResult<SyncInspection> read_inspection(std::string_view json_text) {
  return read_json_record<SyncInspection>(json_text);
}

ReadResult<std::vector<SyncInspection>> read_inspections(std::string_view json_text) {
  return read_json_record<std::vector<SyncInspection>>(json_text);
}

std::string inspection_to_json(const SyncInspection& record, JsonLayout layout) {
  return to_json_text(record, layout);
}

std::string inspections_to_json(const std::vector<SyncInspection>& records, JsonLayout layout) {
  return to_json_text(records, layout);
}

}  // namespace vesk::runtime::inspect
