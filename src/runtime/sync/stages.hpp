// Which stages of a sync run: the stage subset the caller names ("run,post"),
// the stages a Sync spec defines, and the stage list a proposal shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kind/sync.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "support/record_table.hpp"

namespace vesk::runtime::sync {

// A stage subset as the caller writes it: names separated by ",", each piece
// trimmed of Unicode white space, "pre", "run" and "post" exactly (lower
// case). Order and repeats are kept. Any other piece, the empty one included
// (an empty text, a trailing comma), is StageNotDefined with the trimmed piece.
SyncResult<std::vector<Stage>> parse_list(std::string_view text);

// The stages `spec` defines, in run order (pre when it has one, run, post when
// it has one); with a subset, only those the subset names. A subset naming a
// stage the spec lacks drops it silently; order and repeats in the subset do
// not matter.
std::vector<Stage> resolve_stages(const kind::SyncSpec& spec, const std::optional<std::vector<Stage>>& subset);

// The step of `spec` for a stage that `resolve_stages` kept.
const kind::SyncStep& step_of(const kind::SyncSpec& spec, Stage stage);

// One stage as a proposal shows it: the step's whole command line.
struct DryRunStage {
  Stage stage = Stage::Run;
  std::vector<std::string> args;  // the program, then its arguments
  friend bool operator==(const DryRunStage&, const DryRunStage&) = default;
};

struct DryRunSyncResult {
  std::string asset_name;
  SyncType sync_type = SyncType::Sync;
  std::vector<DryRunStage> stages;  // in run order
  friend bool operator==(const DryRunSyncResult&, const DryRunSyncResult&) = default;
};

// What a sync of `asset_name` would run; nothing runs.
DryRunSyncResult dry_run_sync(std::string_view asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<Stage>>& subset);

}  // namespace vesk::runtime::sync

template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::DryRunStage>() {
  using T = vesk::runtime::sync::DryRunStage;
  return fields("struct DryRunStage", required("stage", &T::stage), required("args", &T::args));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::DryRunSyncResult>() {
  using T = vesk::runtime::sync::DryRunSyncResult;
  return fields("struct DryRunSyncResult", required("assetName", &T::asset_name),
                required("syncType", &T::sync_type), required("stages", &T::stages));
}
