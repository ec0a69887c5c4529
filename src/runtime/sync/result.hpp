// What one sync execution did: the `StageResult` of every step that ran, in
// the order it ran, inside a `SyncExecutionResult`. The compact JSON of a
// result is what a one-shot sync returns; the log database and the stage
// output files take the fields directly, so nothing reads the JSON back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/record_codec.hpp"
#include "support/record_table.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace vesk::process {
struct ExitStatus;
}

namespace vesk::runtime::sync {

// The steps of a sync, in the order they run.
enum class Stage { Pre, Run, Post };

inline constexpr std::array<Stage, 3> kStages{Stage::Pre, Stage::Run, Stage::Post};

// "pre", "run", "post": the same in JSON, in stage file names and log rows.
std::string_view stage_text(Stage stage);
// The stage named exactly (case-sensitive) by `text`.
std::optional<Stage> parse_stage(std::string_view text);

// The kind of sync; its one value is written "sync".
enum class SyncType { Sync };

std::string_view sync_type_text(SyncType type);
// The sync type named exactly (case-sensitive) by `text`.
std::optional<SyncType> parse_sync_type(std::string_view text);

struct StageResult {
  Stage stage = Stage::Run;
  std::int32_t exit_code = 0;  // 0 to 255, or -1 when a signal ended the process
  std::string stdout_text;     // valid UTF-8: invalid input sequences became U+FFFD
  std::string stderr_text;
  std::string started_at;   // RFC 3339, UTC, taken just before the process started
  std::string finished_at;  // RFC 3339, UTC, taken once the process had ended
  std::vector<std::string> args;  // the command line that ran

  // A finished step from what the process left: the exit code (-1 for a
  // signal), both outputs decoded lossily, both times as RFC 3339 text.
  static StageResult from_process(Stage stage, std::vector<std::string> args, const process::ExitStatus& status,
                                  std::string_view stdout_bytes, std::string_view stderr_bytes, SystemTime started,
                                  SystemTime finished);
  // The same, taking the outputs over: valid UTF-8 (the usual case) is kept
  // as it is, not copied.
  static StageResult from_output(Stage stage, std::vector<std::string> args, const process::ExitStatus& status,
                                 std::string stdout_bytes, std::string stderr_bytes, SystemTime started,
                                 SystemTime finished);
  bool succeeded() const { return exit_code == 0; }
  friend bool operator==(const StageResult&, const StageResult&) = default;
};

struct SyncExecutionResult {
  std::string execution_id;
  std::string asset_name;
  SyncType sync_type = SyncType::Sync;
  std::vector<StageResult> stages;  // in run order, ending at the first failed step
  bool success = true;              // no stage has a non-zero exit code (also when none ran)

  // The result with `success` worked out from the stages.
  static SyncExecutionResult from_stages(std::string execution_id, std::string asset_name,
                                         std::vector<StageResult> stages, SyncType sync_type = SyncType::Sync);
  friend bool operator==(const SyncExecutionResult&, const SyncExecutionResult&) = default;
};

// True when no stage has a non-zero exit code, and for an empty list.
bool all_succeeded(const std::vector<StageResult>& stages);

// The compact JSON text: keys in declared order, none ever left out.
std::string to_compact_json(const SyncExecutionResult& result);
// The same, taking the result over: the steps' outputs are moved into the
// JSON document instead of copied, and the text is written into room made
// for it beforehand, so a large output is held about twice at most.
std::string to_compact_json(SyncExecutionResult&& result);
std::string to_compact_json(const StageResult& result);

// Text fields that must be valid UTF-8 when written: a text holding invalid
// sequences is written with each replaced by U+FFFD.
struct LossyTextCodec {
  static ReadResult<std::string> read(const Value& v) { return Codec<std::string>::read(v); }
  static nlohmann::ordered_json to_json(const std::string& s) {
    return is_valid_utf8(s) ? s : utf8_lossy(s);
  }
  static void to_yaml(YamlWriter& out, const std::string& s) { emit_text(out, is_valid_utf8(s) ? s : utf8_lossy(s)); }
};

}  // namespace vesk::runtime::sync

template <>
constexpr auto vesk::record_enum<vesk::runtime::sync::Stage>() {
  using E = vesk::runtime::sync::Stage;
  return enumeration(named(E::Pre, "pre"), named(E::Run, "run"), named(E::Post, "post"));
}

template <>
constexpr auto vesk::record_enum<vesk::runtime::sync::SyncType>() {
  return enumeration(named(vesk::runtime::sync::SyncType::Sync, "sync"));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::StageResult>() {
  using T = vesk::runtime::sync::StageResult;
  using Lossy = vesk::runtime::sync::LossyTextCodec;
  return fields("struct StageResult", required("stage", &T::stage), required("exitCode", &T::exit_code),
                required("stdout", &T::stdout_text).with_codec<Lossy>(),
                required("stderr", &T::stderr_text).with_codec<Lossy>(), required("startedAt", &T::started_at),
                required("finishedAt", &T::finished_at), required("args", &T::args));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::SyncExecutionResult>() {
  using T = vesk::runtime::sync::SyncExecutionResult;
  return fields("struct SyncExecutionResult", required("executionId", &T::execution_id),
                required("assetName", &T::asset_name), required("syncType", &T::sync_type),
                required("stages", &T::stages), required("success", &T::success));
}

// `fmt::format("{}_{}", time, stage)` writes the stage's text.
template <>
struct fmt::formatter<vesk::runtime::sync::Stage> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(vesk::runtime::sync::Stage stage, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::runtime::sync::stage_text(stage), ctx);
  }
};
