#include "support/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vesk {

std::string io_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

IoError io_error_from_errno(int errnum) { return IoError{errnum, io_error_text(errnum)}; }

IoError io_error_from_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_from_errno(ec.value());
  return IoError{0, ec.message()};
}

IoError io_error_other(std::string message) { return IoError{0, std::move(message)}; }

}  // namespace vesk
