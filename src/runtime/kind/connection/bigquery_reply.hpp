// Reading BigQuery's JSON replies: the body parsed under a size and depth
// limit, then the rows, the first cell, the errors of a statement or a load
// job, and the job still to follow, each shape checked field by field.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/kind/connection/error.hpp"

namespace vesk::runtime::kind::connection {

// Reply readers. A reply body is one JSON value of at most 10 MiB ("json: "
// and the reader's message otherwise); the records read from it are checked
// field by field, a wrong shape being `Http` with the reader's message. A
// cell's value may hold at most kMaxBigQueryCellDepth levels of lists and objects
// below the reply's own (reply, rows, row, cells, cell): a body nested deeper
// anywhere is refused before it is parsed, `Query` "reply nested too deeply:
// more than 128 levels in a cell", so nothing downstream recurses deeper.
inline constexpr std::size_t kMaxBigQueryCellDepth = 128;
inline constexpr std::size_t kMaxBigQueryReplyDepth = kMaxBigQueryCellDepth + 5;
ConnResult<nlohmann::json> parse_reply(std::string_view body);
// The first cell of the first row, as the reply holds it (null included);
// `Query` "query returned no rows" when there is none.
ConnResult<nlohmann::json> extract_scalar_from_query_response(nlohmann::json reply);
// One object per row, the cells under the schema's field names (keys sorted;
// a later column of the same name wins; the shorter of the two lists counts).
ConnResult<std::vector<nlohmann::json>> extract_rows_from_query_response(nlohmann::json reply);
// `Query` "execute_sql error: {}" with the first entry of a non-empty `errors`.
ConnResult<void> check_dml_response(const nlohmann::json& reply);
// `Query` "load job failed: {}" with `status.errorResult.message`.
ConnResult<void> check_load_response(const nlohmann::json& reply);

// A job to read again.
struct JobReference {
  std::string project_id;
  std::string job_id;
  std::optional<std::string> location;
  friend bool operator==(const JobReference&, const JobReference&) = default;
};
// The job of a jobs.query or getQueryResults reply whose `jobComplete` is
// false; nullopt when the query has finished (or the reply does not say).
ConnResult<std::optional<JobReference>> unfinished_query_job(const nlohmann::json& reply);
// The job of a load job reply whose `status.state` is not "DONE"; nullopt when
// it is done (or the reply has no state).
ConnResult<std::optional<JobReference>> unfinished_load_job(const nlohmann::json& reply);

}  // namespace vesk::runtime::kind::connection
