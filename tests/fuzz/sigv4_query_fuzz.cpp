// Any byte string, split on newlines into name/value pairs: the canonical query
// is sorted, holds no byte outside the unreserved set except "%XX", "=" and "&",
// decodes back to the same pairs, and re-encoding the decoded pairs gives the
// same text. The key path encoder keeps "/" and decodes back to its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/storage/object_store/sigv4.hpp"

namespace {

using vesk::runtime::storage::object_store::canonical_query;
using vesk::runtime::storage::object_store::encode_key_path;
using vesk::runtime::storage::object_store::QueryList;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the encoder writes
}

// Decodes one encoded component; every byte must be unreserved, `also` or "%XX".
std::string decode(std::string_view encoded, std::string_view whole, char also = '\0') {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (is_unreserved(c) || (also != '\0' && c == static_cast<unsigned char>(also))) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c != '%' || i + 2 >= encoded.size()) fail("byte left unencoded", whole);
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) fail("escape is not %XX with upper-case hex", whole);
    const unsigned char byte = static_cast<unsigned char>(hi * 16 + lo);
    if (is_unreserved(byte)) fail("unreserved byte escaped", whole);
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The key path encoder: "/" kept, everything else as the query encoder does.
  const std::string path = encode_key_path(input);
  if (decode(path, path, '/') != input) fail("key path does not decode to its input", path);

  QueryList query;
  const auto fields = split(input, '\n');
  for (std::size_t i = 0; i < fields.size(); i += 2)
    query.emplace_back(std::string(fields[i]), i + 1 < fields.size() ? std::string(fields[i + 1]) : std::string());

  const std::string canonical = canonical_query(query);
  if (query.empty() != canonical.empty()) fail("empty query mismatch", canonical);

  QueryList decoded;
  std::vector<std::pair<std::string_view, std::string_view>> encoded_pairs;
  if (!canonical.empty()) {
    for (std::string_view part : split(canonical, '&')) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) fail("pair without '='", canonical);
      const std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
      if (value.find('=') != std::string_view::npos) fail("unencoded '=' in a value", canonical);
      encoded_pairs.emplace_back(name, value);
      decoded.emplace_back(decode(name, canonical), decode(value, canonical));
    }
  }
  if (decoded.size() != query.size()) fail("pair count changed", canonical);
  if (!std::ranges::is_sorted(encoded_pairs)) fail("pairs not sorted by encoded name then value", canonical);

  // Decoding gives back the same pairs (as a multiset), and re-encoding them is a no-op.
  QueryList sorted_input = query;
  QueryList sorted_decoded = decoded;
  std::ranges::sort(sorted_input);
  std::ranges::sort(sorted_decoded);
  if (sorted_input != sorted_decoded) fail("decoded pairs differ from the input", canonical);
  if (canonical_query(decoded) != canonical) fail("re-encoding the decoded pairs changed the text", canonical);
  return 0;
}
