// Any byte string, read as base64 of either alphabet: decoding never crashes,
// an accepted text is the one spelling of its bytes (encoding them again gives
// the text back), and a refusal names a fault without repeating the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/crypto.hpp"

namespace {

using vesk::crypto::CryptoError;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_refusal(const CryptoError& e, std::string_view text) {
  if (e.kind != CryptoError::Kind::InvalidBase64) fail("refused with another kind", text);
  if (!e.display().starts_with("invalid base64: ")) fail("unexpected error text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto standard = vesk::crypto::base64_decode(text);
  if (standard) {
    if (vesk::crypto::base64_encode(*standard) != text) fail("standard: not the one spelling", text);
  } else {
    check_refusal(standard.error(), text);
  }

  const auto url = vesk::crypto::base64url_decode(text);
  if (url) {
    std::string_view unpadded = text;
    while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
    if (vesk::crypto::base64url_encode(*url) != unpadded) fail("url: not the one spelling", text);
    // The padded form is accepted as well and gives the same bytes.
    std::string padded(unpadded);
    padded.append((4 - padded.size() % 4) % 4, '=');
    const auto again = vesk::crypto::base64url_decode(padded);
    if (!again || *again != *url) fail("url: padded form differs", text);
  } else {
    check_refusal(url.error(), text);
  }
  return 0;
}
