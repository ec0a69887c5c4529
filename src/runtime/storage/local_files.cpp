/*
 * Provides the file steps the state-directory stores share: creating directories, building checked
 * entry paths, replacing state and cache files, reading entries without blocking, and clearing
 * leftovers of interrupted writes. Each write takes one of 16 striped mutexes, chosen by the
 * target directory's path, so writers to one directory wait on each other in user space. Every
 * read and write asserts that it is not running on the io thread. Failures come back as
 * StorageError::io, except that a refused name returns its own error.
 */
#include "runtime/storage/local_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/storage/names.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::storage::local {

namespace {
// This is the log target for this module's warnings.
constexpr std::string_view kTarget = "vesk_core::runtime::storage::local";
}  // namespace

StorageResult<void> create_dir(const stdfs::path& dir) {
  // A path holding NUL is refused before it reaches create_directories. A directory that already
  // exists is not an error.
  VESK_CHECK(fs::refuse_nul(dir.native(), "path"), StorageError::io);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(StorageError::io(io_error_from_code(ec)));
  return {};
}

StorageResult<stdfs::path> named_file(const stdfs::path& dir, std::string_view name, std::string_view suffix) {
  VESK_CHECK(validate_filename(name));
  std::string file_name(name);
  file_name += suffix;
  return dir / file_name;
}

namespace {

// Replacing a file creates one and renames it over the old one under the
// directory's lock; many threads doing that in one directory at once (a
// controller's evaluations, each writing its cache files) spin on that lock
// in the kernel. One writer per directory at a time (by a stripe of its
// path) waits in user space instead.
std::mutex& directory_writer_of(const stdfs::path& dir) {
  static std::array<std::mutex, 16> stripes;
  // The stripe is the path's hash modulo 16. Two different directories can land on the same
  // stripe; they then merely wait on each other.
  return stripes[std::hash<std::string>{}(dir.native()) % stripes.size()];
}

std::mutex& directory_writer(const stdfs::path& file) { return directory_writer_of(file.parent_path()); }

}  // namespace

StorageResult<void> write_state_file(const stdfs::path& file, std::string_view content, fs::Durability durability) {
  rt::assert_not_io_thread("writing a state file");
  // The stripe is keyed by the file's parent directory and is held across both the temporary write
  // and the rename.
  std::lock_guard lock(directory_writer(file));
  VESK_CHECK(fs::write_atomic(file, content, durability), StorageError::io);
  return {};
}

StorageResult<std::vector<fs::Unplaced>> write_state_files(const stdfs::path& dir,
                                                           std::span<const fs::FileContent> files) {
  rt::assert_not_io_thread("writing state files");
  // The stripe is keyed by `dir`, so `files` are expected to lie in `dir`.
  std::lock_guard lock(directory_writer_of(dir));
  VESK_TRY(auto unplaced, fs::write_atomic_all(files), StorageError::io);
  return unplaced;
}

StorageResult<void> stage_state_files(const stdfs::path& dir, fs::AtomicBatch& batch,
                                      std::span<const fs::FileContent> files) {
  rt::assert_not_io_thread("writing state files");
  std::lock_guard lock(directory_writer_of(dir));
  // The stripe is released between staging and committing, so other writers to `dir` can run in
  // between.
  VESK_CHECK(batch.stage(files), StorageError::io);
  return {};
}

StorageResult<std::vector<fs::Unplaced>> commit_state_files(const stdfs::path& dir, fs::AtomicBatch& batch) {
  rt::assert_not_io_thread("writing state files");
  std::lock_guard lock(directory_writer_of(dir));
  VESK_TRY(auto unplaced, batch.commit(), StorageError::io);
  return unplaced;
}

StorageResult<std::vector<fs::Unplaced>> commit_fresh_directory(const stdfs::path& dir, fs::FreshDirectory& fresh) {
  rt::assert_not_io_thread("writing state files");
  std::lock_guard lock(directory_writer_of(dir));
  VESK_TRY(auto unplaced, fresh.commit(), StorageError::io);
  return unplaced;
}

StorageResult<stdfs::path> cache_file_in(const stdfs::path& dir, std::string_view name) {
  auto file = named_file(dir, name, ".json");
  // When the name is refused, `dir` is still created before the refusal is returned; if that
  // creation fails, its error is returned instead. A valid name creates nothing here.
  if (!file) VESK_CHECK(create_dir(dir));
  return file;
}

