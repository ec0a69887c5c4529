// Any bytes as a warehouse's reply (Snowflake, BigQuery): the readers never
// crash; a body is refused with a message or read, and what a reader returns
// keeps to its shape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/snowflake.hpp"

namespace snowflake_half {

namespace conn = vesk::runtime::kind::connection;

// Parse failures must carry the parse-failure prefix in their message; a parsed reply must pass
// the code check or fail with a message naming a Snowflake error, and then its first cell, if any,
// is dumped.
void fuzz_snowflake_reply(std::string_view body) {
  const auto reply = conn::read_statement_response(body);
  if (!reply) {
    if (reply.error().display().find("failed to parse Snowflake response: ") == std::string::npos) std::abort();
    return;
  }
  const auto executed = conn::check_statement_code(*reply);
  if (!executed && executed.error().display().find("Snowflake error ") == std::string::npos) std::abort();
  const auto cell = conn::first_cell(*reply);
  // Compact dump with the replace handler, so invalid UTF-8 in a cell string is swapped for U+FFFD
  // instead of throwing.
  if (cell) (void)cell->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace snowflake_half

namespace bigquery_half {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The depth of a value's lists and objects, counted no further than `limit` + 1.
std::size_t depth_of(const nlohmann::json& value, std::size_t limit) {
  // Counting stops at `limit` and returns 1 there, so deep input is not walked to its full depth;
  // for limit 2, [[[[1]]]] gives 1, then 2, then 3, which is limit + 1.
  if (!value.is_structured()) return 0;
  if (limit == 0) return 1;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item, limit - 1));
  return deepest + 1;
}

// Success passes unchecked; a failure must carry a non-empty message.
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
  // A read reply deeper than the limit means the reader's nesting cap let it through.
  if (depth_of(*reply, conn::kMaxBigQueryReplyDepth) > conn::kMaxBigQueryReplyDepth)
    fail("a reply nested past the reader's limit was read");
  // Each extractor runs on the same reply whatever the others return; only rows get a shape check,
  // and each row must be an object.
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

}  // namespace bigquery_half

// Both halves read the same bytes and abort on a broken rule; otherwise the function returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  snowflake_half::fuzz_snowflake_reply(input);
  bigquery_half::fuzz_bigquery_reply(input);
  return 0;
}
