// Reading the Snowflake SQL API's replies: the body as a record (code,
// message, rows of JSON cells, the handle of a running statement), the
// statement's code, and the first cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/kind/connection/error.hpp"

namespace vesk::runtime::kind::connection {

// The reply as read; other keys are ignored, every key may be missing or null.
struct StatementResponse {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::vector<std::vector<nlohmann::json>>> data;
  std::optional<std::string> statement_handle;  // "statementHandle"
  // Set from the HTTP status, not the body: 202, the statement is still running.
  bool running = false;
};

// The body of a reply; "failed to parse Snowflake response: {}" as `Query`.
ConnResult<StatementResponse> read_statement_response(std::string_view body);

// "Snowflake error {code}: {message}" for a code other than "090001".
ConnResult<void> check_statement_code(const StatementResponse& reply);
// The first cell of the first row; "query returned no rows" otherwise.
ConnResult<nlohmann::json> first_cell(const StatementResponse& reply);

}  // namespace vesk::runtime::kind::connection