StorageResult<void> write_cache_file(const stdfs::path& file, std::string_view content, fs::LockFile lock) {
  rt::assert_not_io_thread("writing a cache file");
  std::lock_guard turn(directory_writer(file));
  auto written = fs::write_swapping(file, content, lock);
  // The directory is made by the first write that misses it, not looked for
  // at every write.
  if (!written && written.error().code == ENOENT) {
    // The write is retried once after the directory is made. A second failure is returned as it
    // is.
    VESK_CHECK(create_dir(file.parent_path()));
    written = fs::write_swapping(file, content, lock);
  }
  VESK_TRY(const fs::SwapWrite how, std::move(written), StorageError::io);
  if (how == fs::SwapWrite::Unlocked) {
    // Because the flag is static, the warning is logged once per process across all directories.
    // exchange ensures that only one thread sees false.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      vesk::log::warn(kTarget, "file system takes no locks, cache files are replaced by renaming a new file",
                {{"dir", utf8_lossy(file.parent_path().native())}});
  }
  return {};
}

StorageResult<std::optional<std::string>> read_if_present(const stdfs::path& file) {
  rt::assert_not_io_thread("reading a state file");
  auto text = fs::read_file(file);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only ENOENT means absent. Any other failure, such as a permission error, stays an error.
  if (text.error().code == ENOENT) return std::optional<std::string>();
  return std::unexpected(StorageError::io(text.error()));
}

namespace {

// This error covers pipes, devices and sockets, which have no errno of their own here.
StorageError not_a_regular_file() { return StorageError::io(io_error_other("not a regular file")); }

}  // namespace

StorageResult<std::string> read_entry(const stdfs::path& file) {
  rt::assert_not_io_thread("reading a state file");
  VESK_CHECK(fs::refuse_nul(file.native(), "path"), StorageError::io);
  // Without O_NONBLOCK the open of a pipe would wait for a writer; without
  // O_NOCTTY a terminal could become the process's own.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A socket cannot be opened at all (ENXIO): it is said for what it is.
    struct stat named {};
    // stat follows links, so a link to a socket is reported the same way as the socket itself.
    if (error == ENXIO && ::stat(file.c_str(), &named) == 0 && S_ISSOCK(named.st_mode))
      return std::unexpected(not_a_regular_file());
    return std::unexpected(StorageError::io(io_error_from_errno(error)));
  }
  struct stat st {};
  // fstat checks the descriptor just opened rather than looking the path up again, so the type
  // check applies to the file actually opened.
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(StorageError::io(io_error_from_errno(error)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory keeps the errno-style EISDIR, while every other non-regular kind gets the
    // generic error.
    if (S_ISDIR(st.st_mode)) return std::unexpected(StorageError::io(io_error_from_errno(EISDIR)));
    return std::unexpected(not_a_regular_file());
  }
  // read_and_close takes over the descriptor and closes it whatever the outcome.
  VESK_TRY(std::string text, fs::read_and_close(fd), StorageError::io);
  return text;
}

void remove_leftovers(const stdfs::path& dir) {
  const auto gone = [](const std::string& name) {
    const auto owner = fs::temporary_file_owner(name);
    // The owner's pid is read from the temporary name. Signal 0 only probes whether the process
    // exists, and ESRCH means it does not. EPERM (the process is alive but owned by someone else)
    // counts as alive, as does the caller's own pid.
    return owner && *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH;
  };
  std::error_code ec;
  // A listing error ends the loop silently, and unlink failures are ignored.
  for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
    if (gone(it->path().filename().native())) ::unlink(it->path().c_str());
  // A fresh directory of the same name's, beside it.
  const stdfs::path parent = dir.has_parent_path() ? dir.parent_path() : stdfs::path(".");
  const std::string prefix = fs::temporary_name_prefix(dir);
  for (stdfs::directory_iterator it(parent, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !gone(name)) continue;
    std::error_code ignored;
    // symlink_status prevents following a link, so only a real directory with the prefix is
    // removed. Files carrying the prefix are left alone.
    if (it->symlink_status(ignored).type() == stdfs::file_type::directory) stdfs::remove_all(it->path(), ignored);
  }
}

bool has_metadata(const stdfs::path& file) {
  struct stat st {};
  // stat follows links, so a dangling link gives false.
  return ::stat(file.c_str(), &st) == 0;
}

std::optional<std::string> json_entry_name(const stdfs::path& entry) {
  const std::string file_name = entry.filename().native();
  const auto dot = file_name.rfind('.');
  // For example, ".json" has its only dot first, so it yields nullopt. "a.b.json" gives "a.b".
  // "x.JSON" gives nullopt because the comparison is case-sensitive.
  if (dot == std::string::npos || dot == 0 || file_name == "..") return std::nullopt;
  if (std::string_view(file_name).substr(dot + 1) != "json") return std::nullopt;
  return utf8_lossy(std::string_view(file_name).substr(0, dot));
}

std::string describe(std::string_view class_name, const stdfs::path& dir) {
  // The directory is written as a JSON string, for example LocalCache { dir: "/state/cache" }. The
  // doubled braces are fmt's escape for literal braces.
  return fmt::format("{} {{ dir: {} }}", class_name,
                     dump_json(nlohmann::json(utf8_lossy(dir.native())), JsonLayout::Compact));
}

}  // namespace vesk::runtime::storage::local
