/*
 * Exports one log table incrementally in two halves. write_batch runs on the blocking pool: it
 * takes the state-directory lock, then the temporary-directory lock, reads the watermark and the
 * highest rowid, uploads sync_logs output files when a remote store is set, and writes the rows
 * between the two into a 0600 JSON-lines file. export_table loads that file into the staging table
 * and merges it. Only then does it write the watermark, remove the file and drop the locks; the
 * Batch carries the locks across the awaits. export_all runs the tables one after another, and Fd
 * closes descriptors (releasing flock locks) on every early return.
 */
#include "runtime/export/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/export/merge.hpp"
#include "runtime/export/upload.hpp"
#include "runtime/export/watermark.hpp"
#include "support/async.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"

namespace vesk::runtime::export_ {
namespace {

// Directory name under the temporary directory that holds the lock files and JSON-lines files of
// every table.
constexpr std::string_view kExportDir = "vesk-export";

// An owned file descriptor; closing a lock file releases its lock.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Leaves the source at -1 so only one owner ever closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes the held descriptor before taking the other; the self-check keeps it from closing the
  // one it is about to take.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  // Copying is refused because two owners would close one descriptor twice.
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor out without closing it, so the caller can close it and check the result.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    // The member is set to -1 before close, so a second reset or the destructor does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// An Io error reading "{path}: {errno text}".
ExportError os_error(int errnum, const std::filesystem::path& path) {
  return ExportError::io_text(fmt::format("{}: {}", path.string(), io_error_text(errnum)));
}

// Opens the export directory itself, refusing anything but a directory of
// this user reached without a symbolic link; narrows it to 0700.
ExportResultOf<Fd> open_export_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Creates the temporary directory itself if needed; only the last component goes through mkdir
  // below.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ExportError::io(io_error_from_code(ec)));
  // EEXIST is accepted so an existing entry falls through to the checks on the opened descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno, dir));
  // O_NOFOLLOW fails with ELOOP on a symbolic link and O_DIRECTORY with ENOTDIR on a file; both
  // are reported as "not a directory".
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return std::unexpected(ExportError::io_text(fmt::format("{} is not a directory", dir.string())));
    return std::unexpected(os_error(err, dir));
  }
  // fstat works on the descriptor just opened, so owner and mode are those of the object actually
  // used, not of a path looked up again.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno, dir));
  if (info.st_uid != ::geteuid())
    return std::unexpected(ExportError::io_text(fmt::format("{} belongs to another user", dir.string())));
  // Narrows only when group or other bits are set: 0755 & 077 is 055, so it becomes 0700; 0700 is
  // left alone.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(os_error(errno, dir));
  return fd;
}

// The system's temporary directory (TMPDIR, else /tmp), whether or not it
// exists yet: it is created with the export directory.
std::filesystem::path export_dir_path() {
  // An empty TMPDIR counts as unset: TMPDIR="" gives /tmp/vesk-export.
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / kExportDir;
}

// A lock file in `dir`, taken without waiting.
ExportResultOf<Fd> lock_file(int dir_fd, const std::filesystem::path& dir, const std::string& name, ExportTable table) {
  // openat resolves the name inside the directory already checked; O_NOFOLLOW refuses a symbolic
  // link in the lock file's place.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno, dir / name));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock lasts as
  // long as the returned Fd.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(
          ExportError::io_text(fmt::format("export of table '{}' is already running", table_name(table))));
    return std::unexpected(os_error(errno, dir / name));
  }
  return fd;
}

// The state directory's lock of the table: {state directory}/export-{table}.lock.
ExportResultOf<Fd> lock_state(const std::filesystem::path& state_dir, ExportTable table) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return std::unexpected(ExportError::io(io_error_from_code(ec)));
  // The directory descriptor only serves openat and is closed on return; the lock stays with the
  // lock file's descriptor.
  Fd dir_fd(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(os_error(errno, state_dir));
  return lock_file(dir_fd.get(), state_dir, fmt::format("export-{}.lock", table_name(table)), table);
}

// A batch written to its file and ready to load, with the locks that guard it.
struct Batch {
  // Both locks stay held until export_table has written the watermark; destroying the Batch
  // earlier releases them.
  Fd state_lock;
  Fd lock;
  std::string staging;
  std::filesystem::path file;
  // Rowid of the last row written, stored as the new watermark once the merge succeeds.
  std::int64_t last = 0;
  // Rows written; zero means nothing is loaded and the watermark stays.
  std::int64_t count = 0;
};

