/*
 * Turns an export error into text by prefixing its detail with the name of its kind.
 */
#include "runtime/export/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::export_ {

std::string ExportError::display() const {
  switch (kind) {
    case Kind::Sqlite: return fmt::format("sqlite error: {}", detail);
    case Kind::Io: return fmt::format("I/O error: {}", detail);
    case Kind::Json: return fmt::format("JSON error: {}", detail);
    case Kind::Log: return fmt::format("log error: {}", detail);
    case Kind::UnknownTable: return fmt::format("unknown table: {}", detail);
    case Kind::Connection: return fmt::format("connection error: {}", detail);
  }
  // Reached only by a Kind value outside the listed enumerators; it shows the bare detail.
  return detail;
}

}  // namespace vesk::runtime::export_
