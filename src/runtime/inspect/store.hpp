// The inspection records of the state directory: one JSON file per sync
// execution, in a directory per asset under the store's base directory (the
// state directory's `inspections`).
//
// File name: "{stamp}_{status}.{execution_id}.json", the stamp being
// `finished_at` in UTC as "%Y%m%dT%H%M%S.mmmZ" and the status "changed" when
// some comparison's `before` and `after` differ, else "nochange". Byte order
// of the names is therefore the order of `finished_at`.
//
// A write puts the new file in place first (a temporary file in the asset
// directory, renamed over the final name) and only then deletes the other
// files of the same execution, so a crash or a full disk never loses the
// last copy and no reader sees a torn file. A listing skips a file that has
// disappeared since the directory was read (a concurrent rewrite).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/inspect/error.hpp"
#include "runtime/inspect/record.hpp"

namespace vesk::runtime::inspect {

// "changed" or "nochange": the first comparison whose values differ decides.
std::string_view inspection_status(const SyncInspection& record);

class InspectionStore {
 public:
  explicit InspectionStore(std::filesystem::path base) : base_(std::move(base)) {}

  const std::filesystem::path& base() const { return base_; }

  // base/asset_name; InvalidAssetName for an empty name, ".", a name with
  // "/", "\", NUL or ".." anywhere. Nothing is created.
  InspectResult<std::filesystem::path> asset_dir(std::string_view asset_name) const;

  // Stores the record, replacing every other file of its execution; returns
  // the new file's path. Refused before anything changes on disk: a bad asset
  // name, an execution id that is no file name (Io "invalid execution id for
  // file name: {}"), a `finished_at` that is no RFC 3339 date-time
  // (InvalidTimestamp "{finished_at}: {reason}"). A deletion that fails
  // afterwards is Io, with the new record already in place.
  InspectResult<std::filesystem::path> write(const SyncInspection& record) const;

  // The newest `limit` records of the asset, newest first; none for an asset
  // without a directory. Only the files returned are read; the first that
  // cannot be read or parsed fails the call.
  InspectResult<std::vector<SyncInspection>> list(std::string_view asset_name, std::size_t limit) const;
  // The same over the files whose name marks them changed.
  InspectResult<std::vector<SyncInspection>> list_changed(std::string_view asset_name, std::size_t limit) const;

 private:
  InspectResult<std::vector<SyncInspection>> list_matching(std::string_view asset_name, std::size_t limit,
                                                           bool changed_only) const;
  std::filesystem::path base_;
};

}  // namespace vesk::runtime::inspect
