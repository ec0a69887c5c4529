#include "runtime/kind/connection/snowflake_reply.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/http.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSuccessCode = "090001";
constexpr std::size_t kMaxCellDepth = 128;

// ---- reading the reply ---------------------------------------------------------

ReadResult<Json> read_cell(const Value& v, std::size_t depth) {
  // Every node counts against the reading's budget.
  if (v.context().budget == 0) return std::unexpected(v.error("the reply repeats its values too often to be read"));
  --v.context().budget;
  const NodeRef node = v.node();
  if (node.is_null()) return Json(nullptr);
  if (node.is_scalar()) {
    const Scalar s = v.scalar();
    switch (s.type) {
      case Scalar::Type::Null: return Json(nullptr);
      case Scalar::Type::Bool: return Json(s.boolean);
      case Scalar::Type::Int:
        if (!s.negative) return Json(static_cast<Json::number_unsigned_t>(s.magnitude));
        return Json(static_cast<Json::number_integer_t>(-static_cast<std::int64_t>(s.magnitude - 1) - 1));
      case Scalar::Type::Float: return Json(s.number);
      case Scalar::Type::Text: return Json(std::string(s.text));
      case Scalar::Type::Invalid: break;
    }
    return std::unexpected(v.unexpected_scalar(s, "any JSON value"));
  }
  if (depth >= kMaxCellDepth) return std::unexpected(v.error("a cell nested too deeply"));
  if (node.is_sequence()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < node.size(); ++i) {
      VESK_TRY(Json item, read_cell(v.at(node.element(i)), depth + 1));
      out.push_back(std::move(item));
    }
    return out;
  }
  Json out = Json::object();
  for (std::size_t i = 0; i < node.size(); ++i) {
    VESK_TRY(std::string_view key, v.at(node.key(i)).text());
    VESK_TRY(Json item, read_cell(v.at(node.value(i)), depth + 1));
    out[std::string(key)] = std::move(item);
  }
  return out;
}

// `data`: a list of rows, each a list of JSON values.
struct RowsCodec {
  using Rows = std::vector<std::vector<Json>>;
  static ReadResult<Rows> read(const Value& v) {
    const NodeRef rows = v.node();
    if (!rows.is_sequence()) return std::unexpected(v.invalid_type("a list of rows"));
    Rows out;
    out.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Value row = v.at(rows.element(r));
      if (!row.node().is_sequence()) return std::unexpected(row.invalid_type("a row (a list of values)"));
      std::vector<Json> cells;
      cells.reserve(row.node().size());
      for (std::size_t c = 0; c < row.node().size(); ++c) {
        VESK_TRY(Json cell, read_cell(row.at(row.node().element(c)), 1));
        cells.push_back(std::move(cell));
      }
      out.push_back(std::move(cells));
    }
    return out;
  }
  static nlohmann::ordered_json to_json(const Rows& rows) { return nlohmann::ordered_json(Json(rows)); }
};

}  // namespace
}  // namespace vesk::runtime::kind::connection

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::connection::StatementResponse>() {
  using T = vesk::runtime::kind::connection::StatementResponse;
  using vesk::runtime::kind::connection::RowsCodec;
  return fields("struct StatementResponse", optional("code", &T::code), optional("message", &T::message),
                optional("data", &T::data).with_codec<RowsCodec>(),
                optional("statementHandle", &T::statement_handle));
}

namespace vesk::runtime::kind::connection {

ConnResult<StatementResponse> read_statement_response(std::string_view body) {
  const auto parse_error = [](const auto& e) {
    return ConnectionError::query(fmt::format("failed to parse Snowflake response: {}", e.display()));
  };
  if (body.size() > http::kMaxReplyBytes)
    return std::unexpected(ConnectionError::query("failed to parse Snowflake response: the reply passes 10 MiB"));
  VESK_TRY(StatementResponse reply, read_json_record<StatementResponse>(body), parse_error);
  return reply;
}

ConnResult<void> check_statement_code(const StatementResponse& reply) {
  if (!reply.code || *reply.code == kSuccessCode) return {};
  return std::unexpected(
      ConnectionError::query(fmt::format("Snowflake error {}: {}", *reply.code, reply.message.value_or(""))));
}

ConnResult<Json> first_cell(const StatementResponse& reply) {
  if (!reply.data || reply.data->empty() || reply.data->front().empty())
    return std::unexpected(ConnectionError::query("query returned no rows"));
  return reply.data->front().front();
}

}  // namespace vesk::runtime::kind::connection
