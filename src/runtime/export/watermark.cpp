/*
 * Keeps one JSON file per export table under a directory. Reading treats a missing file as
 * watermark 0 and checks for UTF-8 before it parses the Watermark record; writing creates the
 * directory, then replaces the file atomically with flushed data.
 */
#include "runtime/export/watermark.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

// Declares the JSON shape that both read_json_record and to_json_text use: one required field,
// last_rowid.
template <>
constexpr auto vesk::record_fields<vesk::runtime::export_::Watermark>() {
  using T = vesk::runtime::export_::Watermark;
  return fields("struct Watermark", required("last_rowid", &T::last_rowid));
}

namespace vesk::runtime::export_ {
namespace {

std::filesystem::path watermark_file(const std::filesystem::path& dir, ExportTable table) {
  return dir / fmt::format("{}.json", table_name(table));
}

}  // namespace

ExportResultOf<std::int64_t> read_watermark(const std::filesystem::path& dir, ExportTable table) {
  auto text = fs::read_file(watermark_file(dir, table));
  // Only ENOENT counts as absent; any other read failure is returned as Io by the next check.
  if (!text && text.error().code == ENOENT) return 0;
  VESK_CHECK(text, ExportError::io);
  if (!is_valid_utf8(*text))
    return std::unexpected(ExportError::io_text(
        fmt::format("{}: stream did not contain valid UTF-8", watermark_file(dir, table).string())));
  VESK_TRY(const Watermark mark, read_json_record<Watermark>(*text),
           [](const ReadError& e) { return ExportError::json(e.display()); });
  return mark.last_rowid;
}

ExportResultOf<void> write_watermark(const std::filesystem::path& dir, ExportTable table, std::int64_t rowid) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ExportError::io(io_error_from_code(ec)));
  // Rowid 42 is written as {"last_rowid":42}.
  const std::string body = to_json_text(Watermark{rowid}, JsonLayout::Compact);
  VESK_CHECK(fs::write_atomic(watermark_file(dir, table), body, fs::Durability::Flush), ExportError::io);
  return {};
}

}  // namespace vesk::runtime::export_
