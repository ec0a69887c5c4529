#include "support/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/async.hpp"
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

IoResult<std::string> read_and_close(int fd) { return read_open_file(fd); }

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

IoError too_large(std::size_t limit) {
  return IoError{EFBIG, fmt::format("the file is larger than {}", size_text(limit))};
}

}  // namespace

IoResult<std::string> read_credential_file(const stdfs::path& path, std::size_t limit,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  VESK_CHECK(refuse_nul(path.native(), "path"));
  // Without O_NONBLOCK the open of a pipe waits for a writer, and a read of a
  // silent one waits for ever.
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) return std::unexpected(io_error_from_errno(errno));
  const Descriptor fd(opened);
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) return std::unexpected(too_large(limit));
  const bool pipe = S_ISFIFO(st.st_mode);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  // A pipe reads as its end whenever no writer holds it: before the first
  // writer came as well as after the last one left. Only a hang-up seen
  // while waiting (or content) tells that one came.
  bool writer_came = false;
  for (;;) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd.fd, buf, want);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) return std::unexpected(too_large(limit));
      writer_came = true;
      continue;
    }
    if (n == 0) {
      if (!pipe || writer_came) return out;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(io_error_from_errno(errno));
    }
    if (stopped && stopped())
      return std::unexpected(IoError{ECANCELED, "gave up waiting for the file's content"});
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(IoError{ETIMEDOUT, "timed out waiting for the file's content"});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd waited{.fd = fd.fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waited, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kCredentialPoll).count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    if (ready > 0 && (waited.revents & POLLHUP) != 0) writer_came = true;
  }
}

IoResult<std::string> read_credential_file(const stdfs::path& path, const std::function<bool()>& interrupted) {
  return read_credential_file(path, kCredentialFileLimit, std::chrono::steady_clock::now() + kCredentialWait,
                              [&interrupted] { return rt::work_abandoned() || (interrupted && interrupted()); });
}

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

std::optional<pid_t> temporary_file_owner(std::string_view file_name) {
  // ".{target}.{pid}.{counter}.{hex}.tmp": the pid is the third field from the end.
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.starts_with('.') || !file_name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(1, file_name.size() - 1 - kSuffix.size());
  std::string_view fields[3];
  for (int i = 2; i >= 0; --i) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    fields[i] = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  const auto digits = [](std::string_view text, bool hex) {
    return !text.empty() && std::ranges::all_of(text, [hex](char c) {
      return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
    });
  };
  if (!digits(fields[0], false) || !digits(fields[1], false) || !digits(fields[2], true) || fields[0].size() > 9)
    return std::nullopt;
  pid_t pid = 0;
  for (char c : fields[0]) pid = pid * 10 + (c - '0');
  if (pid <= 0) return std::nullopt;
  return pid;
}

IoResult<FreshDirectory> FreshDirectory::make(const stdfs::path& dir) {
  VESK_CHECK(refuse_nul(dir.native(), "path"));
  stdfs::path fresh = temp_name(dir);
  // As the directory itself would be made: 0777, less the process's umask.
  if (::mkdir(fresh.c_str(), 0777) != 0) return std::unexpected(io_error_from_errno(errno));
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
  // A file that could not be written whole (a full disk) is not committed
  // empty or torn: it goes, and its name with it.
  if (auto written = write_all(file.fd, content); !written) {
    ::unlinkat(fd_, name.c_str(), 0);
    names_.erase(name);
    return written;
  }
  names_.insert(name);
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
  // The fresh directory takes the name; a directory there already (made
  // meanwhile, even an empty one) is never replaced: its inode, mode, owner
  // and the link that may lead to it stay.
  if (::renameat2(AT_FDCWD, fresh_.c_str(), AT_FDCWD, dir_.c_str(), RENAME_NOREPLACE) == 0) {
    names_.clear();
    ::close(std::exchange(fd_, -1));
    return {};
  }
  if (errno != EEXIST && errno != ENOTEMPTY) return std::unexpected(io_error_from_errno(errno));
  // It exists now: each file goes in on its own.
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
