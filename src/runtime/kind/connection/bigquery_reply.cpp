/*
 * Parses and checks BigQuery REST replies field by field, turning any unexpected shape into a
 * ConnectionError whose text names the found and the expected type. parse_reply bounds size and
 * nesting before parsing. The extract and check functions turn finished replies into a scalar, row
 * objects, or success or failure. unfinished_query_job and unfinished_load_job tell the caller
 * whether a job reference still has to be polled, and member lets a null optional field count as
 * absent.
 */
#include "runtime/kind/connection/bigquery_reply.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/http.hpp"
#include "support/json_tree.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using json = nlohmann::json;

// --- reading replies: the shapes checked field by field -------------------

std::string type_text(const json& value) {
  // Describes a value for error texts; strings are dumped with invalid UTF-8 replaced, so the
  // message stays printable.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return fmt::format("number `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // The remaining kinds all read as "value".
    default: return "value";
  }
}

ConnectionError wrong_type(const json& value, std::string_view expected) {
  return ConnectionError::http(fmt::format("invalid type: {}, expected {}", type_text(value), expected));
}

ConnectionError missing(std::string_view key) { return ConnectionError::http(fmt::format("missing field `{}`", key)); }

// `key` of `object`: nullptr when absent (or, with `null_absent`, null).
const json* member(const json& object, std::string_view key, bool null_absent = false) {
  const auto it = object.find(key);
  // With null_absent, {"k": null} reads the same as having no "k".
  if (it == object.end() || (null_absent && it->is_null())) return nullptr;
  return &*it;
}

ConnResult<void> expect_object(const json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, what));
  return {};
}

ConnResult<const json*> optional_list(const json& object, std::string_view key) {
  const json* value = member(object, key, true);
  // A missing or null list gives nullptr; a present value that is not an array is an error.
  if (value != nullptr && !value->is_array()) return std::unexpected(wrong_type(*value, "a sequence"));
  return value;
}

ConnResult<std::string> required_text(const json& object, std::string_view key, std::string_view record) {
  // The record name appears in the error only when the holder is not an object.
  VESK_CHECK(expect_object(object, record));
  const json* value = member(object, key);
  if (value == nullptr) return std::unexpected(missing(key));
  if (!value->is_string()) return std::unexpected(wrong_type(*value, "a string"));
  return value->get<std::string>();
}

// The cells of one `Row` ({"f": [{"v": ...}, ...]}), each `v` checked present.
ConnResult<json*> row_cells(json& row) {
  VESK_CHECK(expect_object(row, "struct Row"));
  const auto f = row.find("f");
  if (f == row.end()) return std::unexpected(missing("f"));
  if (!f->is_array()) return std::unexpected(wrong_type(*f, "a sequence"));
  // Every cell must be an object holding "v", though "v" itself may be null.
  for (const json& cell : *f) {
    VESK_CHECK(expect_object(cell, "struct Cell"));
    if (!cell.contains("v")) return std::unexpected(missing("v"));
  }
  return &*f;
}

// The rows of a query reply, every row checked.
ConnResult<json*> reply_rows(json& reply) {
  VESK_CHECK(expect_object(reply, "struct QueryResponse"));
  VESK_TRY(const json* rows, optional_list(reply, "rows"));
  if (rows == nullptr) return nullptr;
  // Looked up again through the non-const reply, so callers can move cells out of it.
  json& list = reply["rows"];
  // Every row is checked before any is used, so one bad row fails the whole reply.
  for (json& row : list) VESK_CHECK(row_cells(row));
  return &list;
}

ConnResult<std::optional<JobReference>> job_reference(const json& reply) {
  const json* ref = member(reply, "jobReference", true);
  // Reached only for an unfinished job, so a missing or null reference is an error.
  if (ref == nullptr) return std::unexpected(missing("jobReference"));
  VESK_CHECK(expect_object(*ref, "struct JobReference"));
  JobReference job;
  VESK_TRY(job.project_id, required_text(*ref, "projectId", "struct JobReference"));
  VESK_TRY(job.job_id, required_text(*ref, "jobId", "struct JobReference"));
  // The location is optional, and a null location counts as absent.
  if (const json* location = member(*ref, "location", true)) {
    if (!location->is_string()) return std::unexpected(wrong_type(*location, "a string"));
    job.location = location->get<std::string>();
  }
  return std::optional<JobReference>(std::move(job));
}

}  // namespace

// --- replies ----------------------------------------------------------------

ConnResult<json> parse_reply(std::string_view body) {
  // Checks run cheapest first: size, then nesting depth, then the parse, so an over-deep reply is
  // refused before the parser sees it.
  if (body.size() > http::kMaxReplyBytes)
    return std::unexpected(ConnectionError::http("json: reply body larger than 10 MiB"));
  if (json_nested_deeper_than(body, kMaxBigQueryReplyDepth))
    return std::unexpected(ConnectionError::query("reply nested too deeply: more than 128 levels in a cell"));
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    // Parse errors become Http errors prefixed "json: ".
    return std::unexpected(ConnectionError::http(fmt::format("json: {}", e.what())));
  }
}

