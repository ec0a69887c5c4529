/*
 * Stores inspection records as one file per execution in per-asset directories and lists them back
 * newest first. write validates the asset name, execution id and timestamp before touching the
 * disk, derives the file name from the timestamp, the comparison status and the id, writes
 * atomically, and then removes the execution's other files. Listing relies on the byte order of
 * those names: it sorts them descending, stops at the limit and parses only the files it returns.
 */
#include "runtime/inspect/store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "runtime/inspect/json_equal.hpp"
#include "runtime/storage/names.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"

namespace vesk::runtime::inspect {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names of the directory's entries ("." and ".." left out).
IoResult<std::vector<std::string>> read_names(const std::filesystem::path& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected(io_error_from_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a reset errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error_from_errno(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

IoResult<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_from_code(ec));
  return {};
}

}  // namespace

// A record without comparisons is "nochange".
std::string_view inspection_status(const SyncInspection& record) {
  for (const ComparisonItem& item : record.comparisons)
    if (!json_equal(item.before, item.after)) return "changed";
  return "nochange";
}

InspectResult<std::filesystem::path> InspectionStore::asset_dir(std::string_view asset_name) const {
  if (!storage::is_valid_asset_dir_name(asset_name))
    return std::unexpected(InspectError::invalid_asset_name(std::string(asset_name)));
  return base_ / std::filesystem::path(std::string(asset_name));
}

InspectResult<std::filesystem::path> InspectionStore::write(const SyncInspection& record) const {
  VESK_TRY(const auto dir, asset_dir(record.asset_name));
  // The id becomes part of a file name: one read back from disk must not
  // reach outside the asset directory.
  if (!storage::is_valid_filename(record.execution_id))
    return std::unexpected(InspectError::io_text("invalid execution id for file name: " + record.execution_id));
  VESK_TRY(const Instant finished, parse_rfc3339(record.finished_at), [&](const std::string& reason) {
    return InspectError::invalid_timestamp(fmt::format("{}: {}", record.finished_at, reason));
  });
  const std::string name =
      fmt::format("{}_{}.{}.json", format_compact_millis(finished), inspection_status(record), record.execution_id);
  // For id e1 the suffix is ".e1.json"; any other name ending in it is treated as the same
  // execution, such as an older file whose status or stamp differed.
  const std::string same_execution = fmt::format(".{}.json", record.execution_id);

  // The directory is created only after every check has passed, so a refused record leaves the
  // disk untouched.
  VESK_CHECK(create_dirs(dir), InspectError::io);
  const std::filesystem::path path = dir / name;
  VESK_CHECK(fs::write_atomic(path, inspection_to_json(record, JsonLayout::Pretty), fs::Durability::Flush),
             InspectError::io);

  // Only now that the new record is in place do the older files of the
  // execution go.
  VESK_TRY(const auto names, read_names(dir), InspectError::io);
  for (const std::string& other : names) {
    // The new file itself is kept; when its name equals the old one, write_atomic has already
    // replaced that file.
    if (other == name || !other.ends_with(same_execution)) continue;
    // A file already gone, for instance removed by a concurrent write, is not an error.
    if (::unlink((dir / other).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(InspectError::io(io_error_from_errno(errno)));
  }
  return path;
}

InspectResult<std::vector<SyncInspection>> InspectionStore::list(std::string_view asset_name,
                                                                 std::size_t limit) const {
  return list_matching(asset_name, limit, false);
}

InspectResult<std::vector<SyncInspection>> InspectionStore::list_changed(std::string_view asset_name,
                                                                         std::size_t limit) const {
  return list_matching(asset_name, limit, true);
}

InspectResult<std::vector<SyncInspection>> InspectionStore::list_matching(std::string_view asset_name,
                                                                          std::size_t limit,
                                                                          bool changed_only) const {
  VESK_TRY(const auto dir, asset_dir(asset_name));
  std::vector<SyncInspection> out;
  struct stat st{};
  // Any stat failure, not only a missing directory, gives an empty list.
  if (::stat(dir.c_str(), &st) != 0) return out;
  // A zero limit returns after validation without reading the directory.
  if (limit == 0) return out;
  VESK_TRY(auto names, read_names(dir), InspectError::io);
  std::erase_if(names, [&](const std::string& n) {
    // changed_only matches the status by the "_changed." substring of the name.
    return !n.ends_with(".json") || (changed_only && n.find("_changed.") == std::string::npos);
  });
  // Descending byte order of the stamped names puts the newest record first.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const std::string& name : names) {
    if (out.size() >= limit) break;
    auto text = fs::read_file(dir / name);
    // Gone since the directory was read: a rewrite replaced it.
    if (!text && text.error().code == ENOENT) continue;
    VESK_TRY(const std::string content, std::move(text), InspectError::io);
    // A parse failure becomes a Json error carrying the reader's message, and the records read so
    // far are dropped.
    VESK_TRY(auto record, read_inspection(content), [](const ReadError& e) { return InspectError::json(e.display()); });
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace vesk::runtime::inspect
