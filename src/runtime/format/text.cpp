#include "runtime/format/text.hpp"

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

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void append_padded(std::string& out, std::string_view cell, std::size_t width) {
  out += cell;
  const std::size_t chars = char_count(cell);
  if (chars < width) out.append(width - chars, ' ');
}

}  // namespace vesk::runtime::format
