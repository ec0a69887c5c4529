#include "runtime/log/sqlite.hpp"
#include "runtime/log/store.hpp"

namespace vesk::runtime::log {
namespace {

constexpr std::string_view kInsertCondition =
    "INSERT INTO evaluate_logs (evaluation_id, condition_name, asset_name, condition_type, started_at, "
    "finished_at, result, detail, date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

LogResult<void> LogStore::write_evaluate_log(std::string_view evaluation_id, const evaluate::AssetEvalResult& result,
                                             std::string_view started_at, std::string_view finished_at) {
  VESK_TRY(const std::string date, parse_date(started_at));
  if (result.conditions.empty()) return {};
  VESK_TRY(auto transaction, sqlite::Transaction::begin(db_.get()));
  VESK_TRY(auto insert, sqlite::Statement::prepare(db_.get(), kInsertCondition));
  for (const evaluate::ConditionResult& condition : result.conditions) {
    insert.reset();
    VESK_CHECK(insert.bind(1, evaluation_id));
    VESK_CHECK(insert.bind(2, condition.condition_name));
    VESK_CHECK(insert.bind(3, result.asset_name));
    VESK_CHECK(insert.bind(4, condition.condition_type));
    VESK_CHECK(insert.bind(5, started_at));
    VESK_CHECK(insert.bind(6, finished_at));
    VESK_CHECK(insert.bind(7, std::string_view(condition.status.is_ready() ? "Ready" : "Drifted")));
    VESK_CHECK(insert.bind(8, condition.status.reason().value_or(std::string_view())));
    VESK_CHECK(insert.bind(9, date));
    VESK_CHECK(insert.run());
  }
  return transaction.commit();
}

}  // namespace vesk::runtime::log
