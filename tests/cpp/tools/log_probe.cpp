// Sets up logging as the first argument says, then emits one event per level
// for a target of the system and one of another library, so a test can read
// what got through on standard error.
//   vesk_log_probe init_log
//   vesk_log_probe set_log_level <directives>
#include <cstring>
#include <string>

#include "runtime/log/subscriber.hpp"

namespace lg = vesk::log;

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "init_log") == 0) {
    vesk::runtime::log::init_log();
  } else if (argc >= 3 && std::strcmp(argv[1], "set_log_level") == 0) {
    vesk::runtime::log::set_log_level(argv[2]);
  } else {
    return 2;
  }
  // A second set-up of either kind changes nothing.
  vesk::runtime::log::set_log_level("trace");
  for (const char* target : {"vesk_core::runtime::probe", "other_lib::io"}) {
    const std::string t = target;
    lg::error(t, "probe error", {{"target", t}});
    lg::warn(t, "probe warn", {{"target", t}, lg::quoted("text", "a \"b\"\n")});
    lg::info(t, "probe info", {{"target", t}});
    lg::debug(t, "probe debug", {{"target", t}});
    lg::trace(t, "probe trace", {{"target", t}});
  }
  return 0;
}
