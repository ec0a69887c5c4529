// The S3 XML readers: listing pages and error codes, over a table of replies.
#include "runtime/storage/object_store/s3_xml.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::runtime::storage::object_store {
namespace {

struct PageCase {
  std::string_view name;
  std::string xml;
  std::optional<S3ListPage> page;  // nullopt: refused with `error`
  std::string_view error{};
};

class S3ListPageRead : public ::testing::TestWithParam<PageCase> {};

TEST_P(S3ListPageRead, ReadsOrRefuses) {
  const PageCase& c = GetParam();
  const auto page = parse_s3_list_page(c.xml);
  if (c.page) {
    ASSERT_TRUE(page.has_value()) << page.error().text;
    EXPECT_EQ(page->keys, c.page->keys);
    EXPECT_EQ(page->continuation_token, c.page->continuation_token);
  } else {
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().text, c.error);
  }
}

std::string nested(int depth) {
  std::string xml = "<ListBucketResult>";
  for (int i = 0; i < depth; ++i) xml += "<a>";
  for (int i = 0; i < depth; ++i) xml += "</a>";
  return xml + "</ListBucketResult>";
}

INSTANTIATE_TEST_SUITE_P(
    Table, S3ListPageRead,
    ::testing::Values(
        PageCase{"truncated",
                 R"(<?xml version="1.0"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                 "<IsTruncated>true</IsTruncated><Contents><Key>r/a b.json</Key><Size>4</Size></Contents>"
                 "<CommonPrefixes><Prefix>r/deeper/</Prefix></CommonPrefixes>"
                 "<Contents><Key>r/&lt;&amp;&#233;.json</Key></Contents>"
                 "<NextContinuationToken>tok/+=</NextContinuationToken></ListBucketResult>",
                 S3ListPage{{"r/a b.json", "r/<&\xc3\xa9.json"}, "tok/+="}},
        PageCase{"last", "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key></Contents>"
                         "<NextContinuationToken>ignored</NextContinuationToken></ListBucketResult>",
                 S3ListPage{{"k"}, std::nullopt}},
        PageCase{"empty", "<ListBucketResult/>", S3ListPage{}},
        PageCase{"contents_without_key", "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
                 S3ListPage{}},
        PageCase{"truncated_without_token", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
                 std::nullopt, "a truncated listing without a continuation token"},
        PageCase{"truncated_empty_token",
                 "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken/></ListBucketResult>",
                 std::nullopt, "a truncated listing without a continuation token"},
        PageCase{"error_reply", "<Error><Code>AccessDenied</Code></Error>", std::nullopt,
                 "the listing has no ListBucketResult"},
        PageCase{"not_xml", "<ListBucketResult><Contents>", std::nullopt, "the listing is no XML"},
        PageCase{"nested_at_the_limit", nested(static_cast<int>(kMaxXmlDepth) - 1), S3ListPage{}},
        // The parser recurses per level: a reply nested a million deep would end the process.
        PageCase{"nested_past_the_limit", nested(static_cast<int>(kMaxXmlDepth)), std::nullopt,
                 "the listing is no XML"},
        PageCase{"nested_a_million_deep", nested(1'000'000), std::nullopt, "the listing is no XML"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(S3ErrorCode, TheFirstCodeWhenItIsOne) {
  EXPECT_EQ(s3_error_code("<Error><Code>NoSuchKey</Code><Message>x</Message></Error>"), "NoSuchKey");
  EXPECT_EQ(s3_error_code("<Error><Code>SlowDown</Code><Code>Other</Code></Error>"), "SlowDown");
  EXPECT_EQ(s3_error_code("<Error><Code>Not A Code</Code></Error>"), "");
  EXPECT_EQ(s3_error_code("<Error><Code>" + std::string(65, 'A') + "</Code></Error>"), "");
  EXPECT_EQ(s3_error_code("<Error><Code>" + std::string(64, 'A') + "</Code></Error>"), std::string(64, 'A'));
  EXPECT_EQ(s3_error_code("<Error><Code>Unclosed"), "");
  EXPECT_EQ(s3_error_code(""), "");
}

}  // namespace
}  // namespace vesk::runtime::storage::object_store
