// File helpers: whole-file reads, atomic replacement, exclusive creation with
// content, and the NUL check every path passes before it reaches the OS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/io_error.hpp"

namespace vesk::fs {

namespace stdfs = std::filesystem;

// A text that becomes a path, argument or environment entry must not hold a
// NUL byte: it would be cut short silently.
IoResult<void> refuse_nul(std::string_view text, std::string_view what);

// Writes all of `content` to `fd`, retrying short and interrupted writes.
IoResult<void> write_all(int fd, std::string_view content);

// The whole file. ENOENT is reported with code ENOENT so callers can treat a
// missing file apart.
IoResult<std::string> read_file(const stdfs::path& path);

// What an open descriptor holds, to its end; the descriptor is closed.
IoResult<std::string> read_and_close(int fd);

// Key and credential files (a private key, a service account's key, the
// default credentials, a cloud's shared credentials, dbt's profiles.yml):
// read whole, but only as far as such a file goes, and never waiting without
// bound. A pipe may carry a key on purpose (a secret manager writing it on
// demand), so a pipe or a device is read too; its reads wait at most until
// the deadline, and end at once when `stopped` answers true (it is asked
// every kCredentialPoll while nothing comes). The file is opened without
// blocking: a pipe that has no writer yet is waited for like a silent one,
// and one whose writers all came and left without writing reads as empty.
// Failures, each with its own text after the caller's "cannot read ... file":
//  - a directory: EISDIR, "Is a directory (os error 21)";
//  - more than `limit` bytes (a regular file whose size says so is refused
//    without reading; a device or a pipe after `limit` + 1 bytes): EFBIG,
//    "the file is larger than 1 MiB";
//  - nothing more came before the deadline: ETIMEDOUT;
//  - `stopped` answered true: ECANCELED;
//  - any error of open or read, as the OS gives it.
inline constexpr std::size_t kCredentialFileLimit = std::size_t{1} << 20;
// The longest wait for a slow writer when the caller's own time-out does not
// end it sooner: as long as a token request may take as a whole.
inline constexpr std::chrono::seconds kCredentialWait{60};
inline constexpr std::chrono::milliseconds kCredentialPoll{50};

IoResult<std::string> read_credential_file(const stdfs::path& path, std::size_t limit,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool()>& stopped);

// The same under the bound every consumer uses: kCredentialFileLimit, at
// most kCredentialWait, ended early once the work on this thread is abandoned
// (rt::work_abandoned: the caller's time-out, a cancellation, Ctrl-C in a
// call that awaits the blocking pool) or `interrupted` answers true (Ctrl-C
// on the calling thread, asked there).
IoResult<std::string> read_credential_file(const stdfs::path& path, const std::function<bool()>& interrupted = {});

// Whether a replaced file's content is flushed to disk before it takes the
// file's name. Either way a reader (another process, or this one after a
// crash of the process) sees the old or the new content, never a torn file;
// the difference is a power loss or a crash of the system:
enum class Durability {
  // fsync before the rename: afterwards the file holds the old or the new
  // content. For state that nothing would make again.
  Flush,
  // Left to the OS, which writes it out later (Linux: within about 30 s):
  // the newest content may be lost, and a file system that does not order
  // data before renames may even leave the file empty. For files the next
  // run writes again anyway (caches), where a flush would cost a disk round
  // trip per file.
  NoFlush,
};

// Replaces `path` atomically: a temporary file in the same directory, written
// (and flushed when asked), then renamed over it. A reader sees the old or the
// new content, never a torn file.
IoResult<void> write_atomic(const stdfs::path& path, std::string_view content, Durability durability);

// One file of a batch that write_atomic_all replaces.
struct FileContent {
  stdfs::path path;
  std::string content;
};

// A file of a batch that could not take its name (a directory stands there,
// say), and why; the batch's other files took theirs.
struct Unplaced {
  stdfs::path path;
  IoError error;
};

// Replaces every file atomically as write_atomic does with Durability::Flush,
// flushing them together: every content is written to its temporary file
// (one descriptor open at a time), flushed, and only then do the files take
// their names, in order (a later entry for the same path wins). A batch of
// 16 files or more is flushed by one syncfs per directory it writes to
// instead of a fsync per file: it also waits for whatever else is waiting to
// be written on that file system, and costs about one disk round trip
// instead of one per file. A failure before the renames replaces nothing
// and is the error. A file that then cannot take its name (a rename never
// replaces a directory, nor writes into one) keeps what was there and is
// returned with its error; it costs no other file its place.
IoResult<std::vector<Unplaced>> write_atomic_all(std::span<const FileContent> files);

// Writes back whatever the file system holding `dir` has unwritten (syncfs).
IoResult<void> flush_file_system(const stdfs::path& dir);

// A batch that write_atomic_all would replace, handed in part by part: each
// part's contents go to their temporary files as it comes (one descriptor
// open at a time), and commit flushes everything staged together and gives
// the files their names, in the order staged. A part that fails leaves
// nothing of its own staged; what is not committed is removed with the
// batch. Whether the flush is a fsync per file or a syncfs per directory
// (from 16 files on) is decided at the commit, by the batch's size then.
class AtomicBatch {
 public:
  AtomicBatch();
  ~AtomicBatch();
  AtomicBatch(const AtomicBatch&) = delete;
  AtomicBatch& operator=(const AtomicBatch&) = delete;

