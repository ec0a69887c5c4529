// Any byte string as S3 XML: neither reader crashes or throws. A listing page
// that reads is written out again as plain XML (every key and the token
// escaped) and must read back to the same page: keys, their order and the
// continuation token. An error code is empty or the alphanumeric text of the
// first <Code> element, at most 64 bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/storage/object_store/s3_xml.hpp"

namespace {

namespace os = vesk::runtime::storage::object_store;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// XML character data for any bytes: markup characters and control bytes as
// character references, everything else as it is.
std::string escape(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c < 0x20) out += "&#" + std::to_string(c) + ";";
        else out.push_back(ch);
    }
  }
  return out;
}

std::string write_page(const os::S3ListPage& page) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
  for (const std::string& key : page.keys) xml += "<Contents><Key>" + escape(key) + "</Key></Contents>";
  xml += page.continuation_token ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" +
                                       escape(*page.continuation_token) + "</NextContinuationToken>"
                                 : std::string("<IsTruncated>false</IsTruncated>");
  return xml + "</ListBucketResult>";
}

void check_list(std::string_view text) {
  const auto page = os::parse_s3_list_page(text);
  const auto second = os::parse_s3_list_page(text);
  if (page.has_value() != second.has_value() || (page ? *page != *second : page.error().text != second.error().text))
    fail("two readings differ", text);
  if (!page) {
    if (page.error().text.empty()) fail("a refusal without a reason", text);
    return;
  }
  if (page->continuation_token && page->continuation_token->empty()) fail("an empty continuation token", text);
  const std::string written = write_page(*page);
  const auto again = os::parse_s3_list_page(written);
  if (!again) fail("the page written out does not read back", written);
  if (*again != *page) fail("the page written out reads back otherwise", written);
}

void check_error_code(std::string_view text) {
  const std::string code = os::s3_error_code(text);
  if (code.empty()) return;
  if (code.size() > 64) fail("an error code past 64 bytes", text);
  for (const char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c))) fail("an error code with a byte not alphanumeric", text);
  const auto first = text.find("<Code>");
  if (first == std::string_view::npos || text.substr(first + 6, code.size() + 7) != code + "</Code>")
    fail("an error code that is not the first <Code> element's text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_list(text);
  check_error_code(text);
  return 0;
}
