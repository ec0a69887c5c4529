// The job back-fill: for inspection records whose job list is still empty,
// the BigQuery jobs that carried the sync's execution id in their label
// `vesk_execution_id` (commands receive it as VESK_EXECUTION_ID and label
// their jobs with it) are looked up in INFORMATION_SCHEMA.JOBS_BY_PROJECT of
// the connection's region and saved into the record.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/duration.hpp"
#include "runtime/inspect/record.hpp"
#include "runtime/inspect/store.hpp"
#include "runtime/kind/connection/connection.hpp"

namespace vesk::runtime::inspect {

// The asset's BigQuery connection, live for one back-fill.
struct BqConnInfo {
  std::string project;
  std::optional<std::string> location;
  std::unique_ptr<kind::connection::Connection> connection;
};

// The jobs query of one execution, in the region of `location` ("us" when
// none; its case kept).
std::string jobs_by_label_sql(std::string_view project, const std::optional<std::string>& location,
                              std::string_view execution_id);

// A job row as a job: none for a row that is no object; `job_id` and
// `statement_type` only when they are texts (else empty and absent); every
// other column in `details`.
std::optional<SyncJob> job_from_row(const nlohmann::json& row);

// The asset of `target_dir` named `asset_name`, connected when its resolved
// connection is of type bigquery; none on any failure (blocking).
std::optional<BqConnInfo> resolve_bq_connection(const std::filesystem::path& target_dir, const std::string& asset_name,
                                                Duration default_timeout);

// Looks up and saves the jobs of one record; failures only warn.
boost::asio::awaitable<void> fetch_and_save_jobs(const InspectionStore& store, BqConnInfo& info,
                                                 SyncInspection& record);

// Fills the jobs of the records whose job list is empty, newest first, and
// rewrites their files. Nothing is loaded or connected when no record needs
// jobs; a missing or unreachable BigQuery connection ends it silently; a
// failed query or write warns and the next record follows. The records in
// the list show their new jobs even when saving them failed.
boost::asio::awaitable<void> backfill_jobs(const InspectionStore& store, std::vector<SyncInspection>& records,
                                           std::filesystem::path target_dir, std::string asset_name,
                                           Duration default_timeout);

}  // namespace vesk::runtime::inspect
