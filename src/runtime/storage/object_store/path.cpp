/*
 * Turns key texts into object paths and back: object_path joins the optional prefix and key,
 * splits at "/", drops empty segments and encodes each one with encode_segment over
 * percent_encode, while decode_segment reverses one segment and last_segment applies it to a
 * path's final segment.
 */
#include "runtime/storage/object_store/path.hpp"

namespace vesk::runtime::storage::object_store {
namespace {

// Gives the value of one hexadecimal digit in either case, and -1 for any other character so the
// caller can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble is written first, then the low one: a space (0x20) becomes "%20".
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

std::string encode_segment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return percent_encode(segment);
}

std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // An escape needs two more characters, so "%4" at the end yields nullopt instead of reading
    // past the segment.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex_value(segment[i + 1]);
    const int lo = hex_value(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string object_path(const std::optional<std::string>& prefix, std::string_view key_text) {
  const std::string full = prefix ? *prefix + "/" + std::string(key_text) : std::string(key_text);
  std::string out;
  std::size_t start = 0;
  // Using "<=" lets the last segment, which ends at full.size(), be handled; with prefix "p" and
  // key "a b//./c" the result is "p/a%20b/%2E/c".
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string_view segment = std::string_view(full).substr(start, end - start);
    if (!segment.empty()) {
      if (!out.empty()) out += '/';
      out += encode_segment(segment);
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return decode_segment(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vesk::runtime::storage::object_store
