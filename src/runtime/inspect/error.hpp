// The error of inspection records, their store, the BigQuery probes and the
// job back-fill.
#pragma once

#include <string>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace vesk::runtime::inspect {

struct InspectError {
  enum class Kind { Io, Json, InvalidAssetName, Connection, InvalidTimestamp };
  Kind kind = Kind::Io;
  std::string detail;  // the wrapped error's text, the refused name, or "{finished_at}: {reason}"

  static InspectError io(const IoError& e) { return {Kind::Io, e.message}; }
  static InspectError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  static InspectError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static InspectError invalid_asset_name(std::string name) { return {Kind::InvalidAssetName, std::move(name)}; }
  static InspectError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static InspectError invalid_timestamp(std::string text) { return {Kind::InvalidTimestamp, std::move(text)}; }

  // "I/O error: {}", "JSON serialization error: {}", "invalid asset name for
  // path: {}", "connection error: {}", "invalid timestamp: {}"
  std::string display() const;
  friend bool operator==(const InspectError&, const InspectError&) = default;
};

template <class T>
using InspectResult = Result<T, InspectError>;

}  // namespace vesk::runtime::inspect
