// File steps shared by the state-directory stores: directories, state files
// replaced atomically, and the listing rule for "{name}.json" entries.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/storage/error.hpp"
#include "support/fs.hpp"

namespace vesk::runtime::storage::local {

namespace stdfs = std::filesystem;

// Creates `dir` and every missing parent (0777 before the umask).
StorageResult<void> create_dir(const stdfs::path& dir);

// `dir`/"{name}{suffix}" after the name check.
StorageResult<stdfs::path> named_file(const stdfs::path& dir, std::string_view name, std::string_view suffix);

// Replaces the file's content in one step (temporary file, then rename), so a
// reader sees the old or the new content, never a torn one; `durability`
// says whether it must also outlast a power loss (see fs::Durability).
StorageResult<void> write_state_file(const stdfs::path& file, std::string_view content, fs::Durability durability);

// Files of `dir` replaced as write_state_file does with Durability::Flush,
// flushed to disk together (fs::write_atomic_all). Returns the files that
// could not take their names (a directory stands there), each passed over
// on its own.
StorageResult<std::vector<fs::Unplaced>> write_state_files(const stdfs::path& dir,
                                                           std::span<const fs::FileContent> files);

// The same in parts: files of `dir` staged into `batch`, then the batch
// committed (fs::AtomicBatch), each step under the directory's writer turn.
StorageResult<void> stage_state_files(const stdfs::path& dir, fs::AtomicBatch& batch,
                                      std::span<const fs::FileContent> files);
StorageResult<std::vector<fs::Unplaced>> commit_state_files(const stdfs::path& dir, fs::AtomicBatch& batch);
// The same for the files of `dir` written in a fresh directory.
StorageResult<std::vector<fs::Unplaced>> commit_fresh_directory(const stdfs::path& dir, fs::FreshDirectory& fresh);

// The cache file named `name` ".json" in `dir`, which write_cache_file makes
// when missing. A refused name still makes `dir`, as a write that made its
// directory before it looked at the name would have.
StorageResult<stdfs::path> cache_file_in(const stdfs::path& dir, std::string_view name);

// A cache file, replaced at every evaluation: in one step as above, by
// trading places with its staging file (fs::write_swapping), left to the OS
// to flush, its directory made when missing. Read it with fs::read_swapped.
// Where the file system takes no locks it is replaced as write_state_file
// replaces a file, which is logged once (WARN "file system takes no locks,
// cache files are replaced by renaming a new file").
StorageResult<void> write_cache_file(const stdfs::path& file, std::string_view content,
                                     fs::LockFile lock = &fs::lock_file);

// The whole file as text; nullopt when it does not exist.
StorageResult<std::optional<std::string>> read_if_present(const stdfs::path& file);

// A state entry's text, opened without waiting (a link is followed). An
// entry that is no regular file is never read, so it can neither hold the
// reader nor feed it without end: a directory is the error EISDIR, a pipe,
// a device or a socket the error "not a regular file". A file that cannot
// be read is the error its open or read gave.
StorageResult<std::string> read_entry(const stdfs::path& file);

// Removes what a write killed part way left in `dir` (or, for a fresh
// directory, beside it): temporary files and directories of this module
// whose process is gone. Those of a running process are left to it.
void remove_leftovers(const stdfs::path& dir);

// True when the file's metadata (following links) can be read.
bool has_metadata(const stdfs::path& file);

// The name of a "{name}.json" directory entry: the file name up to its last
// dot when what follows is exactly "json" (a name whose only dot comes first
// has no extension); bytes that are not UTF-8 become U+FFFD. nullopt for any
// other entry.
std::optional<std::string> json_entry_name(const stdfs::path& entry);

// `Class { dir: "..." }`
std::string describe(std::string_view class_name, const stdfs::path& dir);

}  // namespace vesk::runtime::storage::local
