// The limit on what a text's aliases stand for: where it falls, what counts
// towards it, and that ordinary anchors stay far below it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/record.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

constexpr std::string_view kRefused = "aliases expand the text past the limit of ";

// A root sequence: a scalar of `width` bytes, anchored, then `count` aliases
// of it, one per line. Each alias stands for kAliasNodeCost + width.
std::string named_again(std::size_t width, std::size_t count) {
  std::string text = "- &q " + std::string(width, 'x') + "\n";
  text.reserve(text.size() + 5 * count);
  for (std::size_t i = 0; i < count; ++i) text += "- *q\n";
  return text;
}

std::string limit_error(std::size_t text_size, std::uint32_t line, std::uint32_t column) {
  return std::string(kRefused) + std::to_string(alias_expansion_limit(text_size)) + " bytes at line " +
         std::to_string(line) + " column " + std::to_string(column);
}

TEST(YamlAliases, TheLimitHoldsToTheByte) {
  constexpr std::size_t kWidth = 1000;
  constexpr std::uint64_t kEach = kAliasNodeCost + kWidth;
  const std::size_t base = named_again(kWidth, 0).size();
  // The most aliases whose sum the limit for their own text still allows.
  std::size_t most = 0;
  while ((most + 1) * kEach <= alias_expansion_limit(base + 5 * (most + 1))) ++most;
  ASSERT_GT(most, 4000u);  // several MiB: far above what anchors in a manifest add

  const std::string fits = named_again(kWidth, most);
  auto read = read_single_yaml_document(fits);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->root().size(), most + 1);
  EXPECT_TRUE((*read)->root().element(most).same_node((*read)->root().element(0)));

  // One more alias is refused where it stands (its line: the anchor's line, then one per alias).
  const std::string over = named_again(kWidth, most + 1);
  auto refused = read_single_yaml_document(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), limit_error(over.size(), static_cast<std::uint32_t>(most + 2), 3));
}

struct Expansion {
  std::string_view label;
  std::string text;
  bool refused;
};

void PrintTo(const Expansion& c, std::ostream* os) { *os << c.label; }

std::string repeated(std::string_view piece, std::size_t count, std::string_view separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += separator;
    out += piece;
  }
  return out;
}

// Levels of ten aliases each over a 1 KiB text: level n stands for 10^n KiB.
std::string levels(int depth) {
  std::string text = "l0: &l0 \"" + std::string(1024, 'x') + "\"\n";
  for (int level = 1; level <= depth; ++level)
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
            repeated("*l" + std::to_string(level - 1), 10) + "]\n";
  return text;
}

std::vector<Expansion> expansion_cases() {
  const std::string long_text = std::string(1024, 'q');
  return {
      {"a long text named thousands of times", "t: &t '" + long_text + "'\nl: [" + repeated("*t", 6000) + "]\n", true},
      {"a long text as a key named thousands of times",
       "t: &t '" + long_text + "'\nm: {" + repeated("*t : 1", 6000) + "}\n", true},
      {"a subtree named thousands of times",
       "s: &s {query: '" + long_text + "', env: {A: '1', B: '2'}}\nl: [" + repeated("*s", 6000) + "]\n", true},
      {"levels of aliases counted in full", levels(4), true},
      {"levels of aliases below the limit", levels(3), false},
      // Every alias text takes a few bytes; small nodes never reach the
      // limit, however many aliases name them.
      {"an empty value named a hundred thousand times", "e: &e\nl: [" + repeated("*e", 100000) + "]\n", false},
      {"a short text named a hundred thousand times", "s: &s abcdefgh\nl: [" + repeated("*s", 100000) + "]\n",
       false},
      {"anchors a manifest shares within one document",
       "defaults: &checks\n"
       "  - {name: has_rows, type: SQL, query: 'SELECT count(*) > 0 FROM t', interval: 10m}\n"
       "  - {name: fresh, type: Freshness, column: loaded_at, maxAge: 1h}\n"
       "env: &env {DBT_TARGET: prod, DBT_PROFILES_DIR: /etc/dbt}\n"
       "a: {conditions: *checks, env: *env}\n"
       "b: {conditions: *checks, env: *env}\n"
       "c: {conditions: *checks, env: *env}\n",
       false},
  };
}

class AliasExpansion : public ::testing::TestWithParam<Expansion> {};

TEST_P(AliasExpansion, IsRefusedOnlyPastTheLimit) {
  const Expansion& c = GetParam();
  auto read = read_single_yaml_document(c.text);
  if (!c.refused) {
    ASSERT_TRUE(read.has_value()) << read.error().display();
    return;
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message.starts_with(kRefused)) << read.error().display();
  EXPECT_EQ(read.error().message,
            std::string(kRefused) + std::to_string(alias_expansion_limit(c.text.size())) + " bytes");
  EXPECT_TRUE(read.error().position.known());
}

INSTANTIATE_TEST_SUITE_P(Table, AliasExpansion, ::testing::ValuesIn(expansion_cases()));

TEST(YamlAliases, NestedAliasesCountInFull) {
  // What each level stands for: its node and ten of the level below.
  std::vector<std::uint64_t> weight{kAliasNodeCost + 1024};
  for (int level = 1; level <= 4; ++level) weight.push_back(kAliasNodeCost + 10 * weight.back());
  const std::string text = levels(4);
  const std::uint64_t limit = alias_expansion_limit(text.size());
  // Levels 1 to 3 stay within the limit; level 4's aliases of level 3 each
  // add all of it, and the one that goes past the limit is refused.
  const std::uint64_t spent = 10 * (weight[0] + weight[1] + weight[2]);
  ASSERT_LT(spent + weight[3], limit);
  ASSERT_GT(spent + 10 * weight[3], limit);
  const std::uint64_t fitting = (limit - spent) / weight[3];
  auto read = read_single_yaml_document(text);
  ASSERT_FALSE(read.has_value());
  // "l4: &l4 [" then "*l3, " per alias.
  EXPECT_EQ(read.error().display(), limit_error(text.size(), 5, static_cast<std::uint32_t>(10 + 5 * fitting)));
}

TEST(YamlAliases, OneLimitCoversEveryDocumentOfAStream) {
  // One document spends about 60% of the stream's limit.
  constexpr std::size_t kWidth = 1000;
  const std::size_t share = 3000;
  const std::string doc = named_again(kWidth, share);
  const std::string stream_text = doc + "---\n" + doc;
  ASSERT_GT(2 * share * (kAliasNodeCost + kWidth), alias_expansion_limit(stream_text.size()));
  ASSERT_LT(share * (kAliasNodeCost + kWidth), alias_expansion_limit(doc.size()));

  YamlStream alone(doc);
  auto single = alone.next_document();
  ASSERT_TRUE(single.has_value()) << single.error().display();

  YamlStream stream(stream_text);
  auto first = stream.next_document();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->has_value());
  auto second = stream.next_document();
  ASSERT_FALSE(second.has_value());
  // The second document's anchor stands on the line after "---"; its
  // aliases follow, and the one past what the first left over is refused.
  const std::uint64_t each = kAliasNodeCost + kWidth;
  const std::uint64_t left = alias_expansion_limit(stream_text.size()) - share * each;
  const auto line = static_cast<std::uint32_t>(share + 3 + left / each + 1);
  EXPECT_EQ(second.error().display(), limit_error(stream_text.size(), line, 3));
}

}  // namespace
}  // namespace vesk
