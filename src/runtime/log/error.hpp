// The error of the log database and the stage output files.
#pragma once

#include <expected>
#include <string>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace vesk::runtime::log {

struct LogError {
  enum class Kind { Sqlite, Io, InvalidTimestamp, InvalidAssetName, UnknownTable };
  Kind kind = Kind::Sqlite;
  std::string detail;  // SQLite's or the OS's text; the refused timestamp, name or table

  static LogError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
  static LogError io(const IoError& e) { return {Kind::Io, e.message}; }
  static LogError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  static LogError invalid_timestamp(std::string text) { return {Kind::InvalidTimestamp, std::move(text)}; }
  static LogError invalid_asset_name(std::string name) { return {Kind::InvalidAssetName, std::move(name)}; }
  static LogError unknown_table(std::string name) { return {Kind::UnknownTable, std::move(name)}; }

  // "sqlite error: {}", "I/O error: {}", "invalid timestamp format: {}",
  // "invalid asset name: {}", "unknown table: {}"
  std::string display() const;
  friend bool operator==(const LogError&, const LogError&) = default;
};

template <class T>
using LogResult = Result<T, LogError>;

}  // namespace vesk::runtime::log
