/*
 * Builds a connection error's message by putting a phrase chosen by its kind before its text.
 */
#include "runtime/kind/connection/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::kind::connection {

std::string ConnectionError::display() const {
  switch (kind) {
    case Kind::UnsupportedAdapter: return fmt::format("unsupported adapter type: {}", text);
    case Kind::MissingField: return fmt::format("missing required field '{}' in profile output", text);
    case Kind::Auth: return fmt::format("authentication failed: {}", text);
    case Kind::Query: return fmt::format("query failed: {}", text);
    case Kind::Http: return fmt::format("http error: {}", text);
  }
  // Reached only for a kind outside the enumerators, such as one cast from an integer; the bare
  // text is returned then.
  return text;
}

}  // namespace vesk::runtime::kind::connection
