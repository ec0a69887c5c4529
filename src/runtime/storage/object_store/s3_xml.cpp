#include "runtime/storage/object_store/s3_xml.hpp"

#include <cctype>
#include <exception>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "support/out_of_memory.hpp"

namespace vesk::runtime::storage::object_store {
namespace {

// Whether no element of `xml` nests deeper than `limit`, counting every "<"
// that opens an element ("<name", not "</", "<?", "<!") and closing it at
// "</" or at a "/>" that ends its tag. A conservative count: text that fools
// it (a ">" inside an attribute's quotes) is no listing of ours either.
bool depth_within(std::string_view xml, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    if (at + 1 >= xml.size()) break;
    const char next = xml[at + 1];
    if (next == '/') {
      if (depth > 0) --depth;
      continue;
    }
    if (next == '?' || next == '!') continue;
    const auto end = xml.find('>', at + 1);
    if (end != std::string_view::npos && xml[end - 1] == '/') continue;  // <empty/>
    if (++depth > limit) return false;
  }
  return true;
}

}  // namespace

TextResult<S3ListPage> parse_s3_list_page(std::string_view xml) {
  namespace pt = boost::property_tree;
  if (!depth_within(xml, kMaxXmlDepth)) return std::unexpected(TextError{"the listing is no XML"});
  pt::ptree tree;
  try {
    std::istringstream in{std::string(xml)};
    pt::read_xml(in, tree);
  } catch (const std::exception&) {
    pass_out_of_memory();
    return std::unexpected(TextError{"the listing is no XML"});
  }
  const auto result = tree.get_child_optional("ListBucketResult");
  if (!result) return std::unexpected(TextError{"the listing has no ListBucketResult"});
  S3ListPage page;
  for (const auto& [name, child] : *result)
    if (name == "Contents")
      if (auto key = child.get_optional<std::string>("Key")) page.keys.push_back(std::move(*key));
  if (result->get<std::string>("IsTruncated", "false") != "true") return page;
  auto next = result->get_optional<std::string>("NextContinuationToken");
  if (!next || next->empty()) return std::unexpected(TextError{"a truncated listing without a continuation token"});
  page.continuation_token = std::move(*next);
  return page;
}

std::string s3_error_code(std::string_view body) {
  const auto start = body.find("<Code>");
  if (start == std::string_view::npos) return {};
  const auto from = start + 6;
  const auto end = body.find("</Code>", from);
  if (end == std::string_view::npos || end - from > 64) return {};
  std::string code(body.substr(from, end - from));
  for (char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  return code;
}

}  // namespace vesk::runtime::storage::object_store
