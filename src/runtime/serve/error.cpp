/*
 * Turns a serve error into the text the caller sees: a prefix naming its kind, then the wrapped
 * detail.
 */
#include "runtime/serve/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::serve {

std::string ServeError::display() const {
  switch (kind) {
    case Kind::Compile:
      return fmt::format("compile error: {}", detail);
    case Kind::Evaluate:
      return fmt::format("evaluate error: {}", detail);
    case Kind::Io:
      return fmt::format("io error: {}", detail);
    case Kind::Sync:
      return fmt::format("sync error: {}", detail);
    case Kind::Parse:
      return fmt::format("parse error: {}", detail);
    case Kind::Storage:
      return fmt::format("storage error: {}", detail);
  }
  // Reached only by a kind outside the six enumerators: the bare detail, unprefixed.
  return detail;
}

}  // namespace vesk::runtime::serve
