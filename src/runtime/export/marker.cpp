/*
 * Keeps the time of the last automatic export, as seconds since the epoch, in a text file in the
 * watermarks directory. should_export treats the export as due when that file is unreadable, its
 * text does not parse, or the interval has passed. mark_exported writes the current time
 * atomically. Both accept a fixed `now` in place of the clock.
 */
#include "runtime/export/marker.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "support/fs.hpp"
#include "support/time.hpp"

namespace vesk::runtime::export_ {
namespace {

constexpr std::string_view kMarkerFile = "_last_export_time";

double now_seconds() {
  const auto since = now_utc().time_since_epoch();
  // A clock before the epoch reads as 0.
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<double> parse_marker(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // One leading '+' is dropped because from_chars does not accept it; " +12.5\n" parses as 12.5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must parse, so "12.5x" or an empty text gives nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A marker that never expires (inf) or never compares (nan) would stop
  // the automatic export for good.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string format_marker(double seconds) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  // A value too long for the buffer is written as "0", which makes the next export due.
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

bool should_export(const std::filesystem::path& watermarks_dir, const Duration& interval, std::optional<double> now) {
  auto text = fs::read_file(watermarks_dir / kMarkerFile);
  if (!text) return true;
  const auto marker = parse_marker(*text);
  if (!marker) return true;
  // Fractional seconds: 90 s and 500000000 ns give 90.5.
  const double interval_secs =
      static_cast<double>(interval.secs()) + static_cast<double>(interval.subsec_nanos()) / 1e9;
  // Due once the time since the marker reaches the interval: marker 1000, now 1060, interval 60 is
  // due.
  return now.value_or(now_seconds()) - *marker >= interval_secs;
}

ExportResultOf<void> mark_exported(const std::filesystem::path& watermarks_dir, std::optional<double> now) {
  std::error_code ec;
  std::filesystem::create_directories(watermarks_dir, ec);
  if (ec) return std::unexpected(ExportError::io(io_error_from_code(ec)));
  VESK_CHECK(fs::write_atomic(watermarks_dir / kMarkerFile, format_marker(now.value_or(now_seconds())),
                              fs::Durability::Flush),
             ExportError::io);
  return {};
}

}  // namespace vesk::runtime::export_
