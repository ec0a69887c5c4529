/*
 * Builds each asset's flag-file path in a directory, deletes a flag, and lists every flag found
 * there sorted by asset name. A name is checked before any path is made from it, so a refused name
 * comes back as an EINVAL error and no file is touched. A missing directory lists as no flags.
 */
#include "runtime/serve/suspended_dir.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "runtime/storage/local_files.hpp"
#include "runtime/storage/names.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::serve::suspended {
namespace {

namespace stdfs = std::filesystem;

IoError invalid_input(const storage::StorageError& refused) { return IoError{EINVAL, refused.display()}; }

}  // namespace

// The name is checked before the path is built; for example, asset "web" in dir becomes
// dir/web.json.
IoResult<stdfs::path> suspended_path(const stdfs::path& dir, std::string_view asset_name) {
  VESK_CHECK(storage::validate_filename(asset_name), invalid_input);
  return dir / (std::string(asset_name) + ".json");
}

IoResult<void> remove_suspended(const stdfs::path& dir, std::string_view asset_name) {
  VESK_TRY(const stdfs::path file, suspended_path(dir, asset_name));
  // ENOENT counts as success, so removing a flag that is not there is no error.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<std::vector<SuspendedInfo>> list_suspended(const stdfs::path& dir) {
  std::vector<SuspendedInfo> flags;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return flags;
    return std::unexpected(io_error_from_code(ec));
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (!storage::local::json_entry_name(it->path())) continue;
    VESK_TRY(const std::string text, fs::read_file(it->path()));
    // A flag file is read as text: bytes that are no UTF-8 end the listing
    // as an unreadable file would, rather than pass as "no flag record".
    if (!is_valid_utf8(text)) return std::unexpected(IoError{EILSEQ, "stream did not contain valid UTF-8"});
    // A UTF-8 file that does not read as a flag record is skipped rather than ending the listing.
    if (auto info = read_json_record<SuspendedInfo>(text)) flags.push_back(std::move(*info));
  }
  // An error from stepping the iterator is reported here, after the loop.
  if (ec) return std::unexpected(io_error_from_code(ec));
  // Sorting makes the order independent of the directory's iteration order.
  std::ranges::stable_sort(flags, {}, &SuspendedInfo::asset_name);
  return flags;
}

}  // namespace vesk::runtime::serve::suspended
