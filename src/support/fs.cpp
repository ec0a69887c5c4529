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
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/result.hpp"

namespace vesk::fs {
namespace {

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
  int fd = -1;  // -1 once closed
  std::string path;
  bool keep = false;
  TempFile() = default;
  TempFile(TempFile&& other) noexcept
      : fd(std::exchange(other.fd, -1)), path(std::exchange(other.path, {})), keep(other.keep) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Closes the descriptor it holds.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int held) : fd(held) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// From this many files on, a batch is flushed by syncfs instead of a fsync
// per file.
constexpr std::size_t kFlushWholeFileSystemFrom = 16;

// A 64-bit mix (splitmix64's finaliser): distinct inputs give distinct,
// unrelated-looking outputs.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string temp_name(const stdfs::path& target) {
  static std::atomic<unsigned long> counter{0};
  // Drawn once per process; every name then mixes it with its own count.
  static const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  const unsigned long count = counter.fetch_add(1);
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  return (dir / fmt::format(".{}.{}.{}.{:x}.tmp", target.filename().string(), ::getpid(), count,
                            mix(seed + count * 0x9e3779b97f4a7c15ULL)))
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

// The staging file beside `target`: ".{name}.stage" in its directory. Made as
// text, once per write: a path object would take its components apart again.
std::string stage_of(const stdfs::path& target) {
  const std::string& text = target.native();
  const std::size_t slash = text.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string stage = name_at == 0 ? std::string("./") : text.substr(0, name_at);
  stage += '.';
  stage.append(text, name_at);
  stage += ".stage";
  return stage;
}

}  // namespace

IoResult<std::string> read_file(const stdfs::path& path) { return read_whole(path, false); }

IoResult<std::string> read_swapped(const stdfs::path& path) { return read_whole(path, true); }

IoResult<void> write_swapping(const stdfs::path& path, std::string_view content) {
  VESK_CHECK(refuse_nul(path.native(), "path"));
  const std::string stage = stage_of(path);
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
        return std::unexpected(io_error_other(fmt::format("{} is not a staging file of its own", stage)));
      // Written over the old content, then cut to its length: emptying the
      // file first would free its blocks only to take them again, and ext4
      // flushes a file emptied and refilled when it is closed.
      VESK_CHECK(write_all(fd, content));
      if (held.st_size > static_cast<off_t>(content.size()) && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        return std::unexpected(io_error_from_errno(errno));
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
  return std::unexpected(io_error_other(fmt::format("{} kept changing under this write", stage)));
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
  AtomicBatch batch;
  VESK_CHECK(batch.stage(files));
  return batch.commit();
}

struct AtomicBatch::Staged {
  std::vector<stdfs::path> targets;
  std::vector<TempFile> temps;  // closed, one per target
  // The directories written to, opened before anything was written in them:
  // syncfs reports the write-back errors that came after its descriptor was
  // opened.
  std::vector<stdfs::path> dirs;
  std::vector<Descriptor> dir_fds;
};

AtomicBatch::AtomicBatch() : staged_(std::make_unique<Staged>()) {}
AtomicBatch::~AtomicBatch() = default;

std::size_t AtomicBatch::size() const { return staged_->targets.size(); }

bool AtomicBatch::flushes_file_systems() const { return size() >= kFlushWholeFileSystemFrom; }

IoResult<void> flush_file_system(const stdfs::path& dir) {
  VESK_CHECK(refuse_nul(dir.native(), "path"));
  const Descriptor held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (held.fd < 0) return std::unexpected(io_error_from_errno(errno));
  if (::syncfs(held.fd) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<void> AtomicBatch::stage(std::span<const FileContent> files) {
  for (const FileContent& file : files) VESK_CHECK(refuse_nul(file.path.native(), "path"));
  Staged& staged = *staged_;
  for (const FileContent& file : files) {
    stdfs::path dir = file.path.has_parent_path() ? file.path.parent_path() : stdfs::path(".");
    if (std::ranges::find(staged.dirs, dir) != staged.dirs.end()) continue;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno));
    staged.dir_fds.emplace_back(fd);
    staged.dirs.push_back(std::move(dir));
  }
  // Every content goes to its temporary file, each closed before the next
  // is opened, so a batch of any size holds one descriptor.
  std::vector<TempFile> temps(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    VESK_CHECK(write_temp(temps[i], files[i].path, files[i].content, Durability::NoFlush));
    const int fd = std::exchange(temps[i].fd, -1);
    if (::close(fd) != 0) return std::unexpected(io_error_from_errno(errno));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    staged.targets.push_back(files[i].path);
    staged.temps.push_back(std::move(temps[i]));
  }
  return {};
}

IoResult<void> AtomicBatch::commit() {
  Staged staged = std::exchange(*staged_, Staged{});
  if (staged.targets.size() >= kFlushWholeFileSystemFrom) {
    // A large batch is flushed by one syncfs per directory it writes to:
    // each file's own fsync would cost a device flush per file (10,000
    // files: 0.06 s against more than 1 s with 32 threads flushing side by
    // side).
    for (const Descriptor& dir : staged.dir_fds)
      if (::syncfs(dir.fd) != 0) return std::unexpected(io_error_from_errno(errno));
  } else {
    for (const TempFile& temp : staged.temps) {
      const Descriptor file(::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.fd < 0) return std::unexpected(io_error_from_errno(errno));
      if (::fsync(file.fd) != 0) return std::unexpected(io_error_from_errno(errno));
    }
  }
  // Only then do they take their names, in order.
  for (std::size_t i = 0; i < staged.targets.size(); ++i) {
    if (::rename(staged.temps[i].path.c_str(), staged.targets[i].c_str()) != 0)
      return std::unexpected(io_error_from_errno(errno));
    staged.temps[i].keep = true;
  }
  return {};
}

IoResult<FreshDirectory> FreshDirectory::make(const stdfs::path& dir) {
  VESK_CHECK(refuse_nul(dir.native(), "path"));
  stdfs::path fresh = temp_name(dir);
  if (::mkdir(fresh.c_str(), 0755) != 0) return std::unexpected(io_error_from_errno(errno));
  const int fd = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    ::rmdir(fresh.c_str());
    return std::unexpected(io_error_from_errno(error));
  }
  return FreshDirectory(dir, std::move(fresh), fd);
}

