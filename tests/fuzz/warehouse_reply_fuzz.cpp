// Warehouse reply readers, for any byte string: a reply body is either refused
// with a message or read by every reader without a crash, and what a reader
// returns keeps to its shape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/kind/connection/bigquery.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

template <class R>
void judged(const R& result) {
  if (!result.has_value() && result.error().display().empty()) fail("an error without a text");
}

}  // namespace

void fuzz_bigquery_reply(std::string_view bytes) {
  namespace conn = vesk::runtime::kind::connection;
  auto reply = conn::parse_reply(bytes);
  judged(reply);
  if (!reply) return;
  judged(conn::extract_scalar_from_query_response(*reply));
  auto rows = conn::extract_rows_from_query_response(*reply);
  judged(rows);
  if (rows)
    for (const auto& row : *rows)
      if (!row.is_object()) fail("a row that is not an object");
  judged(conn::check_dml_response(*reply));
  judged(conn::check_load_response(*reply));
  judged(conn::unfinished_query_job(*reply));
  judged(conn::unfinished_load_job(*reply));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_bigquery_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
