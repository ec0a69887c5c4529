// The text of an operating-system I/O error, as every component shows it.
#pragma once

#include <string>
#include <system_error>

#include "support/result.hpp"

namespace vesk {

struct IoError {
  int code = 0;             // errno value, 0 when the failure has no OS code
  std::string message;      // already formatted text
  const std::string& display() const { return message; }
};

template <class T>
using IoResult = Result<T, IoError>;

// "No such file or directory (os error 2)"
std::string io_error_text(int errnum);
IoError io_error_from_errno(int errnum);
IoError io_error_from_code(const std::error_code& ec);
// A failure with no OS error number behind it (a short write, a bad file name).
IoError io_error_other(std::string message);

}  // namespace vesk
