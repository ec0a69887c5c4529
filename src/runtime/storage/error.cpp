/*
 * Renders a StorageError as its kind's prefix followed by the stored detail; a kind outside the
 * three enumerators yields the bare detail.
 */
#include "runtime/storage/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::storage {

std::string StorageError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error: {}", detail);
    case Kind::Json: return fmt::format("failed to serialize/deserialize: {}", detail);
    case Kind::InvalidFilename: return fmt::format("invalid filename: {}", detail);
  }
  return detail;
}

}  // namespace vesk::runtime::storage
