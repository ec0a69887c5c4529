// What the text tables share: reading the generic JSON value they render,
// escaping what they print, and padding a cell to its column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/format/error.hpp"

namespace vesk::runtime::format {

// The JSON text as a generic value (objects with their keys in ascending byte
// order); a text that is not JSON gives "invalid JSON: {}" with the parser's
// message, without its bracketed exception id.
FormatResult<nlohmann::json> parse_json_text(std::string_view text);

// A text as the tables print it, whatever it holds: each C0 character
// (U+0000..U+001F, tab and line feed included), DEL and C1 character
// (U+0080..U+009F) as "\xNN", the code point in two lowercase hex digits;
// U+2028 and U+2029 as "\u2028" and "\u2029"; every other character as it is,
// a backslash too (a table is for reading, not for reading back). So no text
// can end its line early, move the cursor or send escape sequences to the
// terminal. A byte outside a well-formed UTF-8 sequence (no text read from
// JSON holds one) is shown as U+FFFD, one per maximal ill-formed part.
// The tables write every text they take from their input (cells, the
// inspection headings and job lines) through this, and measure their columns
// on the result.
std::string escape_for_table(std::string_view text);
void append_escaped_for_table(std::string& out, std::string_view text);

// Characters (Unicode scalar values) of UTF-8 text: the bytes that do not
// continue a multi-byte sequence.
std::size_t char_count(std::string_view text);

// Appends the printed `cell`, then spaces until it spans `width` characters.
// Widths are measured in bytes of the printed cells, so a cell with
// multi-byte characters gets the spaces its extra bytes stand for, and every
// line of a column spans the same number of characters.
void append_padded(std::string& out, std::string_view cell, std::size_t width);

}  // namespace vesk::runtime::format
