/*
 * Parses JSON text into a generic value, turning a parser exception into a FormatError, and
 * prepares text for the tables. append_escaped_for_table first makes its input well-formed UTF-8,
 * then copies runs of printable ASCII as they are and handles every other character one code point
 * at a time; escape_for_table wraps it with a fresh string. char_count and append_padded count
 * characters rather than bytes so padded cells line up.
 */
#include "runtime/format/text.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "support/utf8.hpp"

namespace vesk::runtime::format {
namespace {

// "[json.exception.parse_error.101] parse error at line 1, ..." without the
// bracketed id; the message quotes the input it stopped at, so any invalid
// UTF-8 in it is replaced.
std::string without_exception_id(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    // Without a "] " the text is kept whole, prefix included.
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return utf8_lossy(what);
}

}  // namespace

FormatResult<nlohmann::json> parse_json_text(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(FormatError{"invalid JSON: " + without_exception_id(e.what())});
  }
}

void append_escaped_for_table(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Holds the repaired copy; it must outlive the loop because `text` views it.
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = utf8_lossy(text);
    text = valid;
  }
  while (!text.empty()) {
    // Printable ASCII goes as it is, a run at a time.
    const auto special = std::ranges::find_if(text, [](char c) {
      const auto byte = static_cast<std::uint8_t>(c);
      // Every non-ASCII byte ends a run, even one that will be copied unchanged.
      return byte < 0x20 || byte >= 0x7F;
    });
    const auto plain = static_cast<std::size_t>(special - text.begin());
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto d = decode_utf8_front(text);  // well-formed: made so above
    // A length of 1 when decoding fails still moves the loop forward.
    const std::size_t length = d ? d->length : 1;
    if (d && is_control(d->code)) {
      out += "\\x";
      // Only codes below 0x100 reach here, so two digits suffice: 0x1B gives 0x1B >> 4 = 1 and
      // 0x1B & 0xF = 11, so "\x1b".
      out += kHex[d->code >> 4];
      out += kHex[d->code & 0xF];
    } else if (d && (d->code == 0x2028 || d->code == 0x2029)) {
      out += d->code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

std::string escape_for_table(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_for_table(out, text);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void append_padded(std::string& out, std::string_view cell, std::size_t width) {
  out += cell;
  const std::size_t chars = char_count(cell);
  // A cell "né" (3 bytes, 2 chars) at width 5 gets 3 spaces; a cell already wider gets none and is
  // not cut.
  if (chars < width) out.append(width - chars, ' ');
}

}  // namespace vesk::runtime::format
