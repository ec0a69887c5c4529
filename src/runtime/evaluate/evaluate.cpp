/*
 * Evaluates one compiled asset's desired conditions in order and, when given a log store, logs the
 * result. evaluate_asset calls evaluate_conditions, which takes each condition from the caller's
 * cached results or from evaluate_condition. evaluate_condition hands commands straight to the
 * command runner with their time-out. It races SQL and freshness conditions, run by
 * evaluate_condition_inner, against a RunClock. SQL values are judged by evaluate_boolean and
 * timestamps by the freshness module; conditions and connection are borrowed, so they must outlive
 * each awaited call.
 */
#include "runtime/evaluate/evaluate.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "runtime/evaluate/command.hpp"
#include "runtime/evaluate/freshness.hpp"
#include "runtime/evaluate/sql_check.hpp"
#include "runtime/ids.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "runtime/kind/connection/file_gate.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/async.hpp"
#include "support/run_clock.hpp"
#include "support/time.hpp"

namespace vesk::runtime::evaluate {
namespace {

// Log target of the cache-hit debug message in evaluate_conditions.
constexpr std::string_view kTarget = "vesk_core::runtime::evaluate";

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // Lengths are compared first, then each byte pair after tolower. Each char is cast to unsigned
  // char so bytes above 127 never reach tolower as negatives. 'TRUE' and 'True' both match 'true'.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The DuckDB file an asset's connection opens (a DuckDB connection, or a dbt
// one whose target is DuckDB): a command condition, typically a dbt test or a
// script on that file, runs under the file's writer gate, as a sync does.
std::optional<std::string> command_file_key(Connection* connection) {
  // A null connection, or any connection that is not a DuckDbConnection, gives no key, so the
  // command runs without a file gate.
  const auto* duckdb = dynamic_cast<const kind::connection::DuckDbConnection*>(connection);
  if (duckdb == nullptr) return std::nullopt;
  return kind::connection::database_key(duckdb->path());
}

}  // namespace

EvaluateResult<ConditionStatus> evaluate_boolean(const nlohmann::json& value) {
  // Stays empty for numbers, nulls, objects and any other text, so 1 or 'yes' become
  // UnexpectedResult, not Ready.
  std::optional<bool> answer;
  if (value.is_boolean()) {
    answer = value.get<bool>();
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (equals_ignore_case(text, "true")) answer = true;
    else if (equals_ignore_case(text, "false")) answer = false;
  }
  if (!answer)
    return std::unexpected(EvaluateError::unexpected_result(fmt::format(
        "SQL condition must return a scalar boolean (true/false), got: {}", dump_json(value, JsonLayout::Compact))));
  return *answer ? ConditionStatus::ready() : ConditionStatus::drifted("condition returned false");
}

EvaluateResult<void> check_select_only(const std::string& sql, kind::connection::SqlDialect dialect) {
  auto checked = require_select_only(sql, dialect);
  if (!checked) return std::unexpected(EvaluateError::not_select(checked.error().display()));
  return {};
}

asio::awaitable<EvaluateResult<ConditionResult>> evaluate_condition_inner(std::string condition_name,
                                                                          std::string asset_name,
                                                                          const kind::DesiredCondition& condition,
                                                                          Connection* connection,
                                                                          std::shared_ptr<rt::RunClock> clock) {
  // Copied into a string now because the result stores it by value.
  const std::string type(condition.type_name());
  if (auto* sql = std::get_if<kind::SqlCondition>(&condition)) {
    // The missing connection is checked before the read-only check, so a SQL condition without a
    // connection reports NoConnection even when its query is not a SELECT.
    if (!connection) co_return std::unexpected(EvaluateError::no_connection(condition_name));
    // Runs before the query, so a statement that is not a single SELECT never reaches the
    // connection.
    VESK_CO_CHECK(check_select_only(sql->query, connection->sql_dialect()));
    auto value = co_await connection->query_scalar_timed(sql->query, clock);
    if (!value) co_return std::unexpected(EvaluateError::connection(std::move(value).error()));
    VESK_CO_TRY(auto status, evaluate_boolean(*value));
    co_return ConditionResult{std::move(condition_name), type, std::move(status)};
  }
  if (auto* fresh = std::get_if<kind::FreshnessCondition>(&condition)) {
    if (!connection) co_return std::unexpected(EvaluateError::no_connection(condition_name));
    // Building the freshness query can fail on the connection side; that failure becomes
    // Connection, just like a failed query.
    VESK_CO_TRY(auto query, connection->freshness_sql(asset_name, fresh->column), EvaluateError::connection);
    auto value = co_await connection->query_scalar_timed(std::move(query), clock);
    if (!value) co_return std::unexpected(EvaluateError::connection(std::move(value).error()));
    VESK_CO_TRY(auto status, freshness::evaluate_freshness(*value, fresh->max_age.value()));
    co_return ConditionResult{std::move(condition_name), type, std::move(status)};
  }
  // Any condition that is neither SQL nor freshness is taken as a command here, run with no
  // time-out; evaluate_condition is the path that passes one.
  const auto& cmd = std::get<kind::CommandCondition>(condition);
  auto status = co_await command::evaluate_command(cmd, {.file_key = command_file_key(connection)});
  if (!status) co_return std::unexpected(std::move(status).error());
  co_return ConditionResult{std::move(condition_name), type, std::move(*status)};
}

DurationValue condition_timeout(const kind::DesiredCondition& condition, DurationValue default_timeout) {
  // A condition's own time-out wins even when it is larger than the default.
  if (auto own = condition.timeout()) return own->value();
  return default_timeout;
}

asio::awaitable<EvaluateResult<ConditionResult>> evaluate_condition(const kind::DesiredCondition& condition,
                                                                    std::string asset_name, Connection* connection,
                                                                    DurationValue default_timeout) {
  const DurationValue limit = condition_timeout(condition, default_timeout);
  std::string name = condition.name();
  // A command's time-out is the wait for its own exit: the process is then
  // left running, while a cancelled evaluation kills it.
  if (auto* cmd = std::get_if<kind::CommandCondition>(&condition)) {
    const std::string type(condition.type_name());
    auto status = co_await command::evaluate_command(*cmd, {.file_key = command_file_key(connection),
                                                                       .timeout = to_nanoseconds(limit),
                                                                       .condition_name = name,
                                                                       .timeout_secs = limit.secs,
                                                                       .asset = asset_name});
    if (!status) co_return std::unexpected(std::move(status).error());
    co_return ConditionResult{std::move(name), type, std::move(*status)};
  }
  // to_nanoseconds saturates, and with_run_timeout arms no timer from
  // kNeverFires on, so a time-out too large for the clock never fires. The
  // clock stands still while the query queues for this process's own bounds.
  auto clock = std::make_shared<rt::RunClock>(asset_name, to_nanoseconds(limit));
  auto raced = co_await rt::with_run_timeout(
      evaluate_condition_inner(name, std::move(asset_name), condition, connection, clock), clock);
  // An empty race result means the time-out came first. Only whole seconds are reported, so a
  // limit of 1.5 s reads as '1s'.
  if (!raced) co_return std::unexpected(EvaluateError::timeout(std::move(name), limit.secs));
  co_return std::move(*raced);
}

asio::awaitable<EvaluateResult<std::vector<ConditionResult>>> evaluate_conditions(
    std::string asset_name, const std::vector<compile::ResolvedOnDriftEntry>& on_drift, Connection* connection,
    DurationValue default_timeout, CachedResults cached) {
  std::vector<ConditionResult> results;
  for (const auto& entry : on_drift) {
    for (const auto& condition : entry.conditions) {
      // An empty map skips the lookups. A hit is copied in place of evaluating, and condition
      // order is kept.
      if (!cached.empty()) {
        if (auto hit = cached.find(condition.name()); hit != cached.end()) {
          vesk::log::debug(kTarget, "using cached condition result (TTL valid)",
                     {{"asset", asset_name}, {"condition", condition.name()}});
          results.push_back(hit->second);
          continue;
        }
      }
      auto result = co_await evaluate_condition(condition, asset_name, connection, default_timeout);
      // Results gathered so far are dropped; the caller sees only the first error.
      if (!result) co_return std::unexpected(std::move(result).error());
      results.push_back(std::move(*result));
    }
  }
  co_return results;
}

asio::awaitable<EvaluateResult<AssetEvalResult>> evaluate_asset(std::string asset_name,
                                                                const std::vector<compile::ResolvedOnDriftEntry>& on_drift,
                                                                Connection* connection, DurationValue default_timeout,
                                                                std::shared_ptr<log::LogStore> log_store,
                                                                CachedResults cached) {
  // Taken before any condition runs, so the logged span covers cache lookups and every evaluated
  // condition.
  const SystemTime started = now_utc();
  auto conditions =
      co_await evaluate_conditions(asset_name, on_drift, connection, default_timeout, std::move(cached));
  if (!conditions) co_return std::unexpected(std::move(conditions).error());
  auto result = AssetEvalResult::from_conditions(std::move(asset_name), std::move(*conditions));
  // Without a log store, the result carries no evaluation id and nothing is written.
  if (!log_store) co_return result;
  std::string id = sync::generate_uuid();
  const SystemTime finished = now_utc();
  // The lambda holds its own copies of the store pointer, id and result, so the blocking job owns
  // what it reads while this frame waits. A failed write maps through EvaluateError::log.
  VESK_CO_CHECK(co_await rt::run_blocking([log_store, id, result, started = format_rfc3339(started),
                                           finished = format_rfc3339(finished)] {
                  return log_store->write_evaluate_log(id, result, started, finished);
                }),
                EvaluateError::log);
  // The id is attached only after the write succeeds, so a returned result with an id has been
  // logged.
  result.evaluation_id = std::move(id);
  co_return result;
}

}  // namespace vesk::runtime::evaluate
