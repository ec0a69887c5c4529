// Any byte string: reading never crashes, an accepted text is kept as given,
// and its length formats to a text that reads back to the same length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/duration.hpp"

namespace {

using vesk::runtime::Duration;
using vesk::runtime::DurationError;
using vesk::runtime::DurationValue;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_refusal(const DurationError& e, std::string_view text) {
  if (e.display().empty()) fail("empty error text", text);
  const bool positioned =
      e.kind == DurationError::Kind::ExpectedNumber || e.kind == DurationError::Kind::InvalidCharacter;
  if (positioned && e.offset >= text.size()) fail("error offset outside the text", text);
}

void check_accepted(const Duration& d, std::string_view text) {
  if (d.text() != text) fail("text not kept as written", text);
  const DurationValue v = d.value();
  if (v.nanos >= 1'000'000'000) fail("nanoseconds not below one second", text);

  const std::string formatted = vesk::runtime::format_duration(v);
  const auto back = vesk::runtime::parse_duration_value(formatted);
  if (!back) fail("formatted text refused", formatted);
  if (*back != v) fail("formatted text reads back a different length", formatted);

  // The chrono form is exact below its limit and saturates above it.
  using u128 = unsigned __int128;
  const u128 exact = u128(v.secs) * 1'000'000'000 + v.nanos;
  const auto ns = d.to_nanoseconds().count();
  const u128 limit = static_cast<u128>(INT64_MAX);
  if (exact <= limit ? u128(ns) != exact : ns != INT64_MAX) fail("chrono conversion wrong", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = Duration::parse(text);
  if (parsed)
    check_accepted(*parsed, text);
  else
    check_refusal(parsed.error(), text);
  return 0;
}
