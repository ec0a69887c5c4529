/*
 * Builds the two catalog queries with every name quoted, runs them as scalar queries on the given
 * connection and turns each single returned cell into a result. fetch_row_count_value chains the
 * two steps: it asks for the object's type first and sends the COUNT(*) only when that type is not
 * null. Every connection failure is rewrapped as a Connection error carrying only the connection's
 * display text.
 */
#include "runtime/inspect/bigquery.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "runtime/kind/connection/bigquery.hpp"
#include "support/result.hpp"

namespace vesk::runtime::inspect::bigquery {
namespace {

using kind::connection::quote_bigquery_identifier;
using kind::connection::quote_bigquery_literal;

// Used as the error mapper of VESK_CO_TRY, so the connection error's own kind is dropped and only
// its display text survives.
InspectError connection_error(const kind::connection::ConnectionError& e) {
  return InspectError::connection(e.display());
}

// One optional "+", then at least one digit and nothing else, within 64 bits.
std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The sign is stripped before the emptiness check, so "" and a lone "+" are both refused; "-5"
  // fails on its first character.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: with value 1844674407370955161, digit 5 still fits and gives the
    // 64-bit maximum, while digit 6 exceeds (max-6)/10 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string object_type_sql(std::string_view project, std::string_view dataset, std::string_view table) {
  return fmt::format("SELECT table_type FROM {}.{}.INFORMATION_SCHEMA.TABLES WHERE table_name = {} LIMIT 1",
                     quote_bigquery_identifier(project), quote_bigquery_identifier(dataset),
                     quote_bigquery_literal(table));
}

std::string row_count_sql(std::string_view project, std::string_view dataset, std::string_view table) {
  return fmt::format("SELECT COUNT(*) FROM {}.{}.{}", quote_bigquery_identifier(project),
                     quote_bigquery_identifier(dataset), quote_bigquery_identifier(table));
}

InspectResult<std::uint64_t> parse_count_value(const nlohmann::json& value) {
  // A text cell such as "42" or "+42" is parsed digit by digit; any other text is refused with the
  // text quoted in the message.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto count = parse_u64_text(text)) return *count;
    return std::unexpected(InspectError::connection(fmt::format("COUNT(*) returned '{}'", text)));
  }
  // Unsigned is tried first; a signed integer is taken only when non-negative, so -1 and any float
  // such as 3.0 end at the non-u64 error below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_number()) return std::unexpected(InspectError::connection("COUNT(*) returned non-u64"));
  return std::unexpected(InspectError::connection(
      fmt::format("COUNT(*) returned unexpected type: {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
}

boost::asio::awaitable<InspectResult<std::optional<std::string>>> resolve_object_type(
    kind::connection::Connection& connection, std::string project, std::string dataset, std::string table) {
  VESK_CO_TRY(const nlohmann::json value, co_await connection.query_scalar(object_type_sql(project, dataset, table)),
              connection_error);
  if (value.is_null()) co_return std::optional<std::string>();
  if (value.is_string()) co_return std::optional<std::string>(value.get<std::string>());
  // A type cell that is neither null nor text is kept as its JSON dump rather than refused.
  co_return std::optional<std::string>(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

boost::asio::awaitable<InspectResult<std::optional<nlohmann::json>>> fetch_row_count_value(
    kind::connection::Connection& connection, std::string project, std::string dataset, std::string table) {
  VESK_CO_TRY(const auto type, co_await resolve_object_type(connection, project, dataset, table));
  // A null type yields none, and the second query is never sent.
  if (!type) co_return std::optional<nlohmann::json>();
  VESK_CO_TRY(const nlohmann::json value, co_await connection.query_scalar(row_count_sql(project, dataset, table)),
              connection_error);
  VESK_CO_TRY(const std::uint64_t count, parse_count_value(value));
  co_return std::optional<nlohmann::json>(nlohmann::json(count));
}

}  // namespace vesk::runtime::inspect::bigquery
