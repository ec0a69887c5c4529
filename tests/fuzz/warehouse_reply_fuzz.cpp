// Any bytes as a warehouse's reply: the readers never crash, and what they
// accept is handled by every operation that reads a reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/kind/connection/snowflake.hpp"

namespace conn = vesk::runtime::kind::connection;

void fuzz_snowflake_reply(std::string_view body) {
  const auto reply = conn::read_statement_response(body);
  if (!reply) {
    if (reply.error().display().find("failed to parse Snowflake response: ") == std::string::npos) std::abort();
    return;
  }
  const auto executed = conn::check_statement_code(*reply);
  if (!executed && executed.error().display().find("Snowflake error ") == std::string::npos) std::abort();
  const auto cell = conn::first_cell(*reply);
  if (cell) (void)cell->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_snowflake_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
