// The error of the text tables: a plain text, raised to Python unchanged.
#pragma once

#include <expected>
#include <string>

#include "support/result.hpp"

namespace vesk::runtime::format {

struct FormatError {
  std::string text;
  const std::string& display() const { return text; }
};

template <class T>
using FormatResult = Result<T, FormatError>;

}  // namespace vesk::runtime::format
