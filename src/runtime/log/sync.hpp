// One `sync_logs` row as read back, and its JSON form (every key present,
// null for an absent value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/record_table.hpp"

namespace vesk::runtime::log {

struct SyncLogEntry {
  std::string execution_id;
  std::string stage;  // "pre", "run", "post" or "lock_retry_{n}"
  std::string asset_name;
  std::string sync_type;  // "sync", or a lock row's status
  std::string started_at;
  std::string finished_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  std::string date;

  friend bool operator==(const SyncLogEntry&, const SyncLogEntry&) = default;
};

}  // namespace vesk::runtime::log

template <>
constexpr auto vesk::record_fields<vesk::runtime::log::SyncLogEntry>() {
  using T = vesk::runtime::log::SyncLogEntry;
  return fields("struct SyncLogEntry", required("executionId", &T::execution_id), required("stage", &T::stage),
                required("assetName", &T::asset_name), required("syncType", &T::sync_type),
                required("startedAt", &T::started_at), required("finishedAt", &T::finished_at),
                optional("exitCode", &T::exit_code).write_null_when_absent(),
                optional("stdoutPath", &T::stdout_path).write_null_when_absent(),
                optional("stderrPath", &T::stderr_path).write_null_when_absent(), required("date", &T::date));
}
