// The date of a log row: the YYYY-MM-DD head of an RFC 3339 time.
#pragma once

#include <string>
#include <string_view>

#include "runtime/log/error.hpp"

namespace vesk::runtime::log {

// The first ten bytes of `timestamp` when they are three "-"-separated parts
// of 4, 2 and 2 characters (not checked to be digits: "abcd-ef-gh" passes);
// otherwise InvalidTimestamp carrying the whole text.
LogResult<std::string> parse_date(std::string_view timestamp);

}  // namespace vesk::runtime::log
