// The export marker: `_last_export_time` beside the watermarks, the time of
// the last automatic export as seconds since the Unix epoch in decimal
// (shortest round-trip text, never an exponent). Only the automatic export
// reads and writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/duration.hpp"
#include "runtime/export/error.hpp"

namespace vesk::runtime::export_ {

// The marker text as a time: surrounding whitespace trimmed, a finite
// decimal number; nullopt for anything else (inf and nan included).
std::optional<double> parse_marker(std::string_view text);
// The marker text of a time: 1734000000, 1734000000.25.
std::string format_marker(double seconds);

// Due when the marker cannot be read, or `now` - marker >= interval. `now`
// in seconds since the epoch; the current time when not given.
bool should_export(const std::filesystem::path& watermarks_dir, const Duration& interval,
                   std::optional<double> now = std::nullopt);

// Creates the directory when missing and replaces the marker with `now`
// (the current time when not given).
ExportResultOf<void> mark_exported(const std::filesystem::path& watermarks_dir, std::optional<double> now = std::nullopt);

}  // namespace vesk::runtime::export_
