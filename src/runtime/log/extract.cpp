/*
 * Exports rows of a known log table as JSON Lines, one object per row, for rowids in (since,
 * upper] in rowid order. Each row's columns, rowid excluded, are written in sorted name order,
 * either directly with local escaping or, when a transform is given, through a JSON object the
 * transform may change. Output collects in a buffer handed to the writer in whole-line pieces, and
 * the returned ExtractedRows gives the last rowid written and the row count for resuming.
 * max_rowid gives the current top for a bounded export.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/log/sqlite.hpp"
#include "runtime/log/store.hpp"
#include "support/json_tree.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::log {
namespace {

// Output is handed to the writer in pieces of about this size, whole lines.
constexpr std::size_t kFlushBytes = 64 * 1024;

std::string base64(const unsigned char* bytes, std::size_t size) {
  // Base64 needs four characters per started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3)
  // = 8.
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size > 0) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  return out;
}

std::string_view column_text(sqlite3_stmt* stmt, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  // A NULL value gives a null pointer, read here as an empty view of length zero.
  return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

std::string_view column_blob(sqlite3_stmt* stmt, int i) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
  return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

std::string blob_base64(std::string_view bytes) {
  return base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

nlohmann::json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, i);
      // JSON has no NaN or infinity, so such values become null.
      return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
    }
    // Invalid UTF-8 is replaced lossily so the value is a valid JSON string; blobs become base64
    // strings.
    case SQLITE_TEXT: return utf8_lossy(column_text(stmt, i));
    case SQLITE_BLOB: return blob_base64(column_blob(stmt, i));
    default: return nullptr;
  }
}

// A JSON string of valid UTF-8, escaped exactly as the JSON writer does
// (control characters as \u00xx, the short escapes where JSON has them).
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes at or above 0x20 other than quote and backslash, including every byte of a multi-byte
    // character, are copied later in one run starting at plain.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void append_text_value(std::string& out, std::string_view text) {
  // The lossy copy is made only when the text is invalid, sparing a copy otherwise.
  if (is_valid_utf8(text)) append_json_string(out, text);
  else append_json_string(out, utf8_lossy(text));
}

void append_column(std::string& out, sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: {
      char buf[24];
      // The largest int64 needs 20 characters with its sign, so 24 bytes always hold it.
      const auto end = fmt::format_to(buf, "{}", static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
      out.append(buf, end);
      return;
    }
    // Floats go through the JSON writer so their digits match the transform path exactly.
    case SQLITE_FLOAT: out += dump_json(column_value(stmt, i), JsonLayout::Compact); return;
    case SQLITE_TEXT: append_text_value(out, column_text(stmt, i)); return;
    case SQLITE_BLOB: append_json_string(out, blob_base64(column_blob(stmt, i))); return;
    default: out += "null"; return;
  }
}

bool is_log_table(std::string_view table) {
  // The table name is formatted into SQL text, so only names listed in kLogTables are let through.
  for (std::string_view known : kLogTables)
    if (known == table) return true;
  return false;
}

// The result columns other than the rowid, in byte order of their names,
// each with its `"name":` prefix written once.
struct OutputColumn {
  std::string name;
  std::string prefix;
  int index;
};

std::vector<OutputColumn> sorted_columns(sqlite3_stmt* stmt) {
  std::vector<OutputColumn> columns;
  const int count = sqlite3_column_count(stmt);
  // Starts at 1 to skip column 0, the rowid selected ahead of *.
  for (int i = 1; i < count; ++i) {
    const char* raw = sqlite3_column_name(stmt, i);
    columns.push_back(OutputColumn{utf8_lossy(raw ? raw : ""), {}, i});
  }
  // Of two columns of one name the later wins below, as it would in an
  // object assigned column by column.
  std::sort(columns.begin(), columns.end(), [](const OutputColumn& a, const OutputColumn& b) {
    // Sorting by name matches the key order of the JSON object on the transform path; equal names
    // keep statement order, so two "a" columns at 3 and 5 leave the one at 5.
    return a.name != b.name ? a.name < b.name : a.index < b.index;
  });
  std::vector<OutputColumn> unique;
  for (auto& column : columns) {
    if (!unique.empty() && unique.back().name == column.name) unique.back() = std::move(column);
    else unique.push_back(std::move(column));
  }
  for (std::size_t c = 0; c < unique.size(); ++c) {
    // Every prefix after the first carries the separating comma, so the row loop writes prefixes
    // back to back.
    if (c > 0) unique[c].prefix = ",";
    append_json_string(unique[c].prefix, unique[c].name);
    unique[c].prefix += ':';
  }
  return unique;
}

}  // namespace

LogResult<ExtractedRows> LogStore::extract_rows_jsonl(std::string_view table, std::int64_t since,
                                                      const LineWriter& write, const RowTransform& transform) {
  // The largest int64 as upper leaves every rowid after since in range.
  return extract_rows_jsonl(table, since, std::numeric_limits<std::int64_t>::max(), write, transform);
}

LogResult<ExtractedRows> LogStore::extract_rows_jsonl(std::string_view table, std::int64_t since, std::int64_t upper,
                                                      const LineWriter& write, const RowTransform& transform) {
  if (!is_log_table(table)) return std::unexpected(LogError::unknown_table(std::string(table)));
  const std::string sql = fmt::format("SELECT rowid, * FROM {} WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid", table);
  VESK_TRY(auto query, sqlite::Statement::prepare(db_.get(), sql));
  VESK_CHECK(query.bind(1, since));
  VESK_CHECK(query.bind(2, upper));
  sqlite3_stmt* s = query.get();
  const std::vector<OutputColumn> columns = sorted_columns(s);
  // last_rowid starts at since, so an export with no rows returns the cursor unchanged.
  ExtractedRows out{since, 0};
  std::string buffer;
  // Reserved beyond the threshold since the buffer can pass it by up to one row before a flush.
  buffer.reserve(kFlushBytes + 4096);
  for (;;) {
    VESK_TRY(const bool row, query.step());
    if (!row) break;
    const std::int64_t rowid = sqlite3_column_int64(s, 0);
    if (transform) {
      // The row as an object, changed by the transform, then written by the
      // JSON writer: the same bytes as the direct path for the same object.
      nlohmann::json object = nlohmann::json::object();
      for (const auto& column : columns) object[column.name] = column_value(s, column.index);
      transform(object);
      buffer += dump_json(object, JsonLayout::Compact);
    } else {
      buffer += '{';
      for (const auto& column : columns) {
        buffer += column.prefix;
        append_column(buffer, s, column.index);
      }
      buffer += '}';
    }
    buffer += '\n';
    out.last_rowid = rowid;
    ++out.count;
    // Flushing only after a complete line keeps every piece made of whole lines; a failed write
    // leaves earlier pieces already written.
    if (buffer.size() >= kFlushBytes) {
      VESK_CHECK(write(buffer), LogError::io);
      buffer.clear();
    }
  }
  if (!buffer.empty()) VESK_CHECK(write(buffer), LogError::io);
  return out;
}

LogResult<std::int64_t> LogStore::max_rowid(std::string_view table) {
  if (!is_log_table(table)) return std::unexpected(LogError::unknown_table(std::string(table)));
  // An aggregate query yields one row, and COALESCE makes an empty table's maximum 0.
  VESK_TRY(auto query, sqlite::Statement::prepare(db_.get(), fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", table)));
  VESK_TRY(const bool row, query.step());
  if (!row) return 0;
  return static_cast<std::int64_t>(sqlite3_column_int64(query.get(), 0));
}

LogResult<ExtractedRows> LogStore::extract_rows_jsonl(std::string_view table, std::int64_t since, std::ostream& out,
                                                      const RowTransform& transform) {
  const LineWriter write = [&out](std::string_view line) -> IoResult<void> {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    // The stream's state is checked after each piece, so a failure stops the export at that piece.
    if (!out) return std::unexpected(io_error_other("failed to write to the output stream"));
    return {};
  };
  return extract_rows_jsonl(table, since, write, transform);
}

}  // namespace vesk::runtime::log
