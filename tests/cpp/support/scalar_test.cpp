/*
 * Checks how a scalar's text resolves to null, boolean, integer, float or text, and how the result
 * is named in messages. summary folds each resolved Scalar into one comparable string, with
 * numbers printed through integer_text and float_text, so every table row states its expectation
 * as plain text. The plain table calls resolve_plain directly. The tagged table reads a
 * one-document YAML source and resolves its root twice, typed and direct, to show where tags and
 * quotes decide. The describe table checks the wording shown for each kind of value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/scalar.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

using Type = Scalar::Type;

// What a scalar resolved to, as one comparable text: "null", "bool true",
// "int -16", "float 0.5", "text".
std::string summary(const Scalar& s) {
  // Each Type has its own case; the trailing return is reached only for a value outside the enum.
  switch (s.type) {
    case Type::Null: return "null";
    case Type::Bool: return s.boolean ? "bool true" : "bool false";
    // Sign and magnitude are held apart, so -0x10 arrives as negative with magnitude 16 and prints
    // "int -16".
    case Type::Int: return "int " + integer_text(s.negative, s.magnitude);
    case Type::Float: return "float " + float_text(s.number);
    case Type::Text: return "text";
    // An invalid scalar carries the tag it failed to satisfy, giving rows such as "invalid !!int".
    case Type::Invalid: return "invalid " + std::string(s.tag);
  }
  return "?";
}

struct PlainCase {
  std::string_view text;
  std::string_view meaning;
};

class PlainResolution : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainResolution, FollowsTheCoreSchema) {
  const Scalar s = resolve_plain(GetParam().text);
  EXPECT_EQ(summary(s), GetParam().meaning) << "plain scalar: " << GetParam().text;
  // Whatever it resolves to, the scalar keeps its source text unchanged.
  EXPECT_EQ(s.text, GetParam().text);
}

// Spellings resolve only in whole-word case forms: null, Null and NULL are null but nULL stays
// text, and .inF stays text while .Inf is a float. -.nan stays text although -.inf is a float. 007
// is text yet 007.5 is a float. One past the 64-bit range, a decimal becomes a float but a hex
// value stays text.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainResolution,
    ::testing::Values(
        // null
        PlainCase{"", "null"}, PlainCase{"~", "null"}, PlainCase{"null", "null"}, PlainCase{"Null", "null"},
        PlainCase{"NULL", "null"}, PlainCase{"nULL", "text"}, PlainCase{"nil", "text"}, PlainCase{"None", "text"},
        // booleans: exactly six spellings
        PlainCase{"true", "bool true"}, PlainCase{"True", "bool true"}, PlainCase{"TRUE", "bool true"},
        PlainCase{"false", "bool false"}, PlainCase{"False", "bool false"}, PlainCase{"FALSE", "bool false"},
        PlainCase{"tRUE", "text"}, PlainCase{"yes", "text"}, PlainCase{"no", "text"}, PlainCase{"on", "text"},
        PlainCase{"off", "text"}, PlainCase{"y", "text"}, PlainCase{"N", "text"},
        // decimal integers; a leading zero followed by digits is text
        PlainCase{"0", "int 0"}, PlainCase{"-0", "int 0"}, PlainCase{"+5", "int 5"}, PlainCase{"2024", "int 2024"},
        PlainCase{"-1", "int -1"}, PlainCase{"007", "text"}, PlainCase{"-007", "text"}, PlainCase{"00", "text"},
        PlainCase{"18446744073709551615", "int 18446744073709551615"},
        PlainCase{"-9223372036854775808", "int -9223372036854775808"},
        // past 64 bits a decimal integer is a float
        PlainCase{"18446744073709551616", "float 18446744073709551616.0"},
        PlainCase{"-9223372036854775809", "float -9223372036854775808.0"},
        // prefixed integers
        PlainCase{"0x1F", "int 31"}, PlainCase{"0xff", "int 255"}, PlainCase{"-0x10", "int -16"},
        PlainCase{"0o17", "int 15"}, PlainCase{"0b101", "int 5"}, PlainCase{"0X1F", "text"}, PlainCase{"0x", "text"},
        PlainCase{"0o8", "text"}, PlainCase{"0b2", "text"}, PlainCase{"0xFFFFFFFFFFFFFFFF", "int 18446744073709551615"},
        PlainCase{"0x10000000000000000", "text"},
        // floats
        PlainCase{"1.5", "float 1.5"}, PlainCase{"1.", "float 1.0"}, PlainCase{".5", "float 0.5"},
        PlainCase{"-.5", "float -0.5"}, PlainCase{"1e3", "float 1000.0"}, PlainCase{"1E+3", "float 1000.0"},
        PlainCase{"0.1e-2", "float 0.001"}, PlainCase{"007.5", "float 7.5"}, PlainCase{"1e400", "float inf"},
        PlainCase{".inf", "float inf"}, PlainCase{".Inf", "float inf"}, PlainCase{"+.INF", "float inf"},
        PlainCase{"-.inf", "float -inf"}, PlainCase{".nan", "float NaN"}, PlainCase{".NaN", "float NaN"},
        PlainCase{".NAN", "float NaN"}, PlainCase{"-.nan", "text"}, PlainCase{"inf", "text"},
        PlainCase{"nan", "text"}, PlainCase{".inF", "text"},
        // near misses stay text
        PlainCase{"1e", "text"}, PlainCase{"e3", "text"}, PlainCase{".", "text"}, PlainCase{"+", "text"},
        PlainCase{"-", "text"}, PlainCase{"1_000", "text"}, PlainCase{"12abc", "text"}, PlainCase{"1.2.3", "text"},
        PlainCase{"2024-01-01", "text"}, PlainCase{"1h", "text"}, PlainCase{" 1", "text"}));

// Explicit tags and quoting, as the YAML reader hands them over.
struct TaggedCase {
  // Source of one YAML document, which may be tagged, quoted or a block scalar.
  std::string_view yaml;  // one scalar document
  // Expected summaries under ScalarMode::Typed and ScalarMode::Direct respectively.
  std::string_view typed;
  std::string_view direct;
};

class TaggedResolution : public ::testing::TestWithParam<TaggedCase> {};

TEST_P(TaggedResolution, TagsDecideInBothModesQuotesOnlyWhenTyped) {
  // The read must succeed, and the result must then also hold a document before its root is taken.
  auto doc = read_single_yaml_document(std::string(GetParam().yaml));
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  ASSERT_TRUE(doc->has_value());
  const NodeRef root = (*doc)->root();
  EXPECT_EQ(summary(resolve_scalar(root, ScalarMode::Typed)), GetParam().typed) << GetParam().yaml;
  EXPECT_EQ(summary(resolve_scalar(root, ScalarMode::Direct)), GetParam().direct) << GetParam().yaml;
}

// Quotes and a bare ! tag hide the type only in typed mode, so "5" is text typed but int 5 direct.
// A block scalar, a !!str tag or a local tag gives text in both modes. A standard tag whose
// content does not fit yields invalid in both.
INSTANTIATE_TEST_SUITE_P(
    Table, TaggedResolution,
    ::testing::Values(TaggedCase{"5", "int 5", "int 5"}, TaggedCase{"\"5\"", "text", "int 5"},
                      TaggedCase{"'true'", "text", "bool true"}, TaggedCase{"|\n  5\n", "text", "text"},
                      TaggedCase{"!!str 5", "text", "text"}, TaggedCase{"!!str null", "text", "text"},
                      TaggedCase{"!!int \"5\"", "int 5", "int 5"}, TaggedCase{"!!int 007", "int 7", "int 7"},
                      TaggedCase{"!!int abc", "invalid !!int", "invalid !!int"},
                      TaggedCase{"!!float 1", "float 1.0", "float 1.0"},
                      TaggedCase{"!!float x", "invalid !!float", "invalid !!float"},
                      TaggedCase{"!!bool 'true'", "bool true", "bool true"},
                      TaggedCase{"!!bool yes", "invalid !!bool", "invalid !!bool"},
                      TaggedCase{"!!null ''", "null", "null"}, TaggedCase{"!!null x", "invalid !!null", "invalid !!null"},
                      TaggedCase{"!local 5", "text", "text"}, TaggedCase{"! 5", "text", "int 5"},
                      TaggedCase{"~", "null", "null"}, TaggedCase{"'~'", "text", "null"}));

struct DescribeCase {
  std::string_view plain;
  std::string_view found;
};

class Describe : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, NamesTheValueAsMessagesShowIt) {
  // describe works on the resolved value, so 0x1F is named as 31 and 1e3 as 1000.0.
  EXPECT_EQ(describe(resolve_plain(GetParam().plain)), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Describe,
    ::testing::Values(DescribeCase{"~", "unit value"}, DescribeCase{"True", "boolean `true`"},
                      DescribeCase{"false", "boolean `false`"}, DescribeCase{"0x1F", "integer `31`"},
                      DescribeCase{"-1", "integer `-1`"}, DescribeCase{"1.5", "floating point `1.5`"},
                      DescribeCase{"1e3", "floating point `1000.0`"}, DescribeCase{"-.inf", "floating point `-inf`"},
                      DescribeCase{".nan", "floating point `NaN`"}, DescribeCase{"abc", "string \"abc\""},
                      DescribeCase{"a\"b\\c", "string \"a\\\"b\\\\c\""},
                      DescribeCase{"a\tb\x01", "string \"a\\tb\\u{1}\""}));

}  // namespace
}  // namespace vesk
