// UTF-8 text: lossy decoding (bytes from child processes and files become
// valid text, each ill-formed sequence replaced by U+FFFD), Unicode white
// space, control characters, one-line escaping, and the Unicode lower-case
// mapping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

bool is_valid_utf8(std::string_view bytes);

// The well-formed UTF-8 sequence that starts `text`, as its code point and
// length; nullopt for an empty text or an ill-formed start.
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
std::optional<Utf8Char> decode_utf8_front(std::string_view text);
std::string utf8_lossy(std::string_view bytes);
// The same, taking the bytes over: valid UTF-8 comes back as it is, uncopied.
std::string utf8_lossy_owned(std::string&& bytes);

// The code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// Unicode's noncharacters: U+FDD0..U+FDEF and the last two code points of
// every plane (U+FFFE, U+FFFF, U+1FFFE, ... U+10FFFF). They are kept for a
// program's own use; the YAML writer writes them escaped.
bool is_noncharacter(char32_t c);

// The control characters: C0 (U+0000..U+001F), DEL and C1 (U+0080..U+009F).
bool is_control(char32_t c);

// Whether `text` holds a control character. A byte that is not part of a
// well-formed sequence is no character, so a lone 0x85 is none; U+0085 (the
// bytes C2 85) is one.
bool has_control_character(std::string_view text);

// `text` made fit for one line of a log: "\" becomes "\\", line feed, carriage
// return and tab become "\n", "\r" and "\t", every other control character
// and every byte outside a well-formed sequence becomes "\xNN" per byte (so
// U+0085 is "\xc2\x85" and a lone 0x85 byte "\x85": each "\xNN" stands for
// exactly one byte of the original). When `quote` is given it is escaped with
// a backslash as well. Everything else is kept as it is.
std::string escape_for_line(std::string_view text, char quote = '\0');
// The same, appended to `out`.
void append_for_line(std::string& out, std::string_view text, char quote = '\0');

// `text` without the white space at either end. Only whole, well-formed
// sequences count as white space; an ill-formed byte ends the trimming.
std::string_view trim_unicode(std::string_view text);

// The pieces of `text` between runs of white space, none of them empty.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The full Unicode lower-case mapping (root locale, so no language's special
// rules), of well-formed UTF-8; ill-formed sequences are replaced by U+FFFD
// first.
std::string to_lower_unicode(std::string_view text);

}  // namespace vesk
