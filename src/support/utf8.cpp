/*
 * Validates, decodes, escapes, trims, splits and lower-cases UTF-8 text. Each function rests on
 * sequence_length, which classifies the bytes at one position by the well-formed ranges of UTF-8.
 * decode_utf8_front turns that length into a code point, and the other functions step through the
 * text by the length it reports. Ill-formed bytes are stepped over one at a time when scanning,
 * kept inside pieces when splitting, written as hex by the escaper, and replaced by utf8_lossy.
 * to_lower_unicode runs utf8_lossy before handing text to ICU.
 */
#include "support/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace vesk {
namespace {

// Three bytes, so lossy output can be longer than its input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or the length of the
// maximal ill-formed prefix negated (at least -1), following the Unicode
// "maximal subpart" rule so each broken sequence yields exactly one U+FFFD.
int sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0, C1, F5 to FF and stray continuation bytes are not valid leads and fall to -1. The tighter
  // second-byte bound after E0 and F0 excludes overlong forms, after ED the surrogates, and after
  // F4 values past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A missing or out-of-range byte ends the subpart just before it. "E2 82" at the end of the
    // text returns -2, so both bytes are replaced together. "E0 80" returns -1 because 80 is below
    // A0, and the 80 then fails alone as a lead.
    if (i + k >= s.size()) return -k;
    const std::uint8_t t = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return -k;
  }
  return need + 1;
}

// The white space sequence that ends `text`: its length, 0 when none.
std::size_t space_at_back(std::string_view text) {
  // A sequence is at most 4 bytes; the one that ends exactly at the end wins.
  for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
    // Tries tails from the shortest. For text ending in E3 80 80 (U+3000), the one- and two-byte
    // tails start with a continuation byte and fail, and the three-byte tail decodes with length
    // 3.
    const auto d = decode_utf8_front(text.substr(text.size() - length));
    if (d && d->length == length) return is_unicode_space(d->code) ? length : 0;
  }
  // No tail decodes when the text ends in ill-formed bytes, so trimming from the back stops there.
  return 0;
}

}  // namespace

std::optional<Utf8Char> decode_utf8_front(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const int n = sequence_length(text, 0);
  if (n < 0) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // The lead keeps 7, 5, 4 or 3 payload bits by length, and each continuation byte adds 6: C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t code = n == 1 ? byte(0) : n == 2 ? byte(0) & 0x1F : n == 3 ? byte(0) & 0x0F : byte(0) & 0x07;
  for (int i = 1; i < n; ++i) code = (code << 6) | (byte(static_cast<std::size_t>(i)) & 0x3F);
  return Utf8Char{code, static_cast<std::size_t>(n)};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Matches U+FDD0 to U+FDEF and the last two code points of every plane, such as U+FFFE and
// U+10FFFF.
bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    const auto d = decode_utf8_front(text);
    if (d && is_control(d->code)) return true;
    // An ill-formed byte is not a control and is skipped alone. A raw 0x85 byte therefore does not
    // count here; only its encoded form C2 85 does.
    text.remove_prefix(d ? d->length : 1);
  }
  return false;
}

void append_for_line(std::string& out, std::string_view text, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&out](std::string_view bytes) {
    for (const char b : bytes) {
      const auto byte = static_cast<std::uint8_t>(b);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  };
  while (!text.empty()) {
    // Printable ASCII other than the backslash and the quote goes as it is, a run at a time.
    const auto special = std::ranges::find_if(text, [quote](char c) {
      const auto byte = static_cast<std::uint8_t>(c);
      return byte < 0x20 || byte >= 0x7F || c == '\\' || (quote != '\0' && c == quote);
    });
    // Bytes from 0x80 up stop the run even when well-formed, so each non-ASCII character is
    // decoded below and copied whole unless it is a control.
    const auto plain = static_cast<std::size_t>(special - text.begin());
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto d = decode_utf8_front(text);
    const std::size_t length = d ? d->length : 1;
    const std::string_view piece = text.substr(0, length);
    // An ill-formed byte is written as \xNN, one byte per step.
    if (!d) {
      hex(piece);
    } else if (d->code == '\\' || (quote != '\0' && d->code == static_cast<unsigned char>(quote))) {
      out += '\\';
      out += piece;
    } else if (d->code == '\n') {
      out += "\\n";
    } else if (d->code == '\r') {
      out += "\\r";
    } else if (d->code == '\t') {
      out += "\\t";
    } else if (is_control(d->code)) {
      hex(piece);
    } else {
      out += piece;
    }
    text.remove_prefix(length);
  }
}

std::string escape_for_line(std::string_view text, char quote) {
  std::string out;
  // The escaped text is never shorter than the input, so the input's size is a lower bound.
  out.reserve(text.size());
  append_for_line(out, text, quote);
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  // Stops at the first non-space or at a byte that does not decode.
  while (const auto d = decode_utf8_front(text)) {
    if (!is_unicode_space(d->code)) break;
    text.remove_prefix(d->length);
  }
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // start marks where the current piece began, and each space moves it past that space. Runs of
  // spaces and spaces at either end therefore give no empty pieces: " a  b " yields "a" and "b".
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto d = decode_utf8_front(text.substr(i));
    const std::size_t length = d ? d->length : 1;
    if (d && is_unicode_space(d->code)) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string to_lower_unicode(std::string_view text) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
  // Pure ASCII is lowered byte by byte without ICU.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU's conversion reports an error on ill-formed input, so it gets the lossy copy. That copy is
  // also the result whenever a later ICU step fails.
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // A call with no buffer only measures the UTF-16 length into units and leaves an overflow
  // status, which is reset before the real conversion.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  // Lower-casing may lengthen the text (U+0130 becomes two code points).
  std::u16string lower(wide.size() + 8, u'\0');
  for (;;) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), units, "", &status);
    // On overflow, n is the length needed, so the buffer is resized to it and lowering runs again.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<std::size_t>(n));
      continue;
    }
    lower.resize(U_SUCCESS(status) ? static_cast<std::size_t>(n) : 0);
    break;
  }
  if (U_FAILURE(status)) return valid;
  std::string out;
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  // The same measure-then-convert steps, back to UTF-8.
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), static_cast<int32_t>(lower.size()), &status);
  out.resize(static_cast<std::size_t>(bytes));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, lower.data(), static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  // Empty input is valid; a single ill-formed subpart makes the whole text invalid.
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy_owned(std::string&& bytes) {
  // Valid input is handed back by move, without a copy.
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Leaves room for a few replacements, each three bytes where the input may have had one.
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      // Skips the whole ill-formed subpart: for "a" FF "b", n is -1 at FF, and the output is "a",
      // the replacement and "b", five bytes.
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace vesk
