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
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fs_internal.hpp"
#include "support/result.hpp"

namespace vesk::fs {
namespace {

using detail::Descriptor;
using detail::name_hash;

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

// A fresh name beside `target`: ".{h}..{pid}.{counter}.{random}.tmp", `h` a
// hash of the target's name, so it fits wherever the target's name does.
std::string temp_name(const stdfs::path& target) {
  static std::atomic<unsigned long> counter{0};
  // Drawn once per process; every name then mixes it with its own count.
  static const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  const unsigned long count = counter.fetch_add(1);
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  return (dir / fmt::format(".{:016x}..{}.{}.{:x}.tmp", name_hash(target.filename().native()), ::getpid(), count,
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

// Where the name starts in a path's text.
std::size_t name_start(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// The directory part of a path's text, ending in "/" ("./" for a bare name).
std::string directory_text(const std::string& text, std::size_t name_at) {
  return name_at == 0 ? std::string("./") : text.substr(0, name_at);
}

// The staging file's name used before: ".{name}.stage". It could be an
// asset's own name, and it outgrew the limit of a name before the entry did.
std::string old_staging_file_of(const stdfs::path& target) {
  const std::string& text = target.native();
  const std::size_t name_at = name_start(text);
  std::string stage = directory_text(text, name_at);
  stage += '.';
  stage.append(text, name_at);
  stage += ".stage";
  return stage;
}

// A failure at `path`, the path named in its text.
IoError at_path(const std::string& path, IoError error) {
  error.message = fmt::format("{}: {}", path, error.message);
  return error;
}

// Whether the file `st` describes may trade places: a regular file of one
// link, owned by this user. Anything else reached through the name would be
// refilled, or moved to a name it never had.
bool own_plain_file(const struct stat& st, uid_t self) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == self;
}

// Whether an open of the staging name failed because of what the name holds
// (a link, a directory, a socket or device, a file this user may not
// write), which is then set aside.
bool held_by_something_else(int error) {
  return error == ELOOP || error == EISDIR || error == ENXIO || error == ENODEV || error == EACCES ||
         error == EPERM || error == ETXTBSY || error == EOPNOTSUPP;
}

// Removes what holds the staging name and cannot be opened as a staging
// file. Writers doing this take turns by the directory's lock, so that none
// removes a staging file another has just made in its place; a regular file
// is removed only under its own lock, which every writer holds while it uses
// the file. An empty directory is removed, any other is an error.
IoResult<void> set_aside(const std::string& stage, LockFile lock) {
  const std::string dir = directory_text(stage, name_start(stage));
  const Descriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.fd < 0) return std::unexpected(at_path(dir, io_error_from_errno(errno)));
  if (lock(dir_fd.fd, LOCK_EX) != 0 && !locks_unsupported(errno))
    return std::unexpected(at_path(dir, io_error_from_errno(errno)));
  struct stat named{};
  if (::lstat(stage.c_str(), &named) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(at_path(stage, io_error_from_errno(errno)));
  }
  if (S_ISDIR(named.st_mode)) {
    if (::rmdir(stage.c_str()) != 0 && errno != ENOENT) return std::unexpected(at_path(stage, io_error_from_errno(errno)));
    return {};
  }
  std::optional<Descriptor> held;
  if (S_ISREG(named.st_mode)) {
    held.emplace(::open(stage.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (held->fd >= 0) {
      if (lock(held->fd, LOCK_EX) != 0 && !locks_unsupported(errno))
        return std::unexpected(at_path(stage, io_error_from_errno(errno)));
      struct stat now{};
      if (::lstat(stage.c_str(), &now) != 0 || now.st_ino != named.st_ino || now.st_dev != named.st_dev) return {};
    }
  }
  if (::unlink(stage.c_str()) != 0 && errno != ENOENT) return std::unexpected(at_path(stage, io_error_from_errno(errno)));
  return {};
}

// What one turn with the staging file came to.
enum class Turn { Again, Done, Plain, Unlocked };

}  // namespace

IoResult<std::string> read_file(const stdfs::path& path) { return read_whole(path, nullptr); }

IoResult<std::string> read_and_close(int fd) { return read_open_file(fd); }

IoResult<std::string> read_swapped(const stdfs::path& path, LockFile lock) { return read_whole(path, lock); }

std::string staging_file_of(const stdfs::path& path) {
  const std::string& text = path.native();
  const std::size_t name_at = name_start(text);
  std::string stage = directory_text(text, name_at);
  stage += fmt::format(".{:016x}..stage", name_hash(std::string_view(text).substr(name_at)));
  return stage;
}

IoResult<SwapWrite> write_swapping(const stdfs::path& path, std::string_view content, LockFile lock) {
  VESK_CHECK(refuse_nul(path.native(), "path"));
  const std::string stage = staging_file_of(path);
  bool made = false;  // the staging file was made by this write
  // Another writer may swap the staging file into place between this one's
  // open and its lock; then the name holds a different file and the open is
  // tried again. Each retry means another write went through, or something
  // was set aside.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::open(stage.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(stage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // made by another writer meanwhile
      if (fd >= 0) made = true;
    }
    if (fd < 0) {
      const int err = errno;
      if (!held_by_something_else(err)) return std::unexpected(io_error_from_errno(err));
      VESK_CHECK(set_aside(stage, lock));
      continue;
    }
    const Descriptor held_fd(fd);
    auto turn = [&]() -> IoResult<Turn> {
      if (lock(fd, LOCK_EX) != 0) {
        if (locks_unsupported(errno)) return Turn::Unlocked;
        return std::unexpected(io_error_from_errno(errno));
      }
      struct stat held{}, named{};
      if (::fstat(fd, &held) != 0) return std::unexpected(io_error_from_errno(errno));
      if (::lstat(stage.c_str(), &named) != 0) {
        if (errno == ENOENT) return Turn::Again;
        return std::unexpected(io_error_from_errno(errno));
      }
      if (named.st_ino != held.st_ino || named.st_dev != held.st_dev) return Turn::Again;
      // Not a staging file of this writer's own (a second name of another
      // file, a FIFO, another user's file): set aside under its lock, and
      // made anew at the next turn.
      const uid_t self = ::geteuid();
      if (!own_plain_file(held, self)) {
        if (::unlink(stage.c_str()) != 0 && errno != ENOENT)
          return std::unexpected(at_path(stage, io_error_from_errno(errno)));
        return Turn::Again;
      }
      struct stat entry{};
      const bool exists = ::lstat(path.c_str(), &entry) == 0;
      if (!exists && errno != ENOENT) return std::unexpected(at_path(path.native(), io_error_from_errno(errno)));
      // Whatever else is at the path is replaced as a rename replaces it.
      if (exists && !own_plain_file(entry, self)) return Turn::Plain;
      // Written over the old content, then cut to its length: emptying the
      // file first would free its blocks only to take them again, and ext4
      // flushes a file emptied and refilled when it is closed.
      VESK_CHECK(write_all(fd, content));
      if (held.st_size > static_cast<off_t>(content.size()) && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        return std::unexpected(io_error_from_errno(errno));
      if (exists && ::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        return Turn::Done;
      // Nothing to trade places with (any more), or a file system that
      // cannot: the staging file takes the name, and the next write makes a
      // new one.
      if (exists && errno != ENOENT && errno != EINVAL && errno != ENOSYS)
        return std::unexpected(io_error_from_errno(errno));
      if (::rename(stage.c_str(), path.c_str()) != 0)
        return std::unexpected(at_path(path.native(), io_error_from_errno(errno)));
      return Turn::Done;
    }();
    if (!turn) return std::unexpected(turn.error());
    switch (*turn) {
      case Turn::Again:
        continue;
      case Turn::Done:
        // A directory of the old name is an asset's own, and stays.
        if (made) ::unlink(old_staging_file_of(path).c_str());
        return SwapWrite::Swapped;
      case Turn::Plain:
      case Turn::Unlocked: {
        // Without locks a staging file is of no use: the one made is not left behind.
        if (made && *turn == Turn::Unlocked) ::unlink(stage.c_str());
        auto replaced = write_atomic(path, content, Durability::NoFlush);
        if (!replaced) return std::unexpected(at_path(path.native(), replaced.error()));
        return *turn == Turn::Plain ? SwapWrite::Replaced : SwapWrite::Unlocked;
      }
    }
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

std::string temporary_name_prefix(const stdfs::path& target) {
  return fmt::format(".{:016x}..", name_hash(target.filename().native()));
}

std::optional<pid_t> temporary_file_owner(std::string_view file_name) {
  // ".{hash}..{pid}.{counter}.{hex}.tmp": the pid is the third field from the end.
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
