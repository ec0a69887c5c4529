/*
 * Converts stages and sync types to and from their texts, builds stage records from a finished
 * process, and writes execution results as compact JSON. Parsing compares against the same codec
 * texts that writing uses, so a written name reads back to the same value. The consuming
 * to_compact_json takes each stage's outputs out of the record, builds the document from what is
 * left, moves the outputs into it, and serializes into a string reserved up front.
 */
#include "runtime/sync/result.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "support/json_tree.hpp"
#include "support/process.hpp"
#include "support/record.hpp"

namespace vesk::runtime::sync {

std::string_view stage_text(Stage stage) { return Codec<Stage>::text(stage); }

std::optional<Stage> parse_stage(std::string_view text) {
  // Compares against each stage's codec text in turn, so matching is exact: "post" is found, while
  // "Post" or " post" give none.
  for (Stage stage : kStages)
    if (stage_text(stage) == text) return stage;
  return std::nullopt;
}

std::string_view sync_type_text(SyncType type) { return Codec<SyncType>::text(type); }

std::optional<SyncType> parse_sync_type(std::string_view text) {
  // Only the exact text "sync" is accepted; anything else, the empty text included, is none.
  if (text == sync_type_text(SyncType::Sync)) return SyncType::Sync;
  return std::nullopt;
}

StageResult StageResult::from_process(Stage stage, std::vector<std::string> args, const process::ExitStatus& status,
                                      std::string_view stdout_bytes, std::string_view stderr_bytes,
                                      SystemTime started, SystemTime finished) {
  return StageResult{
      .stage = stage,
      .exit_code = status.exit_code(),
      .stdout_text = utf8_lossy(stdout_bytes),
      .stderr_text = utf8_lossy(stderr_bytes),
      .started_at = format_rfc3339(started),
      .finished_at = format_rfc3339(finished),
      .args = std::move(args),
  };
}

StageResult StageResult::from_output(Stage stage, std::vector<std::string> args, const process::ExitStatus& status,
                                     std::string stdout_bytes, std::string stderr_bytes, SystemTime started,
                                     SystemTime finished) {
  return StageResult{
      .stage = stage,
      .exit_code = status.exit_code(),
      .stdout_text = utf8_lossy_owned(std::move(stdout_bytes)),
      .stderr_text = utf8_lossy_owned(std::move(stderr_bytes)),
      .started_at = format_rfc3339(started),
      .finished_at = format_rfc3339(finished),
      .args = std::move(args),
  };
}

bool all_succeeded(const std::vector<StageResult>& stages) {
  return std::ranges::all_of(stages, [](const StageResult& s) { return s.succeeded(); });
}

SyncExecutionResult SyncExecutionResult::from_stages(std::string execution_id, std::string asset_name,
                                                     std::vector<StageResult> stages, SyncType sync_type) {
  // Worked out before the stages are moved into the result, because in the braced initializer
  // below it would run after the stages member had already taken the vector.
  const bool success = all_succeeded(stages);
  return SyncExecutionResult{std::move(execution_id), std::move(asset_name), sync_type, std::move(stages), success};
}

std::string to_compact_json(const SyncExecutionResult& result) { return to_json_text(result, JsonLayout::Compact); }

std::string to_compact_json(SyncExecutionResult&& result) {
  // The outputs leave the record before it becomes a document, and enter the
  // document by move.
  std::vector<std::pair<std::string, std::string>> outputs;
  // A base of 4096 bytes plus, per stage, its two outputs and 1024 for its other fields; two
  // stages with 10,000 and 500 output bytes reserve 4096 + 11,024 + 1,524 = 16,644.
  std::size_t room = 4096;
  for (StageResult& stage : result.stages) {
    room += stage.stdout_text.size() + stage.stderr_text.size() + 1024;
    // Exchanging leaves empty texts behind, so the document built next holds empty outputs instead
    // of copies.
    outputs.emplace_back(std::exchange(stage.stdout_text, {}), std::exchange(stage.stderr_text, {}));
  }
  nlohmann::ordered_json document = Codec<SyncExecutionResult>::to_json(result);
  // The caller's result is left with no stages; the document now holds their remaining fields.
  result.stages.clear();
  auto& stages = document.at("stages");
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Index i of the document's stages is the same step as outputs[i], since both follow the
    // vector's order.
    stages.at(i).at("stdout") = std::move(outputs[i].first);
    stages.at(i).at("stderr") = std::move(outputs[i].second);
  }
  outputs.clear();
  // What dump_json writes, into a text sized beforehand (escapes may still
  // make it grow).
  std::string text;
  text.reserve(room);
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing, and the dump below
  // neither pretty-prints nor escapes non-ASCII text.
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ', nlohmann::ordered_json::error_handler_t::replace);
  writer.dump(document, false, false, 0);
  return text;
}
std::string to_compact_json(const StageResult& result) { return to_json_text(result, JsonLayout::Compact); }

}  // namespace vesk::runtime::sync
