#include <openssl/evp.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "runtime/log/sqlite.hpp"
#include "runtime/log/store.hpp"
#include "support/json_tree.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::log {
namespace {

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size > 0) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  return out;
}

nlohmann::json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, i);
      return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return utf8_lossy(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      return base64(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    default: return nullptr;
  }
}

bool is_log_table(std::string_view table) {
  for (std::string_view known : kLogTables)
    if (known == table) return true;
  return false;
}

}  // namespace

LogResult<ExtractedRows> LogStore::extract_rows_jsonl(std::string_view table, std::int64_t since,
                                                      const LineWriter& write, const RowTransform& transform) {
  if (!is_log_table(table)) return std::unexpected(LogError::unknown_table(std::string(table)));
  const std::string sql = fmt::format("SELECT rowid, * FROM {} WHERE rowid > ?1 ORDER BY rowid", table);
  VESK_TRY(auto query, sqlite::Statement::prepare(db_.get(), sql));
  VESK_CHECK(query.bind(1, since));
  sqlite3_stmt* s = query.get();
  const int columns = sqlite3_column_count(s);
  ExtractedRows out{since, 0};
  std::string line;
  for (;;) {
    VESK_TRY(const bool row, query.step());
    if (!row) break;
    const std::int64_t rowid = sqlite3_column_int64(s, 0);
    nlohmann::json object = nlohmann::json::object();
    for (int i = 1; i < columns; ++i) object[utf8_lossy(sqlite3_column_name(s, i))] = column_value(s, i);
    if (transform) transform(object);
    line = dump_json(object, JsonLayout::Compact);
    line += '\n';
    VESK_CHECK(write(line), LogError::io);
    out.last_rowid = rowid;
    ++out.count;
  }
  return out;
}

LogResult<ExtractedRows> LogStore::extract_rows_jsonl(std::string_view table, std::int64_t since, std::ostream& out,
                                                      const RowTransform& transform) {
  const LineWriter write = [&out](std::string_view line) -> IoResult<void> {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!out) return std::unexpected(io_error_other("failed to write to the output stream"));
    return {};
  };
  return extract_rows_jsonl(table, since, write, transform);
}

}  // namespace vesk::runtime::log
