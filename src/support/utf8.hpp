// Lossy UTF-8: bytes from child processes and files become valid text, each
// ill-formed sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace vesk
