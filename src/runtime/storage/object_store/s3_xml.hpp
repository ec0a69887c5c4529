// The XML that S3 answers with: one page of a ListObjectsV2 listing, and the
// code of an error reply. Both read untrusted bytes and never throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vesk::runtime::storage::object_store {

struct S3ListPage {
  std::vector<std::string> keys;  // <Contents><Key>, in the reply's order
  // <NextContinuationToken>, present (and not empty) exactly when the page
  // says it is truncated.
  std::optional<std::string> continuation_token;

  friend bool operator==(const S3ListPage&, const S3ListPage&) = default;
};

// Elements nest at most this deep in a reply that is read (a listing nests
// three deep): deeper text is refused before parsing, since the XML parser
// recurses once per level.
inline constexpr std::size_t kMaxXmlDepth = 32;

// One listing page, or why it is none: "the listing is no XML", "the listing
// has no ListBucketResult", "a truncated listing without a continuation token".
TextResult<S3ListPage> parse_s3_list_page(std::string_view xml);

// S3's own error code from an error reply's body ("<Error><Code>NoSuchKey</Code>...");
// empty when there is none, or when it is longer than 64 bytes or not alphanumeric.
std::string s3_error_code(std::string_view body);

}  // namespace vesk::runtime::storage::object_store
