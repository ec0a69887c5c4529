/*
 * Writes a stage's captured stdout and stderr to per-day files under the asset's log directory,
 * after checking that the start time and date yield plain path parts. write_stage_logs validates,
 * creates the year/month/day directories, builds the shared stem from the start time and stage,
 * then writes both files with write_whole.
 */
#include "runtime/log/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "runtime/storage/names.hpp"
#include "support/result.hpp"

namespace vesk::runtime::log {
namespace {

namespace stdfs = std::filesystem;

IoResult<void> write_whole(const stdfs::path& file, std::string_view content) {
  // O_TRUNC replaces an earlier file of the same name; O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  while (!content.empty()) {
    // write may take fewer bytes than asked; the loop drops what was written and retries the rest,
    // and retries after EINTR.
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error_from_errno(err));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Errors can surface at close, so its result is checked too.
  if (::close(fd) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

std::string time_text(std::string_view started_at) {
  // For example "10:20:30" becomes "10-20-30".
  std::string out(started_at);
  for (char& c : out)
    if (c == ':') c = '-';
  return out;
}

}  // namespace

std::array<std::string, 3> split_date(std::string_view date) {
  // Clamping the start keeps substr from throwing on a short date; such a date gives shorter or
  // empty parts.
  auto part = [&](std::size_t at, std::size_t n) { return std::string(date.substr(std::min(at, date.size()), n)); };
  return {part(0, 4), part(5, 2), part(8, 2)};
}

std::string stage_file_stem(std::string_view started_at, sync::Stage stage) {
  return fmt::format("{}_{}", time_text(started_at), stage);
}

bool is_safe_stage_time(std::string_view started_at, std::string_view date) {
  for (const auto& part : split_date(date))
    if (!storage::is_valid_filename(part)) return false;
  // The stage's text is a plain word, so the stem is safe when the time text is.
  return storage::is_valid_filename(time_text(started_at));
}

IoResult<SyncLogFilePaths> write_stage_logs(const stdfs::path& logs_dir, std::string_view asset_name,
                                            std::string_view started_at, std::string_view date,
                                            sync::Stage stage, std::string_view stdout_text,
                                            std::string_view stderr_text) {
  if (!storage::is_valid_filename(asset_name) || !is_safe_stage_time(started_at, date))
    return std::unexpected(IoError{EINVAL, fmt::format("stage log path would not be a plain file name: {}/{}",
                                                       asset_name, started_at)});
  const auto [year, month, day] = split_date(date);
  const stdfs::path dir = logs_dir / std::string(asset_name) / year / month / day;
  std::error_code ec;
  // The error_code form reports failure without throwing; a directory that already exists is not
  // an error.
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_from_code(ec));
  const std::string stem = stage_file_stem(started_at, stage);
  SyncLogFilePaths paths{dir / (stem + ".stdout"), dir / (stem + ".stderr")};
  VESK_CHECK(write_whole(paths.stdout_path, stdout_text));
  VESK_CHECK(write_whole(paths.stderr_path, stderr_text));
  return paths;
}

}  // namespace vesk::runtime::log
