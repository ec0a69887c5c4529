/*
 * Renders a log error as its kind's fixed prefix followed by the detail text.
 */
#include "runtime/log/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::log {

std::string LogError::display() const {
  switch (kind) {
    case Kind::Sqlite: return fmt::format("sqlite error: {}", detail);
    case Kind::Io: return fmt::format("I/O error: {}", detail);
    case Kind::InvalidTimestamp: return fmt::format("invalid timestamp format: {}", detail);
    case Kind::InvalidAssetName: return fmt::format("invalid asset name: {}", detail);
    case Kind::UnknownTable: return fmt::format("unknown table: {}", detail);
  }
  // Reached only by a Kind value outside the listed enumerators, which gets the bare detail.
  return detail;
}

}  // namespace vesk::runtime::log
