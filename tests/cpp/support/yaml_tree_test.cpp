/*
 * Tests the YAML tree layer. read_single_yaml_document and YamlStream produce Document objects
 * whose NodeRef views keep scalar style, tag, 1-based position and repeated keys, and whose
 * aliases share the anchored node instead of copying it. read_record turns a tree into typed
 * records and fails with a message once alias repetition would exceed its budget. Streams yield
 * documents one at a time, tell no document apart from an empty one, and report faults with a
 * position, after which they stay failed. Helpers build alias-heavy texts or replay a caller's
 * read-then-check loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_samples.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

// Reads a text that must hold exactly one document; on any failure it records a test failure and
// returns a default Document, so the caller's later assertions fail instead of crashing.
Document one_document(std::string text) {
  auto doc = read_single_yaml_document(std::move(text));
  // gtest evaluates the streamed message only when the expectation fails, so error() is reached
  // only when doc holds an error.
  EXPECT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_TRUE(doc.has_value() && doc->has_value());
  // The outer optional means no error and the inner one means a document was found; both must hold
  // before the document is copied out.
  return doc.has_value() && doc->has_value() ? **doc : Document();
}

TEST(YamlTree, KeepsStylesTagsPositionsAndEveryEntry) {
  const Document doc = one_document(
      "name: plain\n"
      "quoted: \"2024\"\n"
      "tagged: !!str 5\n"
      "name: again\n"
      "list:\n"
      "  - 1\n"
      "  - 'x'\n"
      "empty:\n");
  const NodeRef root = doc.root();
  ASSERT_TRUE(root.is_mapping());
  // The entries are name, quoted, tagged, the second name, list and empty; the duplicate is not
  // merged.
  ASSERT_EQ(root.size(), 6u);  // the repeated key is kept
  EXPECT_EQ(root.position(), (Position{1, 1}));

  EXPECT_EQ(root.key(0).text(), "name");
  EXPECT_EQ(root.value(0).style(), ScalarStyle::Plain);
  // "name: " takes six characters, so the value starts at column 7, which shows that lines and
  // columns count from 1.
  EXPECT_EQ(root.value(0).position(), (Position{1, 7}));

  EXPECT_EQ(root.value(1).text(), "2024");
  EXPECT_EQ(root.value(1).style(), ScalarStyle::Quoted);
  // Quoting alone sets the style but adds no tag.
  EXPECT_TRUE(root.value(1).tag().empty());

  // The !!str shorthand is stored expanded to its full tag.
  EXPECT_EQ(root.value(2).tag(), "tag:yaml.org,2002:str");
  EXPECT_EQ(root.key(3).text(), "name");
  EXPECT_EQ(root.value(3).text(), "again");
  EXPECT_EQ(root.key(3).position(), (Position{4, 1}));

  const NodeRef list = root.value(4);
  ASSERT_TRUE(list.is_sequence());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.element(0).text(), "1");
  EXPECT_EQ(list.element(1).style(), ScalarStyle::Quoted);
  EXPECT_EQ(list.element(1).position(), (Position{7, 5}));

  // A key with nothing after it reads as a null with empty text.
  EXPECT_TRUE(root.value(5).is_null());
  EXPECT_EQ(root.value(5).text(), "");
}

struct NullCase {
  std::string_view yaml;  // a mapping or sequence whose first value is a plain null
  std::string_view spelling;
  // Expected line and column of that null value.
  Position position;
};

class PlainNull : public ::testing::TestWithParam<NullCase> {};

// Direct reading takes a null as written, so the tree keeps its spelling; an
// empty value followed by a key that happens to be a null word stays empty.
// An empty value stands right after its ":" or "-".
TEST_P(PlainNull, KeepsItsSpellingAndPlace) {
  const Document doc = one_document(std::string(GetParam().yaml));
  const NodeRef root = doc.root();
  // The value under test is the first value of a mapping or the first element of a sequence.
  const NodeRef value = root.is_mapping() ? root.value(0) : root.element(0);
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(value.text(), GetParam().spelling);
  EXPECT_EQ(value.position(), GetParam().position);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlainNull,
    ::testing::Values(NullCase{"a: ~\n", "~", {1, 4}}, NullCase{"a: null\n", "null", {1, 4}},
                      NullCase{"a: NULL # note\n", "NULL", {1, 4}}, NullCase{"a: Null", "Null", {1, 4}},
                      NullCase{"a:\nb: 1\n", "", {1, 3}}, NullCase{"a:\nnull: 1\n", "", {1, 3}},
                      NullCase{"a:\n~ : 1\n", "", {1, 3}}, NullCase{"{a: , b: 1}", "", {1, 4}},
                      NullCase{"{a: null}", "null", {1, 5}}, NullCase{"a:\nnullable: 1\n", "", {1, 3}},
                      NullCase{"\xEF\xBB\xBF" "a: ~\n", "~", {1, 4}}, NullCase{"\xEF\xBB\xBF" "a:\n", "", {1, 3}},
                      NullCase{"a:", "", {1, 3}}, NullCase{"a:\n\n  \n\nb: 1\n", "", {1, 3}},
                      NullCase{"a: # a comment\nb: 1\n", "", {2, 1}}, NullCase{"-\n- x\n", "", {1, 2}},
                      NullCase{"- ~\n", "~", {1, 3}}));

TEST(YamlTree, EscapesBecomeUtf8) {
  const Document doc = one_document("a: \"\\N\\_\\L\\P\\xff\\u00e9\\U0001F389\\0\"\n");
  // The length 19 is given explicitly so the trailing byte from the \0 escape is part of the
  // comparison; a view built from the literal alone would stop before it.
  EXPECT_EQ(doc.root().value(0).text(),
            std::string_view("\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\xC3\xBF\xC3\xA9\xF0\x9F\x8E\x89\0", 19));
}

TEST(YamlTree, AnAliasIsTheAnchoredNodeItself) {
  const Document doc = one_document("base: &env {A: '1'}\nfirst: *env\nsecond: *env\n");
  const NodeRef root = doc.root();
  // same_node compares node identity, so both aliases are the anchored node itself, not copies of
  // it.
  EXPECT_TRUE(root.value(1).same_node(root.value(0)));
  EXPECT_TRUE(root.value(2).same_node(root.value(0)));
  EXPECT_EQ(root.value(2).value(0).text(), "1");
}

// Levels of ten aliases each: level n stands for 10^n leaves. The tree
// holds each level once.
std::string alias_bomb(int depth, int fan_out) {
  // l0 is a mapping with an empty items list, and each later level's items holds fan_out aliases
  // of the level below. For example, alias_bomb(2, 2) adds "l1: &l1 {items: [*l0, *l0]}" and "l2:
  // &l2 {items: [*l1, *l1]}".
  std::string text = "l0: &l0 {items: []}\n";
  for (int level = 1; level <= depth; ++level) {
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {items: [";
    // The first alias has no leading comma.
    for (int i = 0; i < fan_out; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]}\n";
  }
  return text;
}

// A recursive record matching each level's {items: [...]} mapping, so that reading it expands
// every alias.
struct Nest {
  std::vector<Nest> items;
};

}  // namespace

template <>
constexpr auto record_fields<Nest>() {
  return fields("struct Nest", with_default("items", &Nest::items));
}

namespace {

TEST(YamlTree, AnAliasBombCostsOneNodePerAlias) {
  // 10^5 leaves: as far as the aliases of a text this small may go.
  const Document doc = one_document(alias_bomb(5, 10));
  // Six levels of fewer than 16 nodes each: the tree grows with the number of aliases, not with
  // the 10^5 leaves they stand for.
  EXPECT_LT(doc.node_count(), 6u * 16u);
  const NodeRef top = doc.root().value(5);
  EXPECT_EQ(top.value(0).size(), 10u);
  EXPECT_TRUE(top.value(0).element(0).same_node(doc.root().value(4)));

  // Reading into records does expand the aliases: l5.items[9] is l4, and four steps of items[9]
  // reach l1, whose ten items are each l0 with an empty list.
  auto read = read_record<std::map<std::string, Nest>>(doc.root());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->at("l5").items.size(), 10u);
  EXPECT_EQ(read->at("l5").items[9].items[9].items[9].items[9].items.size(), 10u);
  EXPECT_TRUE(read->at("l5").items[9].items[9].items[9].items[9].items[9].items.empty());
}

// Twenty levels (10^20 leaves) built straight into a tree, where no text
// limits the aliases: a reading that would expand it stops at its budget.
TEST(YamlTree, AReadingStopsAtItsBudget) {
  TreeBuilder builder;
  // The root mapping; each level adds a key scalar and a mapping value to it.
  builder.begin(NodeKind::Mapping, {}, Position{});
  std::uint32_t previous = 0;
  for (int level = 0; level <= 20; ++level) {
    builder.scalar(ScalarStyle::Plain, "l" + std::to_string(level), {}, Position{});
    // begin returns the new node's id, which repeat takes to place that node again.
    const std::uint32_t id = builder.begin(NodeKind::Mapping, {}, Position{});
    builder.scalar(ScalarStyle::Plain, "items", {}, Position{});
    builder.begin(NodeKind::Sequence, {}, Position{});
    // Level 0 gets an empty items list, and every other level repeats the previous level's mapping
    // ten times.
    for (int i = 0; level > 0 && i < 10; ++i) builder.repeat(previous);
    builder.end();
    // The first end closes the items sequence and the second closes the level's mapping.
    builder.end();
    previous = id;
  }
  const Document doc = builder.finish();
  // Twenty-one levels of fewer than 16 nodes each, although a full expansion would reach 10^20
  // leaves.
  EXPECT_LT(doc.node_count(), 21u * 16u);

  auto expanded = read_record<std::map<std::string, Nest>>(doc.root());
  ASSERT_FALSE(expanded.has_value());
  EXPECT_EQ(expanded.error().message, "the document repeats its aliases too often to be read");
  // A moderate use of aliases reads in full.
  const Document small = one_document(alias_bomb(3, 10));
  auto read = read_record<std::map<std::string, Nest>>(small.root());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->at("l3").items.size(), 10u);
  EXPECT_EQ(read->at("l3").items[9].items.size(), 10u);
}

struct StreamFault {
  std::string_view yaml;
  std::string_view error;
};

class YamlFaults : public ::testing::TestWithParam<StreamFault> {};

// The same error must come back from a second next_document call, because a failed stream does not
// move on.
TEST_P(YamlFaults, BecomeAnErrorWithAPosition) {
  YamlStream stream{std::string(GetParam().yaml)};
  auto doc = stream.next_document();
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().display(), GetParam().error);
  // The stream stays failed.
  auto again = stream.next_document();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), GetParam().error);
}

// Positions in the messages count from 1. In "a: &a [1, *a]" the alias * stands at column 11, and
// in "a: 'x\xFFy'" column 6 is the byte after x, the byte that breaks the text.
INSTANTIATE_TEST_SUITE_P(
    Table, YamlFaults,
    ::testing::Values(StreamFault{"a: b: c\n", "illegal map value at line 1 column 5"},
                      StreamFault{"a: [1, 2\n", "end of sequence flow not found at line 2 column 1"},
                      StreamFault{"a:\n  - 1\n b: 2\n", "end of map not found at line 3 column 2"},
                      StreamFault{"- &a x\n- *b\n", "the referenced anchor is not defined at line 2 column 3"},
                      StreamFault{"a: &a [1, *a]\n", "alias refers to a node that contains it at line 1 column 11"},
                      StreamFault{"a: &a {b: *a}\n", "alias refers to a node that contains it at line 1 column 11"},
                      StreamFault{"a: \"\\ud800\"\n", "invalid unicode: 55296 at line 1 column 11"},
                      StreamFault{"a: 'x\xFFy'\n", "invalid UTF-8 in the text at line 1 column 6"},
                      StreamFault{"ok: 1\nb: \xC0\xAF\n", "invalid UTF-8 in the text at line 2 column 4"},
                      StreamFault{"\xED\xA0\x80: 1\n", "invalid UTF-8 in the text at line 1 column 1"},
                      StreamFault{"a: \xF4\x90\x80\x80\n", "invalid UTF-8 in the text at line 1 column 4"},
                      StreamFault{"a: \xE2\x82\n", "invalid UTF-8 in the text at line 1 column 4"}));

TEST(YamlTree, TooDeepANestingIsAnError) {
  // Both flow sequences and flow mappings are nested 100000 deep; only the presence of a message
  // is checked, not its wording.
  for (const std::string open : {"[", "{a: "}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += open;
    YamlStream stream(text);
    auto doc = stream.next_document();
    ASSERT_FALSE(doc.has_value()) << open;
    EXPECT_FALSE(doc.error().message.empty());
  }
}

TEST(YamlStream, NoDocumentIsNotAnEmptyDocument) {
  // Empty text, comment-only text and blank lines all read without error but yield no document.
  for (const char* nothing : {"", "# only\n# comments\n", "\n\n"}) {
    YamlStream stream(nothing);
    auto doc = stream.next_document();
    ASSERT_TRUE(doc.has_value()) << nothing;
    EXPECT_FALSE(doc->has_value()) << nothing;
  }
  // An explicit marker makes a document with a null root, and after it the stream has none left.
  YamlStream empty_document("---\n");
  auto doc = empty_document.next_document();
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_TRUE((*doc)->root().is_null());
  EXPECT_FALSE(empty_document.next_document()->has_value());
}

TEST(YamlStream, ReadsDocumentsInOrderWithATrailingEmptyOne) {
  // The final "---" opens one more document with a null root, so four documents are read.
  YamlStream stream("a: 1\n---\nb: 2\n...\n---\n[3]\n---\n");
  std::vector<NodeKind> kinds;
  while (true) {
    auto doc = stream.next_document();
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    // An empty optional means the stream is exhausted.
    if (!*doc) break;
    kinds.push_back((*doc)->root().kind());
  }
  EXPECT_EQ(kinds, (std::vector<NodeKind>{NodeKind::Mapping, NodeKind::Mapping, NodeKind::Sequence, NodeKind::Null}));
}

// The manifest reader's loop: read and check each document before the next.
std::string first_fault(std::string text) {
  YamlStream stream(std::move(text));
  for (int n = 1;; ++n) {
    auto doc = stream.next_document();
    if (!doc) return "document " + std::to_string(n) + ": " + doc.error().display();
    if (!*doc) return "none";
    auto meta = read_record<sample::Meta>((*doc)->root());
    if (!meta) return "document " + std::to_string(n) + ": " + meta.error().display();
  }
}

TEST(YamlStream, AnEarlierDocumentsFaultWinsOverALaterSyntaxError) {
  EXPECT_EQ(first_fault("name: a\n---\nname: 2024\n---\nname: [\n"),
            "document 2: invalid type: integer `2024`, expected a string at line 3 column 7");
  EXPECT_EQ(first_fault("name: a\n---\nname: b\n---\nname: [\n"),
            "document 3: end of sequence flow not found at line 6 column 1");
  EXPECT_EQ(first_fault("name: a\n---\nname: b\n"), "none");
}

TEST(YamlStream, SingleDocumentReadingRefusesASecond) {
  auto two = read_single_yaml_document("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().display(), "expected a single document, found more than one at line 3 column 1");
  auto none = read_single_yaml_document("# nothing\n");
  ASSERT_TRUE(none.has_value());
  // Comment-only text is no document, not an error.
  EXPECT_FALSE(none->has_value());
}

TEST(YamlTree, DocumentsOutliveTheStreamAndSurviveMoves) {
  std::optional<Document> kept;
  {
    YamlStream stream("key: value\n");
    // The Document is copied out of a stream that is destroyed at the end of the block; it must
    // stay readable after that and after being moved.
    kept = *stream.next_document().value();
  }
  Document moved = std::move(*kept);
  EXPECT_EQ(moved.root().value(0).text(), "value");
}

}  // namespace
}  // namespace vesk
