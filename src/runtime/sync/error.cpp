/*
 * Turns a SyncError into its message by choosing one fixed template for each kind and filling in
 * detail, the display text of the error it was made from.
 */
#include "runtime/sync/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::sync {

std::string SyncError::display() const {
  switch (kind) {
    case Kind::SpecNotDefined: return fmt::format("sync spec not defined for asset '{}'", detail);
    case Kind::StageNotDefined: return fmt::format("stage '{}' is not defined in sync spec", detail);
    case Kind::Spawn: return fmt::format("failed to spawn process: {}", detail);
    case Kind::Io: return fmt::format("I/O error: {}", detail);
    case Kind::Log: return fmt::format("log error: {}", detail);
    case Kind::ParseCompiledAsset: return fmt::format("failed to parse compiled asset: {}", detail);
    case Kind::Compile: return fmt::format("compile error: {}", detail);
    case Kind::DbtCloud: return fmt::format("dbt Cloud error: {}", detail);
    case Kind::Evaluate: return fmt::format("evaluate error: {}", detail);
    case Kind::Connection: return fmt::format("connection error: {}", detail);
    case Kind::Serialization: return fmt::format("serialization error: {}", detail);
    case Kind::InvalidSyncType: return fmt::format("invalid sync_type: {}", detail);
    case Kind::SubprocessEnv: return fmt::format("subprocess env resolution error: {}", detail);
    // StepTimeout is the only kind that uses secs; for every other kind that field plays no part
    // in the message.
    case Kind::StepTimeout: return fmt::format("sync step '{}' timed out after {}s", detail, secs);
    case Kind::LockAcquire: return fmt::format("failed to acquire sync lock for asset '{}'", detail);
    case Kind::LockStorage: return fmt::format("lock storage error: {}", detail);
  }
  // Reached only for a kind value outside the enumerators; the bare detail is returned.
  return detail;
}

}  // namespace vesk::runtime::sync
