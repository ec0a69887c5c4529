// The error of the log export: each variant shows the text of what it wraps.
#pragma once

#include <string>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace vesk::runtime::export_ {

struct ExportError {
  enum class Kind { Sqlite, Io, Json, Log, UnknownTable, Connection };
  Kind kind = Kind::Io;
  std::string detail;  // the display text of the wrapped error, or the table name

  static ExportError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
  static ExportError io(const IoError& e) { return {Kind::Io, e.message}; }
  static ExportError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  static ExportError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static ExportError log(std::string text) { return {Kind::Log, std::move(text)}; }
  static ExportError unknown_table(std::string name) { return {Kind::UnknownTable, std::move(name)}; }
  static ExportError connection(std::string text) { return {Kind::Connection, std::move(text)}; }

  // "sqlite error: {}", "I/O error: {}", "JSON error: {}", "log error: {}",
  // "unknown table: {}", "connection error: {}"
  std::string display() const;
  friend bool operator==(const ExportError&, const ExportError&) = default;
};

template <class T>
using ExportResultOf = Result<T, ExportError>;

}  // namespace vesk::runtime::export_
