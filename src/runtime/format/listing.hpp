// The text form of a resource listing: one titled table per kind that has
// entries (Assets, Connections, Conditions, Syncs), separated by empty lines.
#pragma once

#include <string>
#include <string_view>

#include "runtime/format/error.hpp"

namespace vesk::runtime::format {

// "invalid JSON: {}" when the text is not JSON. A value that is not an object,
// or has no non-empty section array, gives empty text.
FormatResult<std::string> ls_to_text(std::string_view json_text);

}  // namespace vesk::runtime::format
