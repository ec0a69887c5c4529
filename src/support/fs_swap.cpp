// Files replaced again and again (cache entries): written into a staging
// file beside them that then trades places with them, under file locks.
#include "support/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/fs_internal.hpp"
#include "support/hash.hpp"
#include "support/result.hpp"

namespace vesk::fs {
namespace {

using detail::Descriptor;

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

std::string staging_file_of(const stdfs::path& path) {
  const std::string& text = path.native();
  const std::size_t name_at = name_start(text);
  std::string stage = directory_text(text, name_at);
  stage += fmt::format(".{:016x}..stage", fnv1a64(std::string_view(text).substr(name_at)));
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

}  // namespace vesk::fs
