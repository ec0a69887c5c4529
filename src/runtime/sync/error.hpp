// The one error of syncs: running the steps, the sync workflow, the one-shot
// entry points and serve's sync task all fail with a `SyncError`.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace vesk::runtime::sync {

// Any error with a display text; a wrapped error keeps that text.
template <class E>
concept DisplayError = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string_view>;
};

struct SyncError {
  // In this order; each kind's display text is noted beside it.
  enum class Kind {
    SpecNotDefined,      // "sync spec not defined for asset '{}'"       detail: asset name
    StageNotDefined,     // "stage '{}' is not defined in sync spec"      detail: stage text
    Spawn,               // "failed to spawn process: {}"
    Io,                  // "I/O error: {}"
    Log,                 // "log error: {}"                               detail: the LogError's text
    ParseCompiledAsset,  // "failed to parse compiled asset: {}"
    Compile,             // "compile error: {}"                           detail: the CompileError's text
    DbtCloud,            // "dbt Cloud error: {}"
    Evaluate,            // "evaluate error: {}"
    Connection,          // "connection error: {}"
    Serialization,       // "serialization error: {}"
    InvalidSyncType,     // "invalid sync_type: {}"                       detail: the sync type as given
    SubprocessEnv,       // "subprocess env resolution error: {}"
    StepTimeout,         // "sync step '{}' timed out after {}s"          detail: stage text; secs
    LockAcquire,         // "failed to acquire sync lock for asset '{}'"  detail: asset name
    LockStorage,         // "lock storage error: {}"
  };

  Kind kind = Kind::Io;
  std::string detail;      // the payload's display text
  std::uint64_t secs = 0;  // StepTimeout: the whole seconds of the time-out

  // Builds one kind from its text, or from another component's error by that
  // error's display text. A maker is an object, so it can be handed to
  // VESK_TRY as the conversion:
  //   VESK_TRY(auto assets, load_compiled_assets(...), SyncError::compile);
  //   return std::unexpected(SyncError::lock_acquire(asset_name));
  struct Maker {
    Kind kind;
    SyncError operator()(std::string text) const;
    SyncError operator()(const DisplayError auto& error) const;
  };

  static constexpr Maker spec_not_defined{Kind::SpecNotDefined};
  static constexpr Maker stage_not_defined{Kind::StageNotDefined};
  static constexpr Maker spawn{Kind::Spawn};
  static constexpr Maker io{Kind::Io};
  static constexpr Maker log{Kind::Log};
  static constexpr Maker parse_compiled_asset{Kind::ParseCompiledAsset};
  static constexpr Maker compile{Kind::Compile};
  static constexpr Maker dbt_cloud{Kind::DbtCloud};
  static constexpr Maker evaluate{Kind::Evaluate};
  static constexpr Maker connection{Kind::Connection};
  static constexpr Maker serialization{Kind::Serialization};
  static constexpr Maker invalid_sync_type{Kind::InvalidSyncType};
  static constexpr Maker subprocess_env{Kind::SubprocessEnv};
  static constexpr Maker lock_acquire{Kind::LockAcquire};
  static constexpr Maker lock_storage{Kind::LockStorage};
  static SyncError step_timeout(std::string stage, std::uint64_t secs) {
    return SyncError{Kind::StepTimeout, std::move(stage), secs};
  }

  std::string display() const;
  friend bool operator==(const SyncError&, const SyncError&) = default;
};

inline SyncError SyncError::Maker::operator()(std::string text) const { return SyncError{kind, std::move(text)}; }

inline SyncError SyncError::Maker::operator()(const DisplayError auto& error) const {
  return SyncError{kind, std::string(error.display())};
}

template <class T>
using SyncResult = Result<T, SyncError>;

}  // namespace vesk::runtime::sync
