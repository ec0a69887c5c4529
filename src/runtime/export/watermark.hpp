// The per-table watermark: {dir}/{table}.json holding {"last_rowid":N}, the
// highest rowid of the table already exported. Replaced atomically, so a
// crash never leaves a torn file behind.
#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"

namespace vesk::runtime::export_ {

struct Watermark {
  std::int64_t last_rowid = 0;
};

// 0 when the file does not exist; Io for any other read failure and for a
// file that is not UTF-8 text; Json when the text is not an object with an
// integer `last_rowid` (other keys are ignored).
ExportResultOf<std::int64_t> read_watermark(const std::filesystem::path& dir, ExportTable table);

// Creates `dir` when missing, then replaces the file with the compact JSON.
ExportResultOf<void> write_watermark(const std::filesystem::path& dir, ExportTable table, std::int64_t rowid);

}  // namespace vesk::runtime::export_
