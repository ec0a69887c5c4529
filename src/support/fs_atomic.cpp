// Atomic replacement: a file, a batch of files flushed together, a fresh
// directory that takes its name in one rename, and exclusive creation with
// content; all through temporary files named beside their targets.
#include "support/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fs_internal.hpp"
#include "support/hash.hpp"
#include "support/result.hpp"

namespace vesk::fs {
namespace {

using detail::Descriptor;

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
  return (dir / fmt::format(".{:016x}..{}.{}.{:x}.tmp", fnv1a64(target.filename().native()), ::getpid(), count,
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

IoResult<void> write_atomic(const stdfs::path& path, std::string_view content, Durability durability) {
  if (auto nul = refuse_nul(path.native(), "path"); !nul) return nul;
  TempFile tmp;
  if (auto w = write_temp(tmp, path, content, durability); !w) return w;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
  tmp.keep = true;
  return {};
}

IoResult<std::vector<Unplaced>> write_atomic_all(std::span<const FileContent> files) {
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

IoResult<std::vector<Unplaced>> AtomicBatch::commit() {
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
  // Only then do they take their names, in order, each on its own: one
  // that cannot (its temporary file goes with the batch) costs no other.
  std::vector<Unplaced> unplaced;
  for (std::size_t i = 0; i < staged.targets.size(); ++i) {
    if (::rename(staged.temps[i].path.c_str(), staged.targets[i].c_str()) != 0) {
      unplaced.push_back({staged.targets[i], io_error_from_errno(errno)});
      continue;
    }
    staged.temps[i].keep = true;
  }
  return unplaced;
}

std::string temporary_name_prefix(const stdfs::path& target) {
  return fmt::format(".{:016x}..", fnv1a64(target.filename().native()));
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

IoResult<std::vector<Unplaced>> FreshDirectory::commit() {
  if (fd_ < 0) return std::vector<Unplaced>{};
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
    return std::vector<Unplaced>{};
  }
  if (errno != EEXIST && errno != ENOTEMPTY) return std::unexpected(io_error_from_errno(errno));
  // It exists now: each file goes in on its own, and one that cannot take
  // its name there (it is removed with the fresh directory) costs no other.
  const Descriptor target(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target.fd < 0) return std::unexpected(io_error_from_errno(errno));
  std::vector<Unplaced> unplaced;
  for (auto next = names_.begin(); next != names_.end();) {
    if (::renameat(fd_, next->c_str(), target.fd, next->c_str()) != 0) {
      unplaced.push_back({dir_ / *next, io_error_from_errno(errno)});
      ++next;
      continue;
    }
    next = names_.erase(next);
  }
  return unplaced;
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
