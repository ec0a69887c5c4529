// The error of the text tables: a plain text, raised to Python unchanged.
#pragma once

#include <expected>
#include <string>

namespace vesk::runtime::format {

struct FormatError {
  std::string text;
  const std::string& display() const { return text; }
};

template <class T>
using FormatResult = std::expected<T, FormatError>;

}  // namespace vesk::runtime::format
