// What the text tables share: reading the generic JSON value they render, and
// padding a cell to its column.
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

// Characters (Unicode scalar values) of UTF-8 text: the bytes that do not
// continue a multi-byte sequence.
std::size_t char_count(std::string_view text);

// Appends `cell`, then spaces until it spans `width` characters. Widths are
// measured in bytes, so a cell with multi-byte characters gets the spaces its
// extra bytes stand for and every line of a column has the same byte length.
void append_padded(std::string& out, std::string_view cell, std::size_t width);

}  // namespace vesk::runtime::format
