// What the sync workflow asks BigQuery about the table of an asset before and
// after a sync: its type (INFORMATION_SCHEMA.TABLES) and its row count.
// Names are quoted with the BigQuery quoting helpers: `\`, `'` and the
// backquote escaped by a backslash, so no name or id can end its quotes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/inspect/error.hpp"
#include "runtime/kind/connection/connection.hpp"

namespace vesk::runtime::inspect::bigquery {

// SELECT table_type FROM `p`.`d`.INFORMATION_SCHEMA.TABLES WHERE table_name = 't' LIMIT 1
std::string object_type_sql(std::string_view project, std::string_view dataset, std::string_view table);
// SELECT COUNT(*) FROM `p`.`d`.`t`
std::string row_count_sql(std::string_view project, std::string_view dataset, std::string_view table);

// A COUNT(*) cell: a text of one optional "+" and decimal digits fitting 64
// bits, or a non-negative integer number. Otherwise Connection with
// "COUNT(*) returned '{text}'", "COUNT(*) returned non-u64" or "COUNT(*)
// returned unexpected type: {json}".
InspectResult<std::uint64_t> parse_count_value(const nlohmann::json& value);

// The table's type as the warehouse reports it ("BASE TABLE", "VIEW", ...);
// none when it reports null. A table that does not exist is an error (the
// query returns no row). Errors are Connection with the connection's text.
boost::asio::awaitable<InspectResult<std::optional<std::string>>> resolve_object_type(
    kind::connection::Connection& connection, std::string project, std::string dataset, std::string table);

// The table's row count, after asking its type: none, without counting, when
// the type is null.
boost::asio::awaitable<InspectResult<std::optional<nlohmann::json>>> fetch_row_count_value(
    kind::connection::Connection& connection, std::string project, std::string dataset, std::string table);

}  // namespace vesk::runtime::inspect::bigquery