ConnResult<json> extract_scalar_from_query_response(json reply) {
  VESK_TRY(json* rows, reply_rows(reply));
  // Having no rows and having a first row with no cells both read as "query returned no rows"; a
  // null first cell comes back as JSON null.
  if (rows == nullptr || rows->empty()) return std::unexpected(ConnectionError::query("query returned no rows"));
  json& cells = rows->front()["f"];
  if (cells.empty()) return std::unexpected(ConnectionError::query("query returned no rows"));
  return std::move(cells.front()["v"]);
}

ConnResult<std::vector<json>> extract_rows_from_query_response(json reply) {
  VESK_TRY(json* rows, reply_rows(reply));
  std::vector<std::string> names;
  // Without a schema, names stays empty, so every row becomes an empty object.
  if (const json* schema = member(reply, "schema", true)) {
    VESK_CHECK(expect_object(*schema, "struct Schema"));
    const json* fields = member(*schema, "fields");
    if (fields == nullptr) return std::unexpected(missing("fields"));
    if (!fields->is_array()) return std::unexpected(wrong_type(*fields, "a sequence"));
    for (const json& field : *fields) {
      VESK_TRY(std::string name, required_text(field, "name", "struct Field"));
      names.push_back(std::move(name));
    }
  }
  std::vector<json> out;
  if (rows == nullptr) return out;
  out.reserve(rows->size());
  for (json& row : *rows) {
    json object = json::object();  // keys held sorted; a later column of one name wins
    json& cells = row["f"];
    // Columns pair up by position up to the shorter side: fields [a, b] with cells 1, 2, 3 give
    // {"a": 1, "b": 2}.
    const std::size_t n = std::min(names.size(), cells.size());
    for (std::size_t k = 0; k < n; ++k) object[names[k]] = std::move(cells[k]["v"]);
    out.push_back(std::move(object));
  }
  return out;
}

ConnResult<void> check_dml_response(const json& reply) {
  VESK_CHECK(expect_object(reply, "struct DmlResponse"));
  VESK_TRY(const json* errors, optional_list(reply, "errors"));
  // Only the first error's message is reported.
  if (errors == nullptr || errors->empty()) return {};
  VESK_TRY(std::string message, required_text(errors->front(), "message", "struct DmlError"));
  return std::unexpected(ConnectionError::query(fmt::format("execute_sql error: {}", message)));
}

ConnResult<void> check_load_response(const json& reply) {
  // Shape errors of a load reply get a "json: " prefix, unlike shape errors elsewhere in this
  // file.
  const auto json_error = [](ConnectionError e) {
    e.text = "json: " + e.text;
    return e;
  };
  VESK_CHECK(expect_object(reply, "struct LoadJobResponse"), json_error);
  const json* status = member(reply, "status", true);
  // A reply without a status, or a status without an errorResult, counts as success.
  if (status == nullptr) return {};
  VESK_CHECK(expect_object(*status, "struct LoadJobStatus"), json_error);
  const json* error = member(*status, "errorResult", true);
  if (error == nullptr) return {};
  VESK_TRY(std::string message, required_text(*error, "message", "struct LoadJobError"), json_error);
  return std::unexpected(ConnectionError::query(fmt::format("load job failed: {}", message)));
}

ConnResult<std::optional<JobReference>> unfinished_query_job(const json& reply) {
  VESK_CHECK(expect_object(reply, "struct QueryResponse"));
  const json* complete = member(reply, "jobComplete", true);
  // An absent or null jobComplete counts as finished.
  if (complete == nullptr) return std::nullopt;
  if (!complete->is_boolean()) return std::unexpected(wrong_type(*complete, "a boolean"));
  if (complete->get<bool>()) return std::nullopt;
  return job_reference(reply);
}

ConnResult<std::optional<JobReference>> unfinished_load_job(const json& reply) {
  VESK_CHECK(expect_object(reply, "struct LoadJobResponse"));
  const json* status = member(reply, "status", true);
  if (status == nullptr) return std::nullopt;
  VESK_CHECK(expect_object(*status, "struct LoadJobStatus"));
  const json* state = member(*status, "state", true);
  if (state == nullptr) return std::nullopt;
  if (!state->is_string()) return std::unexpected(wrong_type(*state, "a string"));
  // Any state string other than "DONE" keeps the job being followed.
  if (state->get<std::string>() == "DONE") return std::nullopt;
  return job_reference(reply);
}

}  // namespace vesk::runtime::kind::connection
