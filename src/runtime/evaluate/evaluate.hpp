// Whether one compiled asset is in its desired state: every desired condition
// of its onDrift entries, one after another, each under its own time-out.
//
// Nothing here reads files, caches or configuration: callers supply the
// connection, the default time-out and the log store, and persist the result.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "support/run_clock.hpp"
#include "runtime/log/store.hpp"

namespace vesk::runtime::evaluate {

namespace asio = boost::asio;

using kind::connection::Connection;

// Results a caller still holds, by condition name.
using CachedResults = std::map<std::string, ConditionResult>;

// The value of an SQL condition: true, or a text "true" in any ASCII case, is
// Ready; false (or "false") is Drifted "condition returned false"; anything
// else is UnexpectedResult showing the value as compact JSON.
EvaluateResult<ConditionStatus> evaluate_boolean(const nlohmann::json& value);

// The read-only check as this component's error (NotSelect).
EvaluateResult<void> check_select_only(const std::string& sql, kind::connection::SqlDialect dialect);

// The evaluations below borrow their conditions, as they borrow the
// connection: what they are given must outlive their run (co_await them in
// the same expression, or hold the conditions in the awaiting frame). An
// asset's conditions are then evaluated without a copy of them.

// One condition, without a time-out. `connection` may be null. A query's
// waits for this process's own bounds stand `clock` (when given) still.
asio::awaitable<EvaluateResult<ConditionResult>> evaluate_condition_inner(std::string condition_name,
                                                                          std::string asset_name,
                                                                          const kind::DesiredCondition& condition,
                                                                          Connection* connection,
                                                                          std::shared_ptr<rt::RunClock> clock = nullptr);

// The time-out of a condition: its own, else the default.
DurationValue condition_timeout(const kind::DesiredCondition& condition, DurationValue default_timeout);

// One condition raced against its time-out; Timeout (whole seconds) when the
// time-out passes first. A time-out too large to add to the clock never
// fires. A command left behind by its time-out keeps running; one whose
// evaluation is cancelled is killed.
asio::awaitable<EvaluateResult<ConditionResult>> evaluate_condition(const kind::DesiredCondition& condition,
                                                                    std::string asset_name, Connection* connection,
                                                                    DurationValue default_timeout);

// Every condition of every entry in order; a cached result (by name) is used
// instead of evaluating. The first error ends the walk.
asio::awaitable<EvaluateResult<std::vector<ConditionResult>>> evaluate_conditions(
    std::string asset_name, const std::vector<compile::ResolvedOnDriftEntry>& on_drift, Connection* connection,
    DurationValue default_timeout, CachedResults cached);

// The asset's result. With a log store, the evaluation gets a fresh id and is
// written to the log database on the blocking pool (a failed write is Log and
// no result). `cached` as for evaluate_conditions.
asio::awaitable<EvaluateResult<AssetEvalResult>> evaluate_asset(std::string asset_name,
                                                                const std::vector<compile::ResolvedOnDriftEntry>& on_drift,
                                                                Connection* connection, DurationValue default_timeout,
                                                                std::shared_ptr<log::LogStore> log_store,
                                                                CachedResults cached = {});

}  // namespace vesk::runtime::evaluate
