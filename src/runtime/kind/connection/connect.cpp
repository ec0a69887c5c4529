/*
 * Turns a resolved connection into a live one in two steps: plan_connection works out every
 * setting and time-out into one of four plan shapes, and open_connection builds the matching
 * connection from that plan. A directly declared connection is copied field by field, and a
 * missing time-out is filled from the default. A dbt connection is read from the profiles file,
 * and the output's type chooses the plan. A BigQuery output from dbt is kept raw and read only
 * when the connection is opened.
 */
#include "runtime/kind/connection/connect.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "runtime/kind/connection/snowflake.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::connection {
namespace {

// Merges several lambdas, one per variant alternative, into a single callable for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

ConnectionError auth_error(const DbtProfileError& error) { return ConnectionError::auth(error.display()); }

ConnResult<AdapterConfig> resolve_output(const ResolvedDbt& dbt) {
  const std::filesystem::path file = dbt.profiles_dir ? std::filesystem::path(*dbt.profiles_dir) / "profiles.yml"
                                                      : default_profiles_path();
  // Loading and resolving errors both go through auth_error, so either one comes back as an Auth
  // error with the profile error's display text.
  VESK_TRY(DbtProfilesFile profiles, DbtProfilesFile::load(file), auth_error);
  const std::optional<std::string_view> target =
      dbt.target ? std::optional<std::string_view>(*dbt.target) : std::nullopt;
  VESK_TRY(AdapterConfig output, profiles.resolve(dbt.profile, target), auth_error);
  return output;
}

ConnResult<ConnectPlan> plan_dbt(const ResolvedDbt& dbt) {
  VESK_TRY(AdapterConfig output, resolve_output(dbt));
  if (output.type == "duckdb") {
    VESK_TRY(std::string path, require_str(output, "path"));
    return DuckDbPlan{std::move(path)};
  }
  if (output.type == "snowflake") {
    SnowflakePlan plan;
    // The required texts are checked in this order, and the first one missing is the error
    // returned; `role` and `query_timeout` are optional and never fail.
    VESK_TRY(plan.account, require_str(output, "account"));
    VESK_TRY(plan.user, require_str(output, "user"));
    VESK_TRY(plan.database, require_str(output, "database"));
    VESK_TRY(plan.schema, require_str(output, "schema"));
    VESK_TRY(plan.warehouse, require_str(output, "warehouse"));
    plan.role = optional_str(output, "role");
    VESK_TRY(plan.private_key_path, require_str(output, "private_key_path"));
    plan.timeout = optional_seconds(output, "query_timeout");
    return plan;
  }
  // The output is kept whole; BigQueryConfig::from_output checks it only in open_connection, so
  // its errors appear when opening, not when planning.
  if (output.type == "bigquery") return DbtBigQueryPlan{std::move(output)};
  return std::unexpected(ConnectionError::unsupported_adapter(output.type));
}

}  // namespace

Duration default_timeout_duration(DurationValue default_timeout) {
  // The formatter's text reads back to the same length.
  if (auto d = Duration::parse(format_duration(default_timeout))) return *d;
  // Used when the formatted text does not parse back, and built from the whole-seconds field only.
  return Duration::from_secs(default_timeout.secs);
}

ConnResult<ConnectPlan> plan_connection(const ResolvedConnection& resolved, DurationValue default_timeout) {
  // Worked out once here, although only the direct Snowflake and BigQuery branches use it.
  const Duration fallback = default_timeout_duration(default_timeout);
  return std::visit(
      Overloaded{
          [&](const ResolvedDuckDb& duckdb) -> ConnResult<ConnectPlan> { return DuckDbPlan{duckdb.path}; },
          [&](const ResolvedBigQuery& bq) -> ConnResult<ConnectPlan> {
            // The time-out falls back to the default when the connection declares none, so every
            // BigQueryPlan has one.
            return BigQueryPlan{bq.project,  bq.dataset,   bq.execution_project,
                                bq.method,   bq.keyfile,   bq.timeout.value_or(fallback),
                                bq.identity_env};
          },
          [&](const ResolvedSnowflake& sf) -> ConnResult<ConnectPlan> {
            return SnowflakePlan{sf.account,   sf.user, sf.database,         sf.schema,
                                 sf.warehouse, sf.role, sf.private_key_path, sf.timeout.value_or(fallback)};
          },
          [&](const ResolvedDbt& dbt) -> ConnResult<ConnectPlan> { return plan_dbt(dbt); },
      },
      static_cast<const ResolvedConnection::variant&>(resolved));
}

// The plan is taken by value so that each branch can move its fields into the connection it
// builds.
ConnResult<std::unique_ptr<Connection>> open_connection(ConnectPlan plan) {
  return std::visit(
      Overloaded{
          [](DuckDbPlan& duckdb) -> ConnResult<std::unique_ptr<Connection>> {
            return std::make_unique<DuckDbConnection>(std::move(duckdb.path));
          },
          [](SnowflakePlan& sf) -> ConnResult<std::unique_ptr<Connection>> {
            return std::make_unique<SnowflakeConnection>(std::move(sf));
          },
          [](BigQueryPlan& bq) -> ConnResult<std::unique_ptr<Connection>> {
            // An error from from_resolved is passed on unchanged; on success the BigQuery
            // connection is returned as a Connection pointer.
            VESK_TRY(auto connection,
                     BigQueryConnection::from_resolved(std::move(bq.project), std::move(bq.dataset),
                                                       std::move(bq.execution_project), std::move(bq.method),
                                                       std::move(bq.keyfile), std::move(bq.timeout),
                                                       std::move(bq.identity_env)));
            return connection;
          },
          [](DbtBigQueryPlan& dbt) -> ConnResult<std::unique_ptr<Connection>> {
            // An output that fails the settings reader stops here, before create is called.
            VESK_TRY(BigQueryConfig config, BigQueryConfig::from_output(dbt.output));
            return BigQueryConnection::create(std::move(config));
          },
      },
      plan);
}

ConnResult<std::unique_ptr<Connection>> connect(const ResolvedConnection& resolved, DurationValue default_timeout) {
  VESK_TRY(ConnectPlan plan, plan_connection(resolved, default_timeout));
  return open_connection(std::move(plan));
}

}  // namespace vesk::runtime::kind::connection
