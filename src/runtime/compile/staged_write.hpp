// Replacing many files at once, each atomically, at the cost of one disk
// flush instead of one per file: every new content goes to a temporary file
// beside its destination first; once all are written, one flush of the
// file system makes them durable, and each is renamed over its destination.
// A reader sees a file's old content or its new one, never a torn file; a
// failure before the renames leaves every destination as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/io_error.hpp"

namespace vesk::runtime::compile {

class StagedWrite {
 public:
  StagedWrite() = default;
  // Removes every temporary file not yet renamed into place.
  ~StagedWrite();
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;

  // Writes `content` to a new temporary file in `destination`'s directory
  // (which must exist), to be renamed to `destination` by commit().
  IoResult<void> stage(const std::filesystem::path& destination, std::string_view content);

  // The same, unless `destination` holds exactly `content` already (then
  // nothing is staged and the file is left as it is, its time stamps too).
  // Returns whether it staged.
  IoResult<bool> stage_if_changed(const std::filesystem::path& destination, std::string_view content);

  // Flushes the staged files to disk, renames each over its destination in
  // the order staged, and flushes the directories that hold them. A rename
  // failure stops there: the files renamed before it stay replaced, the
  // rest are left as they were and their temporaries removed.
  IoResult<void> commit();

  std::size_t size() const { return staged_.size(); }

 private:
  IoResult<void> rename_all();
  void discard_rest();

  struct Entry {
    std::string temporary;
    std::filesystem::path destination;
  };
  std::vector<Entry> staged_;
  std::size_t committed_ = 0;  // entries renamed into place (or discarded)
};

}  // namespace vesk::runtime::compile
