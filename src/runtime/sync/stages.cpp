/*
 * Parses a stage subset text, keeps the stages a spec defines in run order, and builds the dry-run
 * list by pairing each kept stage with its step's command line.
 */
#include "runtime/sync/stages.hpp"

#include <algorithm>
#include <cstdint>

#include "support/utf8.hpp"

namespace vesk::runtime::sync {

SyncResult<std::vector<Stage>> parse_list(std::string_view text) {
  std::vector<Stage> stages;
  for (;;) {
    const std::size_t comma = text.find(',');
    // With no comma, substr takes the rest. For "run, post" this yields run, then " post" trimmed
    // to post, and the loop ends; "run," leaves an empty last piece, which fails as
    // StageNotDefined with "".
    const std::string_view piece = trim_unicode(text.substr(0, comma));
    const std::optional<Stage> stage = parse_stage(piece);
    if (!stage) return std::unexpected(SyncError::stage_not_defined(std::string(piece)));
    stages.push_back(*stage);
    if (comma == std::string_view::npos) return stages;
    text.remove_prefix(comma + 1);
  }
}

std::vector<Stage> resolve_stages(const kind::SyncSpec& spec, const std::optional<std::vector<Stage>>& subset) {
  std::vector<Stage> kept;
  for (const Stage stage : kStages) {
    // Run is always defined; pre and post are defined only when the spec holds that step.
    const bool defined = stage == Stage::Run || (stage == Stage::Pre && spec.pre) || (stage == Stage::Post && spec.post);
    if (!defined) continue;
    // Walking kStages rather than the subset gives run order and drops repeats.
    if (subset && std::ranges::find(*subset, stage) == subset->end()) continue;
    kept.push_back(stage);
  }
  return kept;
}

const kind::SyncStep& step_of(const kind::SyncSpec& spec, Stage stage) {
  switch (stage) {
    case Stage::Pre:
      if (spec.pre) return *spec.pre;
      break;
    case Stage::Post:
      if (spec.post) return *spec.post;
      break;
    case Stage::Run: break;
  }
  // A stage whose step is absent also falls through to run here, so pass only stages that
  // resolve_stages kept.
  return spec.run;
}

DryRunSyncResult dry_run_sync(std::string_view asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<Stage>>& subset) {
  DryRunSyncResult result{.asset_name = std::string(asset_name), .sync_type = SyncType::Sync, .stages = {}};
  for (const Stage stage : resolve_stages(spec, subset))
    result.stages.push_back(DryRunStage{stage, step_of(spec, stage).args});
  return result;
}

}  // namespace vesk::runtime::sync
