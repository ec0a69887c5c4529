// Any byte string as an identity's credentials value: the expansion never
// crashes; a value without "${" expands to itself; a failure is an Auth error
// with one of its two texts, the unterminated one carrying the whole value;
// a known variable expands to its value, which is not scanned again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/kind/connection/bigquery_auth.hpp"

namespace {

using vesk::runtime::kind::connection::ConnectionError;
using vesk::runtime::kind::connection::expand_identity_template;

constexpr const char* kKnownValue = "$${VESK_FUZZ_V}${";

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("VESK_FUZZ_V", kKnownValue, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const auto got = expand_identity_template(value);
  const bool has_reference = value.find("${") != std::string::npos;
  if (!has_reference && (!got || *got != value)) fail("a value without a reference changed", value);
  if (!got) {
    const auto& error = got.error();
    if (error.kind != ConnectionError::Kind::Auth) fail("not an Auth error", value);
    const bool unterminated = error.text == "unterminated '${' in identity env template: " + value;
    const bool unset = error.text.starts_with("environment variable '") &&
                       error.text.ends_with("' referenced by identity is not set");
    if (!unterminated && !unset) fail("an unexpected error text", error.text);
    if (unterminated && value.find('}', value.rfind("${")) != std::string::npos &&
        value.find("${") == value.rfind("${"))
      fail("a closed reference called unterminated", value);
  } else {
    // The known variable in front of the value: its expansion is copied as is.
    const auto prefixed = expand_identity_template("${VESK_FUZZ_V}" + value);
    if (!prefixed || *prefixed != std::string(kKnownValue) + *got) fail("the expansion of a prefix changed", value);
  }
  return 0;
}
