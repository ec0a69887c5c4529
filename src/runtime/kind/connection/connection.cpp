/*
 * Supplies the default query_rows, which turns one scalar result into at most one row.
 */
#include "runtime/kind/connection/connection.hpp"

#include "support/result.hpp"

namespace vesk::runtime::kind::connection {

asio::awaitable<ConnResult<std::vector<nlohmann::json>>> Connection::query_rows(std::string sql) {
  VESK_CO_TRY(nlohmann::json value, co_await query_scalar(std::move(sql)));
  std::vector<nlohmann::json> rows;
  // A null scalar gives an empty vector.
  if (!value.is_null()) rows.push_back(std::move(value));
  co_return rows;
}

}  // namespace vesk::runtime::kind::connection
