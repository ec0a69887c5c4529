// UTF-8 text: lossy decoding (bytes from child processes and files become
// valid text, each ill-formed sequence replaced by U+FFFD), Unicode white
// space, and the Unicode lower-case mapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
// The same, taking the bytes over: valid UTF-8 comes back as it is, uncopied.
std::string utf8_lossy_owned(std::string&& bytes);

// The code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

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