  IoResult<void> stage(std::span<const FileContent> files);
  // Flushes and renames what is staged; afterwards the batch is empty, also
  // after a failure. The files that could not take their names are returned
  // (described at write_atomic_all).
  IoResult<std::vector<Unplaced>> commit();
  std::size_t size() const;
  // Whether the commit, as things stand, flushes by syncfs: it then also
  // waits for whatever else its file systems hold unwritten, which
  // `flush_file_system` run beforehand (on another thread, while staging
  // goes on) takes out of its way.
  bool flushes_file_systems() const;

 private:
  struct Staged;
  std::unique_ptr<Staged> staged_;
};

// The process that made a temporary file (or fresh directory) of this module,
// read from its name (".{hash}..{pid}.{n}.{x}.tmp"); nullopt for any other name.
std::optional<pid_t> temporary_file_owner(std::string_view file_name);
// How the names of the temporary files (and fresh directories) made for
// `target` begin: ".{hash of its file name}..".
std::string temporary_name_prefix(const stdfs::path& target);

// The files of a directory that does not exist yet, written together under
// their own names in a fresh directory beside it (named as a temporary file
// is, made 0777 less the umask as mkdir makes any), which then takes the
// directory's name in one rename: a reader sees no directory or all the
// files, and 10,000 files cost one rename rather than one each. Should the
// directory have been made meanwhile, it is never replaced: the commit moves
// the files into it one by one instead (each replaced atomically, as
// AtomicBatch does, a file that cannot take its name passed over and
// returned as AtomicBatch returns it). Dropped uncommitted, the fresh
// directory is removed; a write that fails leaves no file of its name behind.
class FreshDirectory {
 public:
  static IoResult<FreshDirectory> make(const stdfs::path& dir);
  FreshDirectory(FreshDirectory&& other) noexcept;
  FreshDirectory& operator=(FreshDirectory&&) = delete;
  ~FreshDirectory();

  // Writes (or writes again) the file `name`, a plain file name.
  IoResult<void> write(const std::string& name, std::string_view content);
  // Flushes the files, then puts them in place; afterwards nothing is
  // staged, also after a failure. Returns the files that could not take
  // their names in a directory made meanwhile.
  IoResult<std::vector<Unplaced>> commit();
  std::size_t size() const { return names_.size(); }
  // Whether the commit flushes by syncfs (see AtomicBatch).
  bool flushes_file_systems() const;

 private:
  FreshDirectory(stdfs::path dir, stdfs::path fresh, int fd) : dir_(std::move(dir)), fresh_(std::move(fresh)), fd_(fd) {}
  void discard();

  stdfs::path dir_;
  stdfs::path fresh_;
  int fd_ = -1;  // the fresh directory; -1 once committed or discarded
  std::unordered_set<std::string> names_;
};

// How write_swapping and read_swapped lock a file: flock(2) by default,
// retried when a signal interrupts the wait. Returns 0 or -1 with errno set.
using LockFile = int (*)(int fd, int operation);
int lock_file(int fd, int operation);

// Whether a lock failed because the file system takes no locks (ENOLCK,
// EOPNOTSUPP, ENOSYS) rather than for a reason of its own.
bool locks_unsupported(int error);

// The staging file beside `path`: ".{h}..stage" in its directory, `h` 16
// hexadecimal digits of a hash of the file name. Of fixed length, so it fits
// wherever the name fits; not ending in ".json", so it is no cache entry; and
// holding "..", which no asset name may, so it is no asset's directory.
std::string staging_file_of(const stdfs::path& path);

// How write_swapping replaced a file.
enum class SwapWrite {
  Swapped,   // through its staging file
  Replaced,  // what was at the path was no cache file of this user's: a temporary file renamed over it
  Unlocked,  // the file system takes no locks: a temporary file renamed over it
};

// Replaces `path` atomically like write_atomic, for a file replaced again and
// again (a cache entry): the content is written into a staging file beside it
// (staging_file_of), which then trades places with `path` in one step, so the
// replaced file is the next write's staging file. No file is created or freed
// per write, which on a busy directory is most of a write's cost. The staging
// file stays. Writers hold an exclusive lock on the staging file while they
// fill it; read the file with read_swapped, which holds a shared one, so that
// a reader that opened the old content never sees it refilled. Left to the OS
// to flush (Durability::NoFlush).
//
// Only a regular file of one link owned by this user ever trades places:
// - a staging file that is anything else (a second name of another file, a
//   link, a FIFO, an empty directory, another user's file) is set aside
//   (removed, and a new one made);
// - anything else at `path` (a link, a FIFO, a second name of another file,
//   another user's file) is replaced as write_atomic replaces it, and a
//   directory there is an error naming the path.
// A staging file of the name used before (".{name}.stage") is removed when
// the staging file is made. Where the file system takes no locks, the file is
// replaced as write_atomic replaces it.
IoResult<SwapWrite> write_swapping(const stdfs::path& path, std::string_view content, LockFile lock = &lock_file);

// The whole of a file that write_swapping replaces, read under a shared lock
// (without one where the file system takes none).
IoResult<std::string> read_swapped(const stdfs::path& path, LockFile lock = &lock_file);

// Creates `path` with `content` only if it does not exist, in one step: the
// content goes to a temporary file, flushed, that is then hard-linked into
// place. Returns false when the file exists already.
IoResult<bool> create_exclusive(const stdfs::path& path, std::string_view content);

}  // namespace vesk::fs
