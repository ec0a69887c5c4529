#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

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

IoResult<std::string> read_file(const stdfs::path& path) {
  VESK_CHECK(refuse_nul(path.native(), "path"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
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

IoResult<void> write_atomic(const stdfs::path& path, std::string_view content, Durability durability) {
  if (auto nul = refuse_nul(path.native(), "path"); !nul) return nul;
  TempFile tmp;
  if (auto w = write_temp(tmp, path, content, durability); !w) return w;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
  tmp.keep = true;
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