FreshDirectory::FreshDirectory(FreshDirectory&& other) noexcept
    : dir_(std::move(other.dir_)),
      fresh_(std::move(other.fresh_)),
      fd_(std::exchange(other.fd_, -1)),
      names_(std::exchange(other.names_, {})) {}

FreshDirectory::~FreshDirectory() { discard(); }

bool FreshDirectory::flushes_file_systems() const { return size() >= kFlushWholeFileSystemFrom; }

void FreshDirectory::discard() {
  if (fd_ < 0) return;
  for (const std::string& name : names_) ::unlinkat(fd_, name.c_str(), 0);
  ::close(std::exchange(fd_, -1));
  ::rmdir(fresh_.c_str());
  names_.clear();
}

IoResult<void> FreshDirectory::write(const std::string& name, std::string_view content) {
  VESK_CHECK(refuse_nul(name, "file name"));
  if (fd_ < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(io_error_from_code(std::make_error_code(std::errc::invalid_argument)));
  const Descriptor file(::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0) return std::unexpected(io_error_from_errno(errno));
  names_.insert(name);
  VESK_CHECK(write_all(file.fd, content));
  return {};
}

IoResult<void> FreshDirectory::commit() {
  if (fd_ < 0) return {};
  struct Discard {
    FreshDirectory* self;
    ~Discard() { self->discard(); }
  } discard_after{this};
  if (flushes_file_systems()) {
    if (::syncfs(fd_) != 0) return std::unexpected(io_error_from_errno(errno));
  } else {
    for (const std::string& name : names_) {
      const Descriptor file(::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.fd < 0) return std::unexpected(io_error_from_errno(errno));
      if (::fsync(file.fd) != 0) return std::unexpected(io_error_from_errno(errno));
    }
  }
  // An empty directory is replaced whole.
  if (::rename(fresh_.c_str(), dir_.c_str()) == 0) {
    names_.clear();
    ::close(std::exchange(fd_, -1));
    return {};
  }
  if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(io_error_from_errno(errno));
  // It holds files now: each goes in on its own.
  const Descriptor target(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target.fd < 0) return std::unexpected(io_error_from_errno(errno));
  while (!names_.empty()) {
    const auto next = names_.begin();
    if (::renameat(fd_, next->c_str(), target.fd, next->c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
    names_.erase(next);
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
