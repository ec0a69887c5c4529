/*
 * Collects the output file paths that sync_logs rows name in a rowid window, checks each one
 * against the state directory, and reads the allowed ones through their descriptors to upload the
 * bytes. The result maps each row's path text to its object path. build_path_rewrite_transform
 * carries that map into a row transform, so the uploads must finish before the rows are rewritten.
 */
#include "runtime/export/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/log/sqlite.hpp"
#include "support/log.hpp"

namespace vesk::runtime::export_ {
namespace {

constexpr std::string_view kTarget = "vesk_core::runtime::export";
// The window is open below and closed above: with ?1 = 10 and ?2 = 20 it covers rowids 11 through
// 20.
constexpr const char* kFilesQuery =
    "SELECT stdout_path, stderr_path FROM sync_logs WHERE rowid > ?1 AND rowid <= ?2 "
    "AND (stdout_path IS NOT NULL OR stderr_path IS NOT NULL)";

ExportError sqlite_err(const log::LogError& e) { return ExportError::sqlite(e.detail); }

// The distinct paths the rows name, in the order first named.
ExportResultOf<std::vector<std::string>> named_paths(log::LogStore& store, std::int64_t since, std::int64_t upper) {
  VESK_TRY(auto query, log::sqlite::Statement::prepare(store.handle(), kFilesQuery), sqlite_err);
  VESK_CHECK(query.bind(1, since), sqlite_err);
  VESK_CHECK(query.bind(2, upper), sqlite_err);
  std::vector<std::string> taken;
  std::unordered_set<std::string> seen;
  for (;;) {
    VESK_TRY(const bool row, query.step(), sqlite_err);
    if (!row) break;
    // Both columns of each row are visited, stdout before stderr, so a path named twice, in one
    // row or in several, is kept once at its first position.
    for (int column : {0, 1}) {
      if (sqlite3_column_type(query.get(), column) == SQLITE_NULL) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), column));
      // The length comes from SQLite rather than from a terminating NUL, so a path holding a NUL
      // byte keeps it and open_stage_file later refuses it.
      std::string path(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(query.get(), column)));
      if (seen.insert(path).second) taken.push_back(std::move(path));
    }
  }
  return taken;
}

// An open descriptor, closed when dropped.
struct OpenFile {
  explicit OpenFile(int fd) : fd(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OpenFile(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// True only when the components of dir are a proper prefix of those of path: with dir /s, /s/a is
// inside, but /s itself and /sa are not, because whole components are compared.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d) return false;
  return p != path.end();
}

// A stage file that may be uploaded: its resolved path inside the resolved
// state directory, opened without following a last link and without waiting
// for a writer, and a regular file by the descriptor itself. nullopt: a file
// that no longer exists (left as it is, silently); a refusal: the reason.
struct Refused {
  std::string reason;
};
Result<std::optional<OpenFile>, Refused> open_stage_file(const std::string& path,
                                                         const std::filesystem::path& state_dir) {
  if (path.find('\0') != std::string::npos) return std::unexpected(Refused{"the path holds a NUL byte"});
  std::error_code ec;
  // canonical resolves every link and dot component, so the containment check sees the real
  // location; a path that no longer exists ends quietly as nullopt.
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return std::unexpected(Refused{io_error_from_code(ec).message});
  if (!lies_inside(resolved, state_dir)) return std::unexpected(Refused{"outside the state directory"});
  // O_NOFOLLOW refuses a last component that became a link after canonical ran, and O_NONBLOCK
  // keeps a FIFO from blocking the open.
  OpenFile file(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(Refused{io_error_text(errno)});
  }
  struct stat info {};
  // The type is checked on the open descriptor, not on the path, so the file that was checked is
  // the file that is read.
  if (::fstat(file.fd, &info) != 0) return std::unexpected(Refused{io_error_text(errno)});
  if (!S_ISREG(info.st_mode)) return std::unexpected(Refused{"not a regular file"});
  return std::optional<OpenFile>(std::move(file));
}

ExportResultOf<std::string> read_all(const OpenFile& file, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ExportError::io_text(fmt::format("{}: {}", path, io_error_text(errno))));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ExportResultOf<UploadedPaths> upload_sync_log_files(log::LogStore& store, const storage::RemoteObjectStore& remote,
                                                    const std::filesystem::path& state_dir, std::int64_t since,
                                                    std::int64_t upper) {
  VESK_TRY(const auto paths, named_paths(store, since, upper));
  UploadedPaths uploaded;
  // With no paths the state directory is never resolved, so a missing state directory fails the
  // call only when some row names a file.
  if (paths.empty()) return uploaded;
  std::error_code ec;
  const std::filesystem::path resolved_state = std::filesystem::canonical(state_dir, ec);
  if (ec) return std::unexpected(ExportError::io(io_error_from_code(ec)));
  for (const std::string& path : paths) {
    auto opened = open_stage_file(path, resolved_state);
    if (!opened) {
      vesk::log::warn(kTarget, "stage file not uploaded", {{"path", path}, {"reason", opened.error().reason}});
      continue;
    }
    if (!*opened) continue;
    VESK_TRY(const std::string body, read_all(**opened, path));
    std::string_view relative = path;
    // "/state/run/a.out" becomes the key "logs/state/run/a.out"; a relative path is used as
    // written.
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    VESK_TRY(std::string object, remote.upload_bytes(fmt::format("logs/{}", relative), body),
             [](const storage::StorageError& e) { return ExportError::io_text(e.display()); });
    // The map is keyed by the row's original text, not by the resolved path, so the transform can
    // match the rows as they stand.
    uploaded.emplace(path, std::move(object));
  }
  return uploaded;
}

log::RowTransform build_path_rewrite_transform(UploadedPaths uploaded) {
  return [uploaded = std::move(uploaded)](nlohmann::json& row) {
    for (const char* key : {"stdout_path", "stderr_path"}) {
      const auto it = row.find(key);
      if (it == row.end() || !it->is_string()) continue;
      const auto found = uploaded.find(it->get_ref<const std::string&>());
      if (found != uploaded.end()) *it = found->second;
    }
  };
}

}  // namespace vesk::runtime::export_
