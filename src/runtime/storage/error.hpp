// The one error of the state stores: locks, suspended flags, readiness and the
// evaluation caches.
#pragma once

#include <expected>
#include <string>

#include "support/io_error.hpp"
#include "support/result.hpp"
#include "support/tree.hpp"

namespace vesk::runtime::storage {

struct StorageError {
  enum class Kind { Io, Json, InvalidFilename };
  Kind kind = Kind::Io;
  std::string detail;  // the wrapped error's own text, or the refused name
  int os_code = 0;     // Io: the errno behind it, 0 for a text error

  // A file operation's failure, keeping its errno.
  static StorageError io(const IoError& e) { return {Kind::Io, e.message, e.code}; }
  // A failure that is no file operation (configuration, back end).
  static StorageError io_text(std::string text) { return {Kind::Io, std::move(text), 0}; }
  static StorageError json(const ReadError& e) { return {Kind::Json, e.display(), 0}; }
  static StorageError json_text(std::string text) { return {Kind::Json, std::move(text), 0}; }
  static StorageError invalid_filename(std::string name) { return {Kind::InvalidFilename, std::move(name), 0}; }

  // "I/O error: {}", "failed to serialize/deserialize: {}", "invalid filename: {}"
  std::string display() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;
};

template <class T>
using StorageResult = Result<T, StorageError>;

}  // namespace vesk::runtime::storage
