/*
 * Writes one evaluate_logs row per condition of an asset's evaluation, either for a single
 * evaluation in its own transaction or for a batch in one shared transaction. Both paths lease the
 * same cached insert statement and go through insert_rows, which rebinds all nine parameters for
 * each row. In the batch each evaluation sits inside a savepoint, so a failure rolls back only its
 * own rows, and the result holds one outcome per input in input order.
 */
#include "runtime/log/sqlite.hpp"
#include "runtime/log/store.hpp"

namespace vesk::runtime::log {
namespace {

constexpr std::string_view kInsertCondition =
    "INSERT INTO evaluate_logs (evaluation_id, condition_name, asset_name, condition_type, started_at, "
    "finished_at, result, detail, date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

namespace {

LogResult<void> insert_rows(sqlite::Statement& insert, std::string_view evaluation_id,
                            const evaluate::AssetEvalResult& result, std::string_view started_at,
                            std::string_view finished_at, const std::string& date) {
  for (const evaluate::ConditionResult& condition : result.conditions) {
    // Reset before binding so the statement, left finished by the previous row or an earlier
    // lease, can run again.
    insert.reset();
    VESK_CHECK(insert.bind(1, evaluation_id));
    VESK_CHECK(insert.bind(2, condition.condition_name));
    VESK_CHECK(insert.bind(3, result.asset_name));
    VESK_CHECK(insert.bind(4, condition.condition_type));
    VESK_CHECK(insert.bind(5, started_at));
    VESK_CHECK(insert.bind(6, finished_at));
    VESK_CHECK(insert.bind(7, std::string_view(condition.status.is_ready() ? "Ready" : "Drifted")));
    // A condition without a reason stores an empty text, not NULL, since bind turns a null-data
    // view into "".
    VESK_CHECK(insert.bind(8, condition.status.reason().value_or(std::string_view())));
    VESK_CHECK(insert.bind(9, date));
    VESK_CHECK(insert.run());
  }
  return {};
}

}  // namespace

LogResult<void> LogStore::write_evaluate_log(std::string_view evaluation_id, const evaluate::AssetEvalResult& result,
                                             std::string_view started_at, std::string_view finished_at) {
  // The date is parsed before the empty check, so a malformed start time is refused even when
  // there are no rows to write.
  VESK_TRY(const std::string date, parse_date(started_at));
  if (result.conditions.empty()) return {};
  // If any insert fails, the transaction goes out of scope uncommitted and its destructor rolls
  // back.
  VESK_TRY(auto transaction, sqlite::Transaction::begin(*statements_));
  VESK_TRY(auto insert, statements_->lease(kInsertCondition));
  VESK_CHECK(insert_rows(*insert, evaluation_id, result, started_at, finished_at, date));
  return transaction.commit();
}

std::vector<LogResult<void>> LogStore::write_evaluate_logs(std::span<const EvaluateLogWrite> writes) {
  // Every outcome starts as success; fail_all overwrites only the successes, so per-write errors
  // already recorded are kept.
  std::vector<LogResult<void>> outcomes(writes.size());
  const auto fail_all = [&](const LogError& error) {
    for (auto& outcome : outcomes)
      if (outcome) outcome = std::unexpected(error);
    return outcomes;
  };
  auto transaction = sqlite::Transaction::begin(*statements_);
  if (!transaction) return fail_all(transaction.error());
  auto insert = statements_->lease(kInsertCondition);
  if (!insert) return fail_all(insert.error());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const EvaluateLogWrite& w = writes[i];
    auto date = parse_date(w.started_at);
    if (!date) {
      outcomes[i] = std::unexpected(date.error());
      continue;
    }
    // Each evaluation's rows stand or fall together, without the others.
    if (auto saved = statements_->run("SAVEPOINT evaluation"); !saved) {
      outcomes[i] = std::unexpected(saved.error());
      continue;
    }
    auto inserted = insert_rows(**insert, w.evaluation_id, *w.result, w.started_at, w.finished_at, *date);
    if (!inserted) {
      // Read before the reset and savepoint statements below replace the connection's last error;
      // the mask keeps the primary code, so extended busy or locked codes match too.
      const int code = sqlite3_errcode(db_.get()) & 0xff;
      outcomes[i] = std::unexpected(inserted.error());
      // A statement stopped by a lock is still running; none may be, for the
      // savepoint to go back.
      (*insert)->reset();
      (void)statements_->run("ROLLBACK TO evaluation");
      (void)statements_->run("RELEASE evaluation");
      // The database's lock was waited for as long as a write may wait: the
      // writes after this one would each wait as long again, and fail alike.
      if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        for (std::size_t j = i + 1; j < writes.size(); ++j)
          if (outcomes[j]) outcomes[j] = std::unexpected(inserted.error());
        break;
      }
      continue;
    }
    (void)statements_->run("RELEASE evaluation");
  }
  // A failed commit marks every still-successful write as failed, as their rows are rolled back
  // with the transaction.
  if (auto committed = transaction->commit(); !committed) return fail_all(committed.error());
  return outcomes;
}

}  // namespace vesk::runtime::log
