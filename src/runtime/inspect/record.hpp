// The inspection record of one sync execution: what was compared before and
// after the sync, and which warehouse jobs it ran. Read strictly from JSON
// (unknown keys ignored, repeated keys refused, every key of the record and
// of a comparison required; each record may also be an array of its values
// in key order), written with the keys in declared order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_tree.hpp"
#include "support/record.hpp"

namespace vesk::runtime::inspect {

// One before/after comparison; `before` and `after` are any JSON value, null
// when no value was obtained.
struct ComparisonItem {
  std::string type;
  std::string name;
  nlohmann::json before;
  nlohmann::json after;
  friend bool operator==(const ComparisonItem&, const ComparisonItem&) = default;
};

// One warehouse job of a sync. `details` holds the job row's other columns;
// written with its keys in ascending order.
struct SyncJob {
  std::string job_id;
  std::optional<std::string> statement_type;
  std::map<std::string, nlohmann::json> details;
  friend bool operator==(const SyncJob&, const SyncJob&) = default;
};

struct SyncInspection {
  std::uint32_t schema_version = 0;
  std::string execution_id;
  std::string asset_name;
  std::string finished_at;
  std::vector<ComparisonItem> comparisons;
  std::vector<SyncJob> jobs;
  friend bool operator==(const SyncInspection&, const SyncInspection&) = default;
};

// Nesting allowed inside one JSON value of a record (`before`, `after`, a
// `details` entry); deeper values are refused rather than risk the stack.
inline constexpr std::size_t kMaxValueDepth = 256;

// Any JSON value, read from the document tree: texts stay texts, integers keep
// their kind (signed or unsigned) and floats theirs, so 1 and 1.0 stay apart.
// A key repeated inside an object takes its later value.
struct JsonValueCodec {
  static ReadResult<nlohmann::json> read(const Value& v);
  static nlohmann::ordered_json to_json(const nlohmann::json& value);
};

// A map from text to any JSON value (`details`); a repeated key takes its later value.
struct JsonMapCodec {
  static ReadResult<std::map<std::string, nlohmann::json>> read(const Value& v);
  static nlohmann::ordered_json to_json(const std::map<std::string, nlohmann::json>& map);
};

// One record from JSON text; errors carry the reader's message and position.
ReadResult<SyncInspection> read_inspection(std::string_view json_text);
// A JSON array of records.
ReadResult<std::vector<SyncInspection>> read_inspections(std::string_view json_text);

// The record as JSON text: Pretty for files (two-space indentation, no final
// line break), Compact elsewhere. An absent `statement_type` is written as null.
std::string inspection_to_json(const SyncInspection& record, JsonLayout layout);
std::string inspections_to_json(const std::vector<SyncInspection>& records, JsonLayout layout);

}  // namespace vesk::runtime::inspect

template <>
constexpr auto vesk::record_fields<vesk::runtime::inspect::ComparisonItem>() {
  using T = vesk::runtime::inspect::ComparisonItem;
  using vesk::runtime::inspect::JsonValueCodec;
  return fields("struct ComparisonItem", required("type", &T::type), required("name", &T::name),
                required("before", &T::before).with_codec<JsonValueCodec>(),
                required("after", &T::after).with_codec<JsonValueCodec>())
      .accept_sequence();
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::inspect::SyncJob>() {
  using T = vesk::runtime::inspect::SyncJob;
  return fields("struct SyncJob", required("job_id", &T::job_id),
                optional("statement_type", &T::statement_type).write_null_when_absent(),
                required("details", &T::details).with_codec<vesk::runtime::inspect::JsonMapCodec>())
      .accept_sequence();
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::inspect::SyncInspection>() {
  using T = vesk::runtime::inspect::SyncInspection;
  return fields("struct SyncInspection", required("schema_version", &T::schema_version),
                required("execution_id", &T::execution_id), required("asset_name", &T::asset_name),
                required("finished_at", &T::finished_at), required("comparisons", &T::comparisons),
                required("jobs", &T::jobs))
      .accept_sequence();
}
