#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "support/result.hpp"

namespace vesk::fs {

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

int lock_file(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool locks_unsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

namespace {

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

IoResult<std::string> read_whole(const stdfs::path& path, LockFile lock) {
  VESK_CHECK(refuse_nul(path.native(), "path"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  // Where the file system takes no locks, writers replace the file by
  // renaming a new one over it: what is read is whole without a lock.
  if (lock && lock(fd, LOCK_SH) != 0 && !locks_unsupported(errno)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error_from_errno(err));
  }
  return read_open_file(fd);  // closing the descriptor lets go of the lock
}

}  // namespace

IoResult<std::string> read_file(const stdfs::path& path) { return read_whole(path, nullptr); }

IoResult<std::string> read_and_close(int fd) { return read_open_file(fd); }

IoResult<std::string> read_swapped(const stdfs::path& path, LockFile lock) { return read_whole(path, lock); }

}  // namespace vesk::fs
