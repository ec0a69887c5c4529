/*
 * Checks a reader for one narrow YAML form against yaml-cpp, which is reached through YamlStream.
 * The form has quoted keys and texts in block layout, as the writer emits it. Every text in a
 * fixed list of that form must be accepted, and yaml-cpp must give it the same tree, meaning
 * tree_difference of the two roots is empty. Texts in any other form must get no value from
 * read_block_yaml, while read_single_yaml_document still reads them. A fixed-seed fuzz loop edits
 * two seed texts at random and repeats the agreement check on every edited text the block reader
 * still accepts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/tree_difference.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

// yaml-cpp's tree of a text of exactly one document.
std::optional<Document> through_yaml_cpp(const std::string& text) {
  YamlStream stream(text);
  auto first = stream.next_document();
  // next_document gives an error, an empty optional once no document is left, or a document, so
  // anything but a document first yields nullopt.
  if (!first || !*first) return std::nullopt;
  auto second = stream.next_document();
  // The second read must succeed and find nothing, so a text with a second document or a fault
  // after the first also yields nullopt.
  if (!second || *second) return std::nullopt;
  return **first;
}

// A compiled asset as the writer emits it.
const std::string kCompiled =
    "\"apiVersion\": \"vesk.dev/v1alpha1\"\n"
    "\"kind\": \"Asset\"\n"
    "\"metadata\":\n"
    "  \"name\": \"a00000\"\n"
    "  \"labels\":\n"
    "    \"team\": \"\xc3\xa9quipe \xe2\x9c\x93\"\n"
    "\"spec\":\n"
    "  \"upstreams\":\n"
    "    - \"up\"\n"
    "  \"onDrift\":\n"
    "    - \"conditions\":\n"
    "        - \"type\": \"Command\"\n"
    "          \"name\": \"ok\"\n"
    "          \"run\":\n"
    "            - \"sh\"\n"
    "            - \"-c\"\n"
    "            - \"echo \\\"$X\\\" | tr a b\\n\\ttab\"\n"
    "          \"interval\": \"3600s\"\n"
    "          \"env\": {}\n"
    "          \"evaluateCacheTtl\": null\n"
    "      \"conditionsRef\": \"ok\"\n"
    "      \"sync\":\n"
    "        \"pre\": null\n"
    "        \"run\":\n"
    "          \"type\": \"Command\"\n"
    "          \"args\":\n"
    "            - \"true\"\n"
    "          \"env\": {}\n"
    "        \"post\": null\n"
    "      \"syncRefName\": \"noop\"\n"
    "  \"autoSync\": false\n"
    "  \"dbtCloudJobIds\": []\n"
    "  \"modelName\": \"a00000\"";

// One named input; what labels the case through SCOPED_TRACE so a failure shows which text it came
// from.
struct Accepted {
  const char* what;
  std::string text;
};

TEST(BlockYaml, ReadsTheWritersFormAsYamlCppDoes) {
  const std::vector<Accepted> cases = {
      {"a compiled asset", kCompiled},
      {"with a final line break and blank lines", "\"a\": \"x\"\n\n\"b\":\n\n  - 1\n   \n  - 2\n\n"},
      {"escapes",
       "\"k\\\"\\\\\": \"\\\" \\\\ \\/ \\n \\t \\r \\b \\f \\0 \\a \\v \\e \\  \\x41 \\xe9 \\u00e9 \\u2028 "
       "\\U0001F600 \\L \\P end\""},
      {"texts after other texts on a line", "\"\xc3\xa9t\xc3\xa9\": \"\xc3\xbc\"\n\"\xe2\x9c\x93\":   \"x\"  \n"},
      {"plain words", "- null\n- Null\n- NULL\n- true\n- false\n- 12\n- -5\n- 1.5e+3\n- .inf\n- +1\n- a_b\n- 0x1F\n"},
      {"nested sequences", "- - \"a\"\n  - - \"b\"\n- \"c\"\n-\n  - \"d\"\n"},
      {"mappings in sequences", "- \"a\": 1\n  \"b\":\n    - \"c\": {}\n-   \"d\": []\n-\n  \"e\": \"f\"\n"},
      {"wider indentation", "\"a\":\n     \"b\":\n         - 1\n     \"c\": 2\n\"d\": 3"},
      {"empty collections", "\"a\": {}\n\"b\": []\n\"c\":\n  - {}\n  - []\n"},
      {"an empty text", "\"\": \"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto block = read_block_yaml(c.text);
    // Both readers must produce a tree before the comparison, so a case that either side rejects
    // fails here rather than as a difference.
    ASSERT_TRUE(block.has_value()) << c.text;
    const auto expected = through_yaml_cpp(c.text);
    ASSERT_TRUE(expected.has_value()) << c.text;
    EXPECT_EQ(tree_difference(block->root(), expected->root()), "") << c.text;
  }
}

TEST(BlockYaml, LeavesEveryOtherFormToYamlCpp) {
  const std::vector<Accepted> cases = {
      {"a plain key", "a: 1\n"},
      {"a comment", "\"a\": 1 # note\n"},
      {"a comment line", "# note\n\"a\": 1\n"},
      {"single quotes", "\"a\": 'x'\n"},
      {"an anchor and an alias", "\"a\": &x \"v\"\n\"b\": *x\n"},
      {"a tag", "\"a\": !!str 5\n"},
      {"a block scalar", "\"a\": |\n  text\n"},
      {"an empty value", "\"a\":\n\"b\": 1\n"},
      {"an empty value at the end", "\"a\":"},
      {"an empty entry", "-\n- 1\n"},
      {"a sequence beside its key", "\"a\":\n- 1\n"},
      {"a tab", "\"a\":\t1\n"},
      {"a carriage return", "\"a\": 1\r\n"},
      {"a byte order mark", "\xEF\xBB\xBF\"a\": 1\n"},
      {"a document marker", "---\n\"a\": 1\n"},
      {"a document end", "\"a\": 1\n...\n"},
      {"two documents", "\"a\": 1\n---\n\"b\": 2\n"},
      {"a flow mapping with entries", "\"a\": {\"b\": 1}\n"},
      {"a flow sequence with entries", "\"a\": [1]\n"},
      {"a text over two lines", "\"a\": \"x\n  y\"\n"},
      {"a word over two lines", "\"a\": x\n  y\n"},
      {"a tilde", "\"a\": ~\n"},
      {"a long key", "\"" + std::string(1500, 'k') + "\": 1\n"},
      {"a long key after the first", "\"a\": 1\n\"" + std::string(1500, 'k') + "\": 1\n"},
      {"the escape \\N", "\"a\": \"\\N\"\n"},
      {"an escaped surrogate", "\"a\": \"\\ud800\"\n"},
      {"a raw control character", "\"a\": \"x\x01y\"\n"},
      {"a scalar root", "\"a\"\n"},
      {"an indented root", "  \"a\": 1\n"},
      {"no text", ""},
      {"ill-formed UTF-8", "\"a\": \"\xC3\"\n"},
      {"a deeper line after a value", "\"a\": 1\n  \"b\": 2\n"},
      {"a key without a space after its colon", "\"a\":1\n"},
      {"a space before a colon", "\"a\" : 1\n"},
      {"a mapping as a value on its key's line", "\"a\": \"b\": 1\n"},
      {"a sequence as a value on its key's line", "\"a\": - 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The block reader must give no value for each of these, leaving the text to the full reader.
    EXPECT_FALSE(read_block_yaml(c.text).has_value()) << c.text;
  }
  // Texts that only yaml-cpp reads are still read.
  const auto doc = read_single_yaml_document("a: 1 # note\nb: &x 'v'\nc: *x\n");
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  // The root mapping holds a, b and c, with the alias c counted as one entry.
  EXPECT_EQ((*doc)->root().size(), 3u);
  // A second quoted text on the same line is a syntax error for the full reader, so the outer
  // result holds an error, not an empty optional.
  const auto bad = read_single_yaml_document("\"a\": \"x\" \"y\"\n");
  ASSERT_FALSE(bad.has_value());
}

// Random edits of texts in the writer's form: whatever the block reader
// accepts, yaml-cpp reads as exactly one document with the same tree.
TEST(BlockYaml, AgreesWithYamlCppOnEditedTexts) {
  const std::vector<std::string> seeds = {
      kCompiled,
      "- - \"a\"\n  - \"b\": {}\n    \"c\": [] \n-\n  - \"\\u00e9\\x41\\\"\"\n- null\n- -1\n",
  };
  // Fragments that hit the form's delimiters and limits: quotes, colons, dashes, escapes, flow
  // brackets, a comment sign, a tab, non-ASCII bytes and indented line starts.
  const std::string pieces[] = {" ",  "\n", "\"", ":",  "-",  "- ", ": ", "\\", "\\n", "\\x4",
                                "a",  "{",  "}",  "[",  "]",  "#",  "\t", "\xc3\xa9", "  ", "null",
                                "\"k\": ", "- \"v\"\n", "\n  ", "\n    - "};
  // A fixed seed replays the same 20000 edits on each run, so a failing text recurs.
  std::mt19937 random(20261214);
  std::size_t accepted = 0;
  constexpr int kRounds = 20000;
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds edit the compiled asset and odd rounds edit the second seed.
    std::string text = seeds[round % seeds.size()];
    // Each round applies 1 to 3 edits.
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // at ranges over 0..size, so inserting at the very end is possible, and erase or replace
      // from there touches nothing beyond the end.
      const std::size_t at = random() % (text.size() + 1);
      // A len of 0 makes an erase do nothing and a replace act as a pure insertion.
      const std::size_t len = random() % 3;
      switch (random() % 3) {
        case 0: text.insert(at, pieces[random() % std::size(pieces)]); break;
        case 1: text.erase(at, len); break;
        default: text.replace(at, len, pieces[random() % std::size(pieces)]); break;
      }
    }
    const auto block = read_block_yaml(text);
    // Rejection needs no check, since yaml-cpp may read texts the block reader leaves to it; only
    // acceptance must agree.
    if (!block) continue;
    // Counted for the closing check that more than kRounds / 10, here 2000 of 20000, edited texts
    // stayed in the form.
    ++accepted;
    const auto expected = through_yaml_cpp(text);
    // ASSERT stops at the first disagreement, so the log holds the one offending text.
    ASSERT_TRUE(expected.has_value()) << "yaml-cpp does not read what the block reader took:\n" << text;
    ASSERT_EQ(tree_difference(block->root(), expected->root()), "") << text;
  }
  // The edits must leave enough texts in the form for the comparison to mean something.
  EXPECT_GT(accepted, kRounds / 10);
}

}  // namespace
}  // namespace vesk
