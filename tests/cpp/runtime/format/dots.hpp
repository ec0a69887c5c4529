// Expected texts with every space written as a middle dot, so the padding at
// the ends of lines is visible in the tables below.
#pragma once

#include <string>
#include <string_view>

namespace vesk::runtime::format::testing {

inline std::string dots(std::string_view shown) {
  constexpr std::string_view kDot = "\xC2\xB7";
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size();) {
    if (shown.substr(i, kDot.size()) == kDot) {
      out += ' ';
      i += kDot.size();
    } else {
      out += shown[i++];
    }
  }
  return out;
}

}  // namespace vesk::runtime::format::testing
