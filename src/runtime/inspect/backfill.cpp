/*
 * Fills in the destination BigQuery jobs of sync inspections that have none. backfill_jobs returns
 * at once when every record already has jobs. Otherwise it resolves the asset's compiled
 * connection once, on a blocking thread. For each record without jobs, it queries
 * INFORMATION_SCHEMA for jobs labelled with that record's execution id, turns the rows into
 * SyncJob values and writes the updated record. Failures are logged as warnings or end quietly;
 * none reaches the caller.
 */
#include "runtime/inspect/backfill.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/select_compiled.hpp"
#include "support/async.hpp"
#include "support/log.hpp"

namespace vesk::runtime::inspect {
namespace {

// The back-fill runs for list_inspections, whose events users filter by this
// target.
constexpr std::string_view kTarget = "vesk_core::interface::inspect";

}  // namespace

std::string jobs_by_label_sql(std::string_view project, const std::optional<std::string>& location,
                              std::string_view execution_id) {
  using kind::connection::quote_bigquery_identifier;
  using kind::connection::quote_bigquery_literal;
  // With no location the region is "region-us"; location "EU" gives "region-EU".
  const std::string region = "region-" + location.value_or("us");
  // Project and region are quoted as identifiers and the execution id as a literal, so none of
  // them is pasted in as raw SQL.
  return fmt::format(
      "SELECT job_id, statement_type FROM {}.{}.INFORMATION_SCHEMA.JOBS_BY_PROJECT, UNNEST(labels) AS l "
      "WHERE l.key = 'vesk_execution_id' AND l.value = {}",
      quote_bigquery_identifier(project), quote_bigquery_identifier(region), quote_bigquery_literal(execution_id));
}

std::optional<SyncJob> job_from_row(const nlohmann::json& row) {
  // The caller skips a row that is not an object.
  if (!row.is_object()) return std::nullopt;
  SyncJob job;
  for (const auto& [key, value] : row.items()) {
    if (key == "job_id") {
      // A job_id that is not a string is dropped and the job keeps its default.
      if (value.is_string()) job.job_id = value.get<std::string>();
    } else if (key == "statement_type") {
      if (value.is_string()) job.statement_type = value.get<std::string>();
    } else {
      // Every other column is kept in details under its own name.
      job.details.insert_or_assign(key, value);
    }
  }
  return job;
}

std::optional<BqConnInfo> resolve_bq_connection(const std::filesystem::path& target_dir, const std::string& asset_name,
                                                Duration default_timeout) {
  const std::array<std::string, 1> selectors{asset_name};
  auto loaded = select::load_compiled_assets(target_dir, selectors, {});
  // A failed load or no matching asset yields none; only the first match is used.
  if (!loaded || loaded->empty()) return std::nullopt;
  auto asset = compile::read_compiled_asset(std::move(loaded->front().second));
  if (!asset || !asset->connection) return std::nullopt;
  const auto* bigquery = std::get_if<kind::ResolvedBigQuery>(&*asset->connection);
  // Only a BigQuery connection gives info; any other kind yields none.
  if (bigquery == nullptr) return std::nullopt;
  auto connected = kind::connection::connect(*asset->connection, default_timeout.value());
  if (!connected) return std::nullopt;
  return BqConnInfo{bigquery->project, bigquery->location, std::move(*connected)};
}

boost::asio::awaitable<void> fetch_and_save_jobs(const InspectionStore& store, BqConnInfo& info,
                                                 SyncInspection& record) {
  auto rows = co_await info.connection->query_rows(jobs_by_label_sql(info.project, info.location, record.execution_id));
  // On a failed query the record stays as it was; the warning carries its execution id.
  if (!rows) {
    vesk::log::warn(kTarget, "backfill: failed to fetch destination jobs",
                    {{"execution_id", record.execution_id},
                     {"error", InspectError::connection(rows.error().display()).display()}});
    co_return;
  }
  std::vector<SyncJob> jobs;
  for (const nlohmann::json& row : *rows)
    if (auto job = job_from_row(row)) jobs.push_back(std::move(*job));
  // When no jobs are found, the record is neither changed nor rewritten.
  if (jobs.empty()) co_return;
  record.jobs = std::move(jobs);
  // The lambda captures `record` by value, so the jobs must be assigned first to be part of what
  // is written.
  auto written = co_await rt::run_blocking([store, record] { return store.write(record); });
  if (!written) vesk::log::warn(kTarget, "backfill: failed to write inspection", {{"error", written.error().display()}});
}

boost::asio::awaitable<void> backfill_jobs(const InspectionStore& store, std::vector<SyncInspection>& records,
                                           std::filesystem::path target_dir, std::string asset_name,
                                           Duration default_timeout) {
  const auto needs_jobs = [](const SyncInspection& r) { return r.jobs.empty(); };
  // Skips loading and connecting when there is nothing to fill.
  if (std::none_of(records.begin(), records.end(), needs_jobs)) co_return;
  // Both arguments are moved into the lambda, which does the asset loading and connecting on a
  // blocking thread.
  auto info = co_await rt::run_blocking([target_dir = std::move(target_dir), asset_name = std::move(asset_name),
                                         default_timeout] {
    return resolve_bq_connection(target_dir, asset_name, default_timeout);
  });
  // Without a connection every record stays as it was, and nothing is logged.
  if (!info) co_return;
  for (SyncInspection& record : records)
    if (needs_jobs(record)) co_await fetch_and_save_jobs(store, *info, record);
}

}  // namespace vesk::runtime::inspect
