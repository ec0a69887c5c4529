#include "support/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "support/async.hpp"
#include "support/parallel.hpp"
#include "support/result.hpp"

namespace vesk::fs {
namespace {

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

std::string temp_name(const stdfs::path& target) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  return (dir / fmt::format(".{}.{}.{}.{:x}.tmp", target.filename().string(), ::getpid(),
                            counter.fetch_add(1), rng()))
      .string();
}

// A temporary file beside `target` holding `content`, flushed to disk when asked.
IoResult<void> write_temp(TempFile& tmp, const stdfs::path& target, std::string_view content, Durability durability) {
  tmp.path = temp_name(target);
  tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (tmp.fd < 0) {
    const int err = errno;
    tmp.path.clear();
    return std::unexpected(io_error_from_errno(err));
  }
  if (auto w = write_all(tmp.fd, content); !w) return w;
  if (durability == Durability::Flush && ::fsync(tmp.fd) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace

IoResult<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(io_error_other(fmt::format("{} contains a NUL byte", what)));
  return {};
}

namespace {

// flock, retried when a signal interrupts the wait.
int lock_file(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads `fd` to its end and closes it.
IoResult<std::string> read_open_file(int fd) {
  std::string out;
  // A regular file is read into a buffer of its size, not grown by doubling
  // (which briefly holds both the old and the new buffer).
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error_from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

IoResult<std::string> read_whole(const stdfs::path& path, bool shared_lock) {
  VESK_CHECK(refuse_nul(path.native(), "path"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  if (shared_lock && lock_file(fd, LOCK_SH) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error_from_errno(err));
  }
  return read_open_file(fd);  // closing the descriptor lets go of the lock
}

stdfs::path stage_of(const stdfs::path& target) {
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  return dir / ("." + target.filename().string() + ".stage");
}

}  // namespace

IoResult<std::string> read_file(const stdfs::path& path) { return read_whole(path, false); }

IoResult<std::string> read_swapped(const stdfs::path& path) { return read_whole(path, true); }

IoResult<void> write_swapping(const stdfs::path& path, std::string_view content) {
  VESK_CHECK(refuse_nul(path.native(), "path"));
  const stdfs::path stage = stage_of(path);
  // Another writer may swap the staging file into place between this one's
  // open and its lock; then the name holds a different file and the open is
  // tried again. Each retry means another write went through.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::open(stage.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno));
    auto write_held = [&]() -> IoResult<bool> {
      if (lock_file(fd, LOCK_EX) != 0) return std::unexpected(io_error_from_errno(errno));
      struct stat held{}, named{};
      if (::fstat(fd, &held) != 0) return std::unexpected(io_error_from_errno(errno));
      if (::lstat(stage.c_str(), &named) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(io_error_from_errno(errno));
      }
      if (named.st_ino != held.st_ino || named.st_dev != held.st_dev) return false;
      // What is refilled here becomes the file itself: never another file's
      // content reached through a second name.
      if (!S_ISREG(held.st_mode) || held.st_nlink != 1)
        return std::unexpected(io_error_other(fmt::format("{} is not a staging file of its own", stage.string())));
      // Written over the old content, then cut to its length: emptying the
      // file first would free its blocks only to take them again, and ext4
      // flushes a file emptied and refilled when it is closed.
      VESK_CHECK(write_all(fd, content));
      if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return std::unexpected(io_error_from_errno(errno));
      if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return true;
      // Nothing to trade places with yet, or a file system that cannot:
      // the staging file takes the name, and the next write makes a new one.
      if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return std::unexpected(io_error_from_errno(errno));
      if (::rename(stage.c_str(), path.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
      return true;
    };
    auto done = write_held();
    ::close(fd);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
  return std::unexpected(io_error_other(fmt::format("{} kept changing under this write", stage.string())));
}

IoResult<void> write_atomic(const stdfs::path& path, std::string_view content, Durability durability) {
  if (auto nul = refuse_nul(path.native(), "path"); !nul) return nul;
  TempFile tmp;
  if (auto w = write_temp(tmp, path, content, durability); !w) return w;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
  tmp.keep = true;
  return {};
}

std::size_t open_file_share() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 128;  // as under the usual limit
  const auto files = std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20);
  return std::max<std::size_t>(1, static_cast<std::size_t>(files / 8));
}

IoResult<void> write_atomic_all(std::span<const FileContent> files) {
  // The temporary files of a round are open at once.
  const std::size_t round_size = std::min<std::size_t>(256, open_file_share());
  for (std::size_t begin = 0; begin < files.size(); begin += round_size) {
    const auto round = files.subspan(begin, std::min(round_size, files.size() - begin));
    std::vector<TempFile> temps(round.size());
    for (std::size_t i = 0; i < round.size(); ++i) {
      VESK_CHECK(refuse_nul(round[i].path.native(), "path"));
      VESK_CHECK(write_temp(temps[i], round[i].path, round[i].content, Durability::NoFlush));
      // Start the disk write now; the fsync below waits for it and reports
      // what failed.
      (void)::sync_file_range(temps[i].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Waited for side by side when the caller is a pool thread: the disk
    // takes the flushes of several threads in one journal commit, where one
    // after another each costs its own.
    std::atomic<int> failed{0};
    rt::parallel_for(rt::current_blocking_pool(), temps.size(), [&](std::size_t i) {
      int expected = 0;
      if (::fsync(temps[i].fd) != 0) failed.compare_exchange_strong(expected, errno);
    });
    if (const int err = failed.load(); err != 0) return std::unexpected(io_error_from_errno(err));
    for (std::size_t i = 0; i < round.size(); ++i) {
      if (::rename(temps[i].path.c_str(), round[i].path.c_str()) != 0)
        return std::unexpected(io_error_from_errno(errno));
      temps[i].keep = true;
    }
  }
  return {};
}

IoResult<bool> create_exclusive(const stdfs::path& path, std::string_view content) {
  VESK_CHECK(refuse_nul(path.native(), "path"));
  TempFile tmp;
  VESK_CHECK(write_temp(tmp, path, content, Durability::Flush));
  if (::link(tmp.path.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(io_error_from_errno(errno));
  }
  return true;  // the temporary name is unlinked by TempFile
}

}  // namespace vesk::fs
