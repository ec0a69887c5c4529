// Any byte string, read two ways. As an RFC 3339 date-time: reading never
// crashes, a refusal gives one of the four reasons, and an accepted instant
// formats as a stamp of exactly 20 characters whose fraction agrees with the
// text's. As an inspection record: reading never crashes, and a record read
// is written as JSON that reads back to a record written the same way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/inspect/record.hpp"
#include "support/time.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_timestamp(std::string_view text) {
  const auto parsed = vesk::parse_rfc3339(text);
  if (!parsed) {
    const std::string& reason = parsed.error();
    if (reason != "premature end of input" && reason != "input contains invalid characters" &&
        reason != "trailing input" && reason != "input is out of range")
      fail("unknown reason", text);
    return;
  }
  if (parsed->nanos >= 1'000'000'000u) fail("nanoseconds past a second", text);
  const std::string stamp = vesk::format_compact_millis(*parsed);
  if (stamp.size() != 20 || stamp[8] != 'T' || stamp[15] != '.' || stamp[19] != 'Z') fail("bad stamp", text);
  // The milliseconds are the first three fraction digits of the text.
  std::string millis;
  if (text.size() > 19 && text[19] == '.')
    for (std::size_t i = 20; i < text.size() && millis.size() < 3 && text[i] >= '0' && text[i] <= '9'; ++i)
      millis += text[i];
  millis.resize(3, '0');
  if (stamp.substr(16, 3) != millis) fail("milliseconds differ from the text", text);
}

void check_record(std::string_view text) {
  const auto record = vesk::runtime::inspect::read_inspection(text);
  if (!record) return;
  const std::string written = vesk::runtime::inspect::inspection_to_json(*record, vesk::JsonLayout::Compact);
  const auto back = vesk::runtime::inspect::read_inspection(written);
  if (!back) fail("a written record does not read back", written);
  if (vesk::runtime::inspect::inspection_to_json(*back, vesk::JsonLayout::Compact) != written)
    fail("a written record reads back to another", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_timestamp(text);
  check_record(text);
  return 0;
}