// Steps 1 to 7 of a table's export, on the blocking pool: lock, watermark,
// highest rowid, uploads, the JSON-lines file.
ExportResultOf<Batch> write_batch(const ExportContext& context, ExportTable table) {
  // The state lock is taken before the temporary-directory lock, and export_table releases them in
  // reverse order.
  const std::filesystem::path state_dir = context.watermarks.parent_path();
  VESK_TRY(Fd state_lock, lock_state(state_dir, table));
  VESK_TRY(std::string staging, staging_table_name(state_dir, table));
  const std::filesystem::path dir = export_dir_path();
  VESK_TRY(Fd dir_fd, open_export_dir(dir));
  VESK_TRY(Fd lock, lock_file(dir_fd.get(), dir, fmt::format("{}.lock", table_name(table)), table));
  // Read only after both locks are held, so two runs never start from the same watermark.
  VESK_TRY(const std::int64_t since, read_watermark(context.watermarks, table));
  const std::string_view name = table_name(table);
  // The upper bound is fixed once, so rows appended while the export runs wait for the next run.
  VESK_TRY(const std::int64_t upper, context.store->max_rowid(name),
           [](const log::LogError& e) { return ExportError::log(e.display()); });
  UploadedPaths uploaded;
  // A remote store that could not be built fails sync_logs before anything is written, keeping its
  // watermark.
  if (table == ExportTable::SyncLogs && context.remote.unavailable)
    return std::unexpected(ExportError::io_text(*context.remote.unavailable));
  if (table == ExportTable::SyncLogs && context.remote.store) {
    VESK_TRY(uploaded, upload_sync_log_files(*context.store, *context.remote.store, state_dir, since, upper));
  }
  log::RowTransform transform;
  // The path rewrite is built only when files were uploaded; otherwise the transform stays empty.
  if (!uploaded.empty()) transform = build_path_rewrite_transform(std::move(uploaded));

  const std::string file_name = fmt::format("{}.jsonl", name);
  const std::filesystem::path file = dir / file_name;
  // O_TRUNC overwrites a file left by an earlier run. The creation mode applies only to a new
  // file, hence the fchmod to 0600.
  Fd out(::openat(dir_fd.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(os_error(errno, file));
  if (::fchmod(out.get(), 0600) != 0) return std::unexpected(os_error(errno, file));
  // The lambda captures the raw descriptor; `out` stays its owner.
  const log::LineWriter write = [fd = out.get()](std::string_view piece) { return fs::write_all(fd, piece); };
  VESK_TRY(const log::ExtractedRows rows, context.store->extract_rows_jsonl(name, since, upper, write, transform),
           [](const log::LogError& e) { return ExportError::log(e.display()); });
  // Closed explicitly through release so a failing close fails the batch instead of being lost in
  // the destructor.
  if (::close(out.release()) != 0) return std::unexpected(os_error(errno, file));
  return Batch{std::move(state_lock), std::move(lock), std::move(staging), file, rows.last_rowid, rows.count};
}

}  // namespace

ExportResultOf<std::string> staging_table_name(const std::filesystem::path& state_dir, ExportTable table) {
  std::error_code ec;
  // absolute, then weakly_canonical, resolves links in the existing part of the path, so different
  // spellings of one state directory give one hash.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(state_dir), ec);
  if (ec) return std::unexpected(ExportError::io(io_error_from_code(ec)));
  return fmt::format("_staging_{}_{}", table_name(table), crypto::sha256_hex(resolved.native()).substr(0, 8));
}

ExportResultOf<std::filesystem::path> prepare_export_dir() {
  const std::filesystem::path dir = export_dir_path();
  // The checked directory descriptor is closed on return; only the path is handed out.
  VESK_CHECK(open_export_dir(dir));
  return dir;
}

ExportResultOf<std::filesystem::path> prepare_jsonl_path(ExportTable table) {
  VESK_TRY(const auto dir, prepare_export_dir());
  return dir / fmt::format("{}.jsonl", table_name(table));
}

boost::asio::awaitable<ExportResultOf<ExportResult>> export_table(ExportContext context, ExportTable table) {
  const std::string name(table_name(table));
  // write_batch runs on the blocking pool with its own copy of the context.
  VESK_CO_TRY(Batch batch, co_await rt::run_blocking([context, table] { return write_batch(context, table); }));
  // With no rows the Batch is destroyed here: the locks are released, and nothing is loaded or
  // merged.
  if (batch.count == 0) co_return ExportResult{name, 0};

  auto* connection = context.connection;
  // A load or merge failure returns before the watermark moves, so the same rows are extracted
  // again next run.
  VESK_CO_CHECK(co_await connection->load_jsonl(context.dataset, batch.staging, batch.file, load_columns(table)),
                [](const kind::connection::ConnectionError& e) { return ExportError::connection(e.display()); });
  // The merge SQL is built in the dialect of the connection that runs it.
  VESK_CO_CHECK(co_await connection->execute_sql(
                    build_merge_sql(connection->sql_dialect(), context.dataset, table, batch.staging)),
                [](const kind::connection::ConnectionError& e) { return ExportError::connection(e.display()); });

  // The batch is moved in so its locks are held until the watermark is written and the file
  // removed.
  co_return co_await rt::run_blocking([context, table, name, batch = std::move(batch)]() mutable
                                          -> ExportResultOf<ExportResult> {
    VESK_CHECK(write_watermark(context.watermarks, table, batch.last));
    std::error_code ec;
    std::filesystem::remove(batch.file, ec);
    // A file that cannot be removed only logs a warning; the rows still count as exported.
    if (ec)
      vesk::log::warn(kEngineTarget, "failed to remove temporary JSONL file",
                      {{"path", batch.file.string()}, {"error", io_error_from_code(ec).message}});
    // Released in reverse order of taking: the temporary-directory lock, then the state lock.
    batch.lock.reset();
    batch.state_lock.reset();
    return ExportResult{name, batch.count};
  });
}

boost::asio::awaitable<std::vector<ExportResult>> export_all(ExportContext context, std::vector<ExportTable> tables) {
  // An empty list means every table in kAllTables.
  if (tables.empty()) tables.assign(kAllTables.begin(), kAllTables.end());
  std::vector<ExportResult> results;
  for (ExportTable table : tables) {
    auto exported = co_await export_table(context, table);
    if (exported) {
      results.push_back(std::move(*exported));
      continue;
    }
    // A failed table is logged and reported with -1, and the loop goes on to the next table.
    vesk::log::warn(kEngineTarget, "failed to export",
                    {{"table", std::string(table_name(table))}, {"e", exported.error().display()}});
    results.push_back(ExportResult{std::string(table_name(table)), -1});
  }
  co_return results;
}

std::string results_to_json(const std::vector<ExportResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : results) out.push_back({{"table", r.table}, {"rows_exported", r.rows_exported}});
  return dump_json(out, JsonLayout::Compact);
}

}  // namespace vesk::runtime::export_
