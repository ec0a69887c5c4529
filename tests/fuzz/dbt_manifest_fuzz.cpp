// Any byte string, read as a dbt manifest twice: through the pruning reader
// that builds only the keys the records use, and through the whole JSON tree.
// Pruning must change nothing a caller sees: the same manifest, or the same
// error text at the same position.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/kind/origin/dbt/manifest.hpp"
#include "support/json_tree.hpp"
#include "support/record.hpp"

namespace {

using vesk::runtime::kind::origin::dbt::DbtManifest;

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s:\n  pruned: %s\n  whole:  %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

vesk::ReadResult<DbtManifest> read_whole(std::string_view text) {
  VESK_TRY(auto doc, vesk::read_json_tree(text));
  return vesk::read_record<DbtManifest>(doc.root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pruned = vesk::runtime::kind::origin::dbt::parse_manifest(text);
  const auto whole = read_whole(text);
  if (pruned.has_value() != whole.has_value())
    fail("one reading failed", pruned ? "ok" : pruned.error().display(), whole ? "ok" : whole.error().display());
  if (!pruned) {
    if (pruned.error().display() != whole.error().display())
      fail("different errors", pruned.error().display(), whole.error().display());
  } else if (!(*pruned == *whole)) {
    fail("different manifests", "", "");
  }
  return 0;
}
