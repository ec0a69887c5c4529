#include "runtime/log/date.hpp"

#include <algorithm>

namespace vesk::runtime::log {

LogResult<std::string> parse_date(std::string_view timestamp) {
  auto refuse = [&] { return std::unexpected(LogError::invalid_timestamp(std::string(timestamp))); };
  if (timestamp.size() < 10) return refuse();
  const std::string_view head = timestamp.substr(0, 10);
  // Parts counted in characters: a non-ASCII byte makes a part too short (or
  // splits a character at the tenth byte), so only ASCII heads pass.
  if (std::any_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return refuse();
  if (std::count(head.begin(), head.end(), '-') != 2 || head[4] != '-' || head[7] != '-') return refuse();
  return std::string(head);
}

}  // namespace vesk::runtime::log
