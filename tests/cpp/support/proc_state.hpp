// What /proc says about a process, for tests that watch children by pid.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace vesk::testing {

// The state letter of /proc/<pid>/stat ('S', 'R', 'Z', ...), nullopt when the
// process is gone (reaped).
inline std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

}  // namespace vesk::testing
