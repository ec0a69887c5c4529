#include "runtime/storage/local_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runtime/storage/local_files.hpp"
#include "runtime/storage/lock.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::storage {
namespace {

namespace stdfs = std::filesystem;

// An exclusive flock on the guard file, held until destruction.
class GuardLock {
 public:
  static IoResult<GuardLock> take(const stdfs::path& dir) {
    const stdfs::path file = dir / std::string(LocalSyncLock::kGuardFileName);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error_from_errno(err));
    }
    return GuardLock(fd);
  }
  GuardLock(GuardLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  GuardLock& operator=(GuardLock&&) = delete;
  ~GuardLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
  }

 private:
  explicit GuardLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

enum class Verdict { Absent, Held, Stale };

// What the lock file at `file` is worth right now. A file that exists but
// cannot be read (no permission, a directory, not UTF-8 text) counts as held:
// it is never removed by an acquirer.
Verdict judge(const stdfs::path& file, SystemTime now) {
  auto text = fs::read_file(file);
  if (!text) return text.error().code == ENOENT ? Verdict::Absent : Verdict::Held;
  if (!is_valid_utf8(*text)) return Verdict::Held;
  auto info = read_json_record<LockInfo>(*text);
  if (!info) return Verdict::Stale;
  return is_expired(*info, now) ? Verdict::Stale : Verdict::Held;
}

StorageResult<void> remove_file(const stdfs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(StorageError::io(io_error_from_errno(errno)));
  return {};
}

}  // namespace

LocalSyncLock::LocalSyncLock(std::filesystem::path dir) : LocalSyncLock(std::move(dir), &now_utc) {}

LocalSyncLock::LocalSyncLock(std::filesystem::path dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

StorageResult<bool> LocalSyncLock::acquire(std::string_view name, const Duration& ttl,
                                           std::string_view owner_id) const {
  VESK_CHECK(local::create_dir(dir_));
  VESK_TRY(const stdfs::path file, local::named_file(dir_, name, ".lock"));
  const std::string content =
      to_json_text(make_lock_info(std::string(owner_id), ttl.secs(), clock_()), JsonLayout::Pretty);

  VESK_TRY(const bool created, fs::create_exclusive(file, content), StorageError::io);
  if (created) return true;

  // A lock exists: judge it and, when stale, replace it, all under the guard.
  VESK_TRY(const GuardLock guard, GuardLock::take(dir_), StorageError::io);
  switch (judge(file, clock_())) {
    case Verdict::Held: return false;
    case Verdict::Stale: VESK_CHECK(remove_file(file)); break;
    case Verdict::Absent: break;
  }
  VESK_TRY(const bool replaced, fs::create_exclusive(file, content), StorageError::io);
  return replaced;
}

StorageResult<void> LocalSyncLock::release(std::string_view name, std::string_view owner_id) const {
  VESK_TRY(const stdfs::path file, local::named_file(dir_, name, ".lock"));
  // Nothing to release: done before the guard file would be created.
  VESK_TRY(const auto seen, local::read_if_present(file));
  if (!seen) return {};
  VESK_TRY(const GuardLock guard, GuardLock::take(dir_), StorageError::io);
  VESK_TRY(auto text, local::read_if_present(file));
  if (!text) return {};
  auto info = read_json_record<LockInfo>(*text);
  if (!info || info->execution_id != owner_id) return {};  // no longer ours: leave it
  return remove_file(file);
}

}  // namespace vesk::runtime::storage
