// Any byte string: checking never crashes, an accepted text is kept as given,
// and a refusal always has a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/cron.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto schedule = vesk::runtime::CronSchedule::parse(text);
  const auto checked = vesk::runtime::check_cron(text);
  if (schedule.has_value() != checked.has_value()) fail("parse and check disagree", text);
  if (schedule) {
    if (schedule->text() != text) fail("text not kept as written", text);
  } else {
    if (schedule.error() != checked.error()) fail("parse and check report different errors", text);
    if (schedule.error().display().empty()) fail("empty error text", text);
  }
  return 0;
}
