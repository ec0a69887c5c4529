/*
 * Tests for reading JSON text into a tree of nodes and for writing JSON back out. read_json_tree
 * parses a whole document and keeps member order, repeated keys, 1-based line and column
 * positions, and number text as written. A failed parse returns an error whose display gives the
 * message followed by the line and column. read_json_tree_pruned takes a list of JsonShape
 * entries, with entry 0 applying to the root, and builds only the members a shape keeps. dump_json
 * writes an ordered_json value either compactly or indented.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/json_tree.hpp"
#include "support/scalar.hpp"

namespace vesk {
namespace {

TEST(JsonTree, KeepsMembersInOrderWithTypesAndPositions) {
  auto doc = read_json_tree(
      "{\n"
      "  \"a\": [1, \"x\", null, true, 2.50],\n"
      "  \"a\": {\"k\" : -7},\n"
      "  \"big\": 18446744073709551616\n"
      "}");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  const NodeRef root = doc->root();
  ASSERT_TRUE(root.is_mapping());
  ASSERT_EQ(root.size(), 3u);  // the repeated member is kept
  // Positions are line and column from 1, so the root's opening brace is at 1,1.
  EXPECT_EQ(root.position(), (Position{1, 1}));
  // Column 3 is the opening quote of the key, after two spaces of indent.
  EXPECT_EQ(root.key(0).position(), (Position{2, 3}));
  EXPECT_EQ(root.key(0).style(), ScalarStyle::Quoted);

  const NodeRef list = root.value(0);
  // Counting columns through `  "a": [` puts the bracket at column 8; the later element positions
  // follow the same count.
  EXPECT_EQ(list.position(), (Position{2, 8}));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(resolve_scalar(list.element(0), ScalarMode::Typed).type, Scalar::Type::Int);
  EXPECT_EQ(list.element(1).position(), (Position{2, 12}));
  EXPECT_EQ(resolve_scalar(list.element(1), ScalarMode::Typed).type, Scalar::Type::Text);
  EXPECT_TRUE(list.element(2).is_null());
  EXPECT_EQ(list.element(2).position(), (Position{2, 17}));
  EXPECT_EQ(resolve_scalar(list.element(3), ScalarMode::Typed).type, Scalar::Type::Bool);
  EXPECT_EQ(list.element(4).text(), "2.50");  // the number as written
  EXPECT_EQ(list.element(4).position(), (Position{2, 29}));

  EXPECT_EQ(root.key(1).text(), "a");
  EXPECT_EQ(root.value(1).value(0).text(), "-7");
  EXPECT_EQ(root.value(1).value(0).position(), (Position{3, 15}));
  // The number is one past the unsigned 64-bit range, so typed resolution reports it as floating
  // point rather than integer.
  EXPECT_EQ(describe(root.value(2), ScalarMode::Typed), "floating point `18446744073709551616.0`");
}

TEST(JsonTree, AStringThatLooksLikeANumberIsText) {
  // Under typed mode, a quoted value stays text whatever its contents, including the empty string.
  auto doc = read_json_tree(R"(["5", "true", "null", ""])");
  ASSERT_TRUE(doc.has_value());
  for (std::size_t i = 0; i < doc->root().size(); ++i)
    EXPECT_EQ(resolve_scalar(doc->root().element(i), ScalarMode::Typed).type, Scalar::Type::Text) << i;
}

// Each row pairs an input with the exact display text of its expected error.
struct JsonFault {
  std::string_view json;
  std::string_view error;
};

class JsonFaults : public ::testing::TestWithParam<JsonFault> {};

TEST_P(JsonFaults, BecomeAnErrorAtTheFault) {
  auto doc = read_json_tree(GetParam().json);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().display(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonFaults,
    ::testing::Values(
        JsonFault{"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"
                      " at line 1 column 1"},
        JsonFault{"{\"a\": 1,}",
                  "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 9"},
        JsonFault{"[1]\n x",
                  "syntax error while parsing value - invalid literal; last read: '1]<U+000A> x'; expected end of input"
                  " at line 2 column 2"},
        JsonFault{"{\n  \"a\": tru\n}",
                  "syntax error while parsing value - invalid literal; last read: '\"a\": tru<U+000A>' at line 2 column 11"},
        // The message never carries the invalid byte itself.
        JsonFault{"[\"\xFF\"]",
                  "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'"
                  " at line 1 column 3"}));

// Nesting 200000 arrays deep would likely exhaust the stack in a recursive parser. Each array is
// one node, so the count equals the depth.
TEST(JsonTree, DeepNestingNeedsNoRecursion) {
  const std::string text = std::string(200000, '[') + std::string(200000, ']');
  auto doc = read_json_tree(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ(doc->node_count(), 200000u);
}

TEST(JsonWriter, DumpsCompactOrPrettyAndReplacesBadUtf8) {
  // ordered_json keeps insertion order, so b comes before a in both outputs. The 0xFF byte comes
  // out as EF BF BD, the UTF-8 form of U+FFFD.
  nlohmann::ordered_json value = {{"b", 1}, {"a", {1, 2}}, {"t", "x\xFFy"}};
  EXPECT_EQ(dump_json(value, JsonLayout::Compact), "{\"b\":1,\"a\":[1,2],\"t\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_EQ(dump_json(value, JsonLayout::Pretty),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"t\": \"x\xEF\xBF\xBDy\"\n}");
}

TEST(JsonTreePruned, BuildsOnlyTheKeptMembersAtTheirPositions) {
  // Shape 0: the root keeps "keep" (whole) and "rec" (shape 1); shape 1 keeps
  // "a" whole and every other member away; arrays of shape 1 keep nothing.
  const std::vector<JsonShape> shapes{{{{"keep", JsonShape::kAll}, {"rec", 1}}, JsonShape::kNone},
                                      {{{"a", JsonShape::kAll}}, JsonShape::kNone}};
  // Shape 0 has no entry for "skip" or "rec2", so both are dropped. Within "rec", only "a"
  // survives under shape 1.
  const std::string text =
      "{\"skip\": {\"deep\": [1, {\"x\": [[], {}]}]}, \"keep\": [1, {\"y\": null}],\n"
      " \"rec\": {\"b\": \"gone\", \"a\": {\"z\": true}, \"c\": [1, 2]}, \"rec2\": [\"no\"]}";
  const auto doc = read_json_tree_pruned(text, shapes);
  ASSERT_TRUE(doc) << doc.error().display();
  const NodeRef root = doc->root();
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root.key(0).text(), "keep");
  EXPECT_EQ(root.value(0).size(), 2u);
  EXPECT_EQ(root.value(0).element(1).key(0).text(), "y");
  EXPECT_EQ(root.key(1).text(), "rec");
  const NodeRef rec = root.value(1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.key(0).text(), "a");
  EXPECT_EQ(rec.value(0).key(0).text(), "z");
  // The value true of "z" sits at column 34 of the second line.
  EXPECT_EQ(rec.value(0).value(0).position(), (Position{2, 34}));
  // root, keep, 1, {y: null}: y, null; rec: a, {z: true}: z, true; and the two keys of the root
  EXPECT_EQ(doc->node_count(), 13u);
}

// Skipped values are still scanned, so a malformed value fails the whole read even though it would
// not be kept.
TEST(JsonTreePruned, SyntaxErrorsInSkippedValuesStillFail) {
  const std::vector<JsonShape> shapes{{{{"keep", JsonShape::kAll}}, JsonShape::kNone}};
  const auto doc = read_json_tree_pruned("{\"skip\": [1,,2], \"keep\": 1}", shapes);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().position, (Position{1, 13}));  // the second comma
}

}  // namespace
}  // namespace vesk
