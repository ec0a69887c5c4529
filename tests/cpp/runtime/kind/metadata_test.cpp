/*
 * Checks that Metadata records are written as YAML with keys in byte order, and that two readers
 * read them back. read_metadata refuses plain scalars that YAML resolves to numbers, booleans or
 * null. read_metadata_direct takes every scalar as its source text. The helper written drives
 * emit_metadata through a YamlWriter, and read_with parses one document and hands its root to the
 * reader given as its template argument. The round-trip suite feeds the writer's output to both
 * readers, so the writer must quote values such as "2024" or "~" for the typed reader to accept
 * them.
 */
#include "runtime/kind/metadata.hpp"

#include <gtest/gtest.h>

#include "spec_reading.hpp"
#include "support/yaml_writer.hpp"

namespace vesk::runtime::kind {
namespace {

using testing::SpecCase;

// Returns the emitted text, or an empty string after a failed expectation when the writer reports
// an error, so a write failure shows as its own message and as a mismatch.
std::string written(const Metadata& metadata) {
  YamlWriter writer;
  emit_metadata(writer, metadata);
  auto text = writer.text();
  EXPECT_TRUE(text.has_value()) << text.error().display();
  return text.value_or("");
}

// The reader is a non-type template parameter, so one helper serves both read_metadata and
// read_metadata_direct; parse errors pass through unchanged.
template <ReadResult<Metadata> (*Read)(NodeRef)>
ReadResult<Metadata> read_with(std::string_view text) {
  auto document = read_single_yaml_document(std::string(text));
  if (!document) return std::unexpected(document.error());
  // A successful parse can still hold no document, as with empty text; that becomes a "no
  // document" error with a default Position instead of reaching the reader.
  if (!*document) return std::unexpected(ReadError{"no document", Position{}});
  return Read((*document)->root());
}

// With no labels or annotations, no section headers appear at all, and the text has no trailing
// newline.
TEST(MetadataWriter, WritesOnlyTheNameWhenThereAreNoLabelsOrAnnotations) {
  EXPECT_EQ(written(Metadata{.name = "orders", .labels = {}, .annotations = {}}), "name: \"orders\"");
}

TEST(MetadataWriter, WritesNameLabelsAnnotationsWithKeysInByteOrder) {
  // Labels are given out of order: "Tier" precedes "team" because uppercase bytes sort below
  // lowercase ones, and the key starting with a byte above 0x7F comes last, so the order is by raw
  // bytes, not case-folded.
  const Metadata metadata{.name = "orders",
                          .labels = {{"team", "data"}, {"Tier", "1"}, {"\xc3\xa9t\xc3\xa9", "x"}},
                          .annotations = {{"owner", "ana"}}};
  EXPECT_EQ(written(metadata),
            "name: \"orders\"\n"
            "labels:\n"
            "  \"Tier\": \"1\"\n"
            "  \"team\": \"data\"\n"
            "  \"\xc3\xa9t\xc3\xa9\": \"x\"\n"
            "annotations:\n"
            "  \"owner\": \"ana\"");
  // An empty labels map drops the labels section entirely, while annotations still follow the
  // name.
  const Metadata only_annotations{.name = "n", .labels = {}, .annotations = {{"a", "b"}}};
  EXPECT_EQ(written(only_annotations), "name: \"n\"\nannotations:\n  \"a\": \"b\"");
}

class MetadataRoundTrip : public ::testing::TestWithParam<Metadata> {};

TEST_P(MetadataRoundTrip, ReadsBackTheSameRecordInBothModes) {
  const std::string text = written(GetParam());
  auto typed = read_with<read_metadata>(text);
  ASSERT_TRUE(typed.has_value()) << typed.error().display() << "\n" << text;
  EXPECT_EQ(*typed, GetParam()) << text;
  auto direct = read_with<read_metadata_direct>(text);
  ASSERT_TRUE(direct.has_value()) << direct.error().display() << "\n" << text;
  EXPECT_EQ(*direct, GetParam()) << text;
}

// Each record holds text that a plain scalar would resolve to another type (integer, boolean,
// null, float) or that needs quoting or escaping (colon, hash, quote, newline, empty key,
// surrounding blanks), so a round trip passes only if the writer quotes every such value.
INSTANTIATE_TEST_SUITE_P(
    MetadataRoundTrip, MetadataRoundTrip,
    ::testing::Values(
        Metadata{.name = "plain", .labels = {}, .annotations = {}},
        Metadata{.name = "2024", .labels = {{"true", "null"}, {"007", ""}}, .annotations = {{"1.5", "~"}}},
        Metadata{.name = "with: colon # and hash", .labels = {{"a\"b", "line\nbreak"}}, .annotations = {}},
        Metadata{.name = ".", .labels = {{"", "empty key"}}, .annotations = {{"k", "  blanks  "}}}));

class MetadataTyped : public ::testing::TestWithParam<SpecCase> {};

// The error's display text, or "ok", is compared whole, so a change in wording, line or column
// fails the case.
TEST_P(MetadataTyped, RefusesPlainScalarsThatAreNotTexts) {
  auto metadata = read_with<read_metadata>(GetParam().text);
  EXPECT_EQ(metadata ? "ok" : metadata.error().display(), GetParam().outcome);
}

// Lines and columns are 1-based and point at the offending scalar: in "name: 2024" the value
// starts at column 7. A repeated name is refused, a repeated unknown key such as namespace is
// ignored, and a leading-zero scalar like 007 is accepted as text.
INSTANTIATE_TEST_SUITE_P(
    MetadataTyped, MetadataTyped,
    ::testing::Values(
        SpecCase{"plain number name", "name: 2024\n", "invalid type: integer `2024`, expected a string at line 1 column 7"},
        SpecCase{"quoted number name", "name: '2024'\n", "ok"},
        SpecCase{"leading zero is text", "name: 007\n", "ok"},
        SpecCase{"plain number label key", "name: n\nlabels:\n  2024: x\n",
                 "invalid type: integer `2024`, expected a string at line 3 column 3"},
        SpecCase{"plain number label value", "name: n\nlabels:\n  year: 2024\n",
                 "invalid type: integer `2024`, expected a string at line 3 column 9"},
        SpecCase{"quoted label", "name: n\nlabels:\n  '2024': \"2024\"\n", "ok"},
        SpecCase{"plain boolean annotation key", "name: n\nannotations:\n  true: x\n",
                 "invalid type: boolean `true`, expected a string at line 3 column 3"},
        SpecCase{"null annotation value", "name: n\nannotations:\n  a: ~\n",
                 "invalid type: unit value, expected a string at line 3 column 6"},
        SpecCase{"quoted annotation", "name: n\nannotations:\n  'true': '~'\n", "ok"},
        SpecCase{"null labels", "name: n\nlabels: null\n", "invalid type: unit value, expected a map at line 2 column 9"},
        SpecCase{"name missing", "labels: {a: b}\n", "missing field `name` at line 1 column 1"},
        SpecCase{"name twice", "name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
        SpecCase{"not a mapping", "[a]\n", "invalid type: sequence, expected struct Metadata at line 1 column 1"},
        SpecCase{"other keys ignored", "namespace: x\nname: n\nnamespace: y\n", "ok"}));

// The direct reader keeps each plain scalar's spelling: 1.50 stays "1.50", 0x1F is not converted,
// and null and ~ become those literal strings. Labels come back in key order, not input order.
TEST(MetadataDirect, TakesEveryScalarAsItsText) {
  auto metadata = read_with<read_metadata_direct>(
      "name: 2024\nlabels:\n  1: true\n  off: 0x1F\n  b: null\n  a: 1.50\nannotations:\n  note: ~\n");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
  const Metadata expected{.name = "2024",
                          .labels = {{"1", "true"}, {"a", "1.50"}, {"b", "null"}, {"off", "0x1F"}},
                          .annotations = {{"note", "~"}}};
  EXPECT_EQ(*metadata, expected);
}

class MetadataDirectRefusals : public ::testing::TestWithParam<SpecCase> {};

// The direct reader drops only the scalar-type checks. A missing or repeated name, a sequence
// where text or a map belongs, and a non-mapping root still fail with the typed reader's messages.
TEST_P(MetadataDirectRefusals, KeepTheTypedReadersRefusals) {
  auto metadata = read_with<read_metadata_direct>(GetParam().text);
  EXPECT_EQ(metadata ? "ok" : metadata.error().display(), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    MetadataDirectRefusals, MetadataDirectRefusals,
    ::testing::Values(SpecCase{"name missing", "labels: {a: b}\n", "missing field `name` at line 1 column 1"},
                      SpecCase{"name twice", "name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
                      SpecCase{"name a sequence", "name: [a]\n",
                               "invalid type: sequence, expected a string at line 1 column 7"},
                      SpecCase{"labels a sequence", "name: a\nlabels: [x]\n",
                               "invalid type: sequence, expected a map at line 2 column 9"},
                      SpecCase{"not a mapping", "name\n",
                               "invalid type: string \"name\", expected struct Metadata at line 1 column 1"}));

// Unlike a repeated name, a repeated label key is no error: the later value replaces the earlier
// one, so a maps to "second" and b is kept.
TEST(MetadataTypedRecord, RepeatedLabelKeyTakesTheLaterValue) {
  auto metadata = read_with<read_metadata>("name: n\nlabels:\n  a: first\n  b: x\n  a: second\n");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
  EXPECT_EQ(metadata->labels, (std::map<std::string, std::string>{{"a", "second"}, {"b", "x"}}));
}

}  // namespace
}  // namespace vesk::runtime::kind
