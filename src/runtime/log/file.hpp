// Stage output files: the captured stdout and stderr of every logged stage,
// as plain files "{logs}/{asset}/{YYYY}/{MM}/{DD}/{time}_{stage}.stdout" and
// ".stderr", where {time} is the stage's start time with every ":" made "-".
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/sync/result.hpp"
#include "support/io_error.hpp"

namespace vesk::runtime::log {

struct SyncLogFilePaths {
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  friend bool operator==(const SyncLogFilePaths&, const SyncLogFilePaths&) = default;
};

// "YYYY-MM-DD" (as `parse_date` returns it) as its year, month and day texts:
// characters 1-4, 6-7 and 9-10.
std::array<std::string, 3> split_date(std::string_view date);

// The file stem of a stage's files: `started_at` with ":" made "-", "_" and
// the stage's text.
std::string stage_file_stem(std::string_view started_at, sync::Stage stage);

// True when `started_at` and its `date` give plain file and directory names
// (no "/", "\" or NUL, no "." or ".." part), so the files stay below the
// asset's directory.
bool is_safe_stage_time(std::string_view started_at, std::string_view date);

// Creates the day's directory (0777 before the umask) and writes both files
// in place (0666 before the umask), each created or truncated; empty output
// gives an empty file. A start time that would not give plain names is
// refused with EINVAL before anything is created; on a failure files already
// written stay. `asset_name` has passed `is_valid_asset_dir_name`.
IoResult<SyncLogFilePaths> write_stage_logs(const std::filesystem::path& logs_dir,
                                            std::string_view asset_name, std::string_view started_at,
                                            std::string_view date, sync::Stage stage,
                                            std::string_view stdout_text, std::string_view stderr_text);

}  // namespace vesk::runtime::log
