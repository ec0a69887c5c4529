/*
 * Tests the record writers: JSON text in compact and pretty layout, and YAML text. It checks key
 * order, absent optionals, quoting, integers and floats, then reads each written text back and
 * demands an equal value. The readers are the JSON reader, the block YAML reader and the yaml-cpp
 * stream, in typed and direct modes. Parameterised suites send texts that mimic YAML syntax, and
 * every class of code point, through each position a text can take. Further tests cover escape
 * decoding, the explicit layout for long keys, and the errors YamlWriter reports for text that is
 * not UTF-8 or for nodes out of order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "record_samples.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

using namespace sample;

// Reads one YAML document into a T. When the text holds no document, the result is a "no document"
// error at an unknown position, so callers always get either a value or an error.
template <class T>
ReadResult<T> read_yaml(std::string text, ScalarMode mode = ScalarMode::Typed) {
  VESK_TRY(auto doc, read_single_yaml_document(std::move(text)));
  if (!doc) return std::unexpected(ReadError{"no document", Position{}});
  return read_record<T>(doc->root(), mode);
}

template <class T>
std::string yaml_of(const T& value) {
  // A write failure becomes a test failure carrying its message. An empty string is returned so
  // the caller's later checks still run and fail on content.
  auto text = to_yaml_text(value);
  EXPECT_TRUE(text.has_value()) << text.error().display();
  return text.value_or("");
}

TEST(JsonWriter, WritesKeysInDeclaredOrderAndLeavesOutAbsentOptionals) {
  // Labels given as b then a come out sorted as a then b, and the empty third member writes no key
  // at all.
  EXPECT_EQ(to_json_text(Meta{"m", {{"b", "2"}, {"a", "1"}}, {}}, JsonLayout::Compact),
            R"({"name":"m","labels":{"a":"1","b":"2"}})");
  EXPECT_EQ(to_json_text(Condition(Sql{"n", "q", std::nullopt}), JsonLayout::Compact),
            R"({"type":"SQL","name":"n","query":"q"})");
  EXPECT_EQ(to_json_text(Condition(Sql{"n", "q", "5m"}), JsonLayout::Compact),
            R"({"type":"SQL","name":"n","query":"q","interval":"5m"})");
  // A field marked so writes an absent value as null.
  EXPECT_EQ(to_json_text(Condition(Freshness{"f", "1h", "5m", std::nullopt}), JsonLayout::Compact),
            R"({"type":"Freshness","name":"f","maxAge":"1h","interval":"5m","column":null})");
  // Pretty layout puts each field on its own line, indented by two spaces.
  EXPECT_EQ(to_json_text(Status(Drifted{"late"}), JsonLayout::Pretty),
            "{\n  \"state\": \"drifted\",\n  \"reason\": \"late\"\n}");
  EXPECT_EQ(to_json_text(Status(Ready{}), JsonLayout::Compact), R"({"state":"ready"})");
}

TEST(JsonWriter, WritesNumbersFlagsEnumsAndCodecs) {
  Config config;
  config.backend = Backend{"gcs", std::nullopt};
  config.max_controllers = 7;
  // The largest 64-bit unsigned value must come out as its exact digits, and reading it back must
  // give an equal config.
  config.lock_ttl = 18446744073709551615u;
  config.attempts = 3;
  config.format = Format::Duckdb;
  config.ratio = 0.1;
  config.enabled = true;
  config.timeout = Seconds{90};
  EXPECT_EQ(to_json_text(config, JsonLayout::Compact),
            R"({"backend":{"type":"gcs"},"maxControllers":7,"lockTtlSeconds":18446744073709551615,)"
            R"("lockRetryMaxAttempts":3,"format":"duckdb","ratio":0.1,"enabled":true,"timeout":"90s"})");
  // Reading back the pretty form checks that layout does not change the values read.
  auto back = read_json_record<Config>(to_json_text(config, JsonLayout::Pretty));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, config);
}

TEST(YamlWriter, QuotesEveryTextAndWritesNullAsNull) {
  // Texts that would otherwise read as a number, a boolean or null are written in double quotes;
  // only a truly absent value is written as bare null.
  EXPECT_EQ(yaml_of(Meta{"007", {{"true", "null"}}, {}}),
            "name: \"007\"\n"
            "labels:\n"
            "  \"true\": \"null\"");
  EXPECT_EQ(yaml_of(Condition(Freshness{"f", "1h", "5m", std::nullopt})),
            "type: \"Freshness\"\n"
            "name: \"f\"\n"
            "maxAge: \"1h\"\n"
            "interval: \"5m\"\n"
            "column: null");
  // An empty sequence and an empty mapping are written in flow form, as [] and {}.
  EXPECT_EQ(yaml_of(Condition(Command{"c", {}, {}})),
            "type: \"Command\"\n"
            "name: \"c\"\n"
            "run: []\n"
            "env: {}");
}

TEST(YamlWriter, WritesARecordThatReadsBackEqual) {
  Config config;
  config.backend = Backend{"s3", "bucket"};
  config.slack = Slack{"#ops"};
  config.lock_ttl = 0;
  // The largest 32-bit unsigned count, a zero TTL and a tiny negative ratio probe the ends of each
  // field's range in a YAML round trip.
  config.attempts = 4294967295u;
  config.format = Format::Duckdb;
  config.ratio = -1e-300;
  config.enabled = false;
  config.timeout = Seconds{5};
  const std::string text = yaml_of(config);
  auto back = read_yaml<Config>(text);
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
  EXPECT_EQ(*back, config) << text;
}


// A member kept on the heap reads, writes and compares as an optional one,
// and a copy owns its own value.
TEST(RecordWriter, AHeapOptionalMemberBehavesAsAnOptionalOne) {
  struct Case {
    std::string text;
    std::optional<std::string> channel;
    std::string json;
  };
  // An absent slack key and an explicit null (~) both read as empty and write no slack key in
  // JSON. Only a mapping with a channel fills the member.
  for (const Case& c : std::vector<Case>{{"name: a\n", std::nullopt, R"({"name":"a"})"},
                                         {"name: a\nslack: ~\n", std::nullopt, R"({"name":"a"})"},
                                         {"name: a\nslack: {channel: '#ops'}\n", "#ops",
                                          R"({"name":"a","slack":{"channel":"#ops"}})"}}) {
    auto boxed = read_yaml<Boxed>(c.text);
    ASSERT_TRUE(boxed.has_value()) << c.text << ": " << boxed.error().display();
    ASSERT_EQ(boxed->slack.has_value(), c.channel.has_value()) << c.text;
    if (c.channel) EXPECT_EQ(boxed->slack->channel, *c.channel);
    EXPECT_EQ(to_json_text(*boxed, JsonLayout::Compact), c.json);
    auto back = read_yaml<Boxed>(yaml_of(*boxed));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, *boxed);
  }
  // A sequence where a mapping belongs is refused, not read as empty.
  EXPECT_FALSE(read_yaml<Boxed>("name: a\nslack: [x]\n").has_value());

  Boxed original{"a", Slack{"#ops"}};
  // Changing the copy's channel must leave the original's unchanged, so the copy holds a separate
  // value.
  Boxed copy = original;
  copy.slack->channel = "#elsewhere";
  EXPECT_EQ(original.slack->channel, "#ops");
  EXPECT_NE(copy, original);
  copy = original;
  EXPECT_EQ(copy, original);
  copy.slack = std::nullopt;
  EXPECT_NE(copy, original);
  // Leaving the member out equals giving an explicit nullopt.
  EXPECT_EQ(Boxed{"a"}, (Boxed{"a", std::nullopt}));
}
TEST(YamlWriter, WritesFloatsThatReadBackAsTheSameFloats) {
  // -0.0 equals 0.0 under ==, so the sign is also checked with signbit. 1e21 and 1e300 test large
  // exponents, and the infinities test the special forms.
  for (double value : {0.0, -0.0, 1.0, 0.1, 1e21, -2.5e-8, 1e300, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    Config config;
    config.ratio = value;
    const std::string text = yaml_of(config);
    auto back = read_yaml<Config>(text);
    ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
    EXPECT_EQ(back->ratio, value) << text;
    EXPECT_EQ(std::signbit(back->ratio), std::signbit(value)) << text;
  }
  Config config;
  // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
  config.ratio = std::numeric_limits<double>::quiet_NaN();
  auto back = read_yaml<Config>(yaml_of(config));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::isnan(back->ratio));
}

class HostileText : public ::testing::TestWithParam<std::string> {};

// Every text, wherever it stands (field, list item, map key and value,
// optional), reads back as the same text from both writers.
TEST_P(HostileText, SurvivesARoundTrip) {
  const std::string& s = GetParam();
  // The one text stands as a field, as two list items, as a map key with its value, as the value
  // under key k, and as an optional.
  const Texts texts{s, {s, s}, {{s, s}, {"k", s}}, s};

  const std::string yaml = yaml_of(texts);
  auto from_yaml = read_yaml<Texts>(yaml);
  ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().display() << "\n" << yaml;
  EXPECT_EQ(*from_yaml, texts) << yaml;
  // The same YAML must also read back equal in direct mode.
  auto direct = read_yaml<Texts>(yaml, ScalarMode::Direct);
  ASSERT_TRUE(direct.has_value()) << direct.error().display();
  EXPECT_EQ(*direct, texts) << yaml;

  // JSON is checked only in pretty layout here; CodePointText covers compact layout too.
  const std::string json = to_json_text(texts, JsonLayout::Pretty);
  auto from_json = read_json_record<Texts>(json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().display() << "\n" << json;
  EXPECT_EQ(*from_json, texts) << json;
}

// ---- Every class of code point --------------------------------------------------

std::string utf8(char32_t c) {
  std::string out;
  // Picks one to four bytes by range. For example 0xE9 is below 0x800, so it becomes 0xC0 | (0xE9
  // >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// One table row: a label printed by PrintTo and the code points the row covers.
struct CodePointClass {
  std::string_view label;
  std::vector<char32_t> points;
  // Whether the YAML text may hold the character only as an escape.
  bool escaped;
};
void PrintTo(const CodePointClass& c, std::ostream* os) { *os << c.label; }

// Inclusive at both ends: range(0x20, 0x7E) gives the 95 printable ASCII characters.
std::vector<char32_t> range(char32_t first, char32_t last) {
  std::vector<char32_t> out;
  for (char32_t c = first; c <= last; ++c) out.push_back(c);
  return out;
}

// xxFFFE and xxFFFF for each of the 17 planes, 0 to 0x10. Plane 0x10 gives 0x10FFFE and 0x10FFFF,
// so 34 code points in all.
std::vector<char32_t> plane_ends() {
  std::vector<char32_t> out;
  for (char32_t plane = 0; plane <= 0x10; ++plane) {
    out.push_back(plane << 16 | 0xFFFE);
    out.push_back(plane << 16 | 0xFFFF);
  }
  return out;
}

// The characters a plain YAML text cannot hold (and their neighbours, which it can).
std::vector<CodePointClass> code_point_classes() {
  std::vector<char32_t> ascii = range(0x20, 0x7E);
  return {
      {"noncharacters U+FDD0..U+FDEF", range(0xFDD0, 0xFDEF), true},
      {"the last two code points of every plane", plane_ends(), true},
      {"C0 controls", range(0x00, 0x1F), true},
      {"DEL", {0x7F}, true},
      {"C1 controls, NEL among them", range(0x80, 0x9F), true},
      {"byte order mark", {0xFEFF}, true},
      {"line and paragraph separators", {0x2028, 0x2029}, true},
      {"printable ASCII", ascii, false},
      {"neighbours of the escaped ones",
       {0xA0, 0xFF, 0x2027, 0x202A, 0xD7FF, 0xE000, 0xFDCF, 0xFDF0, 0xFEFE, 0xFFFC, 0xFFFD, 0x1FFFD, 0x10FFFD},
       false},
      {"astral characters", {0x10000, 0x1F600, 0x1F389, 0x20000, 0xE0001, 0xF0000}, false},
  };
}

class CodePointText : public ::testing::TestWithParam<CodePointClass> {};

// Each character alone, between others and repeated, wherever a text stands
// (field, item, map key and value, optional): the YAML writer's text reads
// back byte for byte through the block reader and through yaml-cpp, in both
// modes; the JSON writers' texts read back byte for byte too.
TEST_P(CodePointText, ReadsBackByteForByteFromBothWritersAndBothReaders) {
  const CodePointClass& c = GetParam();
  using TextMap = std::map<std::string, std::vector<std::string>>;
  for (const char32_t point : c.points) {
    const std::string one = utf8(point);
    // Each point appears alone, between two letters, and three times followed by a space and a
    // letter. This places escapes at the start, in the middle and in runs.
    for (const std::string& s : {one, "a" + one + "b", one + one + one + " x"}) {
      SCOPED_TRACE(::testing::PrintToString(s));
      const Texts texts{s, {s, s}, {{s, s}, {"k", s}}, s};
      const std::string yaml = yaml_of(texts);
      for (ScalarMode mode : {ScalarMode::Typed, ScalarMode::Direct}) {
        auto back = read_yaml<Texts>(yaml, mode);
        ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << yaml;
        EXPECT_EQ(*back, texts) << yaml;
      }

      // Texts as keys too: the form the block reader takes.
      const TextMap map{{s, {s, "x" + s}}, {"k", {s}}};
      const std::string map_yaml = yaml_of(map);
      // (A line feed also ends the lines of the text.)
      if (c.escaped && point != U'\n') EXPECT_EQ(map_yaml.find(one), std::string::npos) << map_yaml;
      // The same text goes through the block reader and through YamlStream, and both documents
      // must read back into an equal map.
      const auto block = read_block_yaml(map_yaml);
      ASSERT_TRUE(block.has_value()) << map_yaml;
      YamlStream stream(map_yaml);
      auto through_yaml_cpp = stream.next_document();
      ASSERT_TRUE(through_yaml_cpp.has_value()) << through_yaml_cpp.error().display() << "\n" << map_yaml;
      ASSERT_TRUE(through_yaml_cpp->has_value());
      for (const Document* doc : std::initializer_list<const Document*>{&*block, &**through_yaml_cpp}) {
        auto back = read_record<TextMap>(doc->root());
        ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << map_yaml;
        EXPECT_EQ(*back, map) << map_yaml;
      }

      // JSON: records in declared order, generic values sorted, compact and pretty.
      for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
        const std::string json = to_json_text(texts, layout);
        auto from_json = read_json_record<Texts>(json);
        ASSERT_TRUE(from_json.has_value()) << from_json.error().display() << "\n" << json;
        EXPECT_EQ(*from_json, texts) << json;
        // The generic path builds an nlohmann::json object, which keeps its keys sorted, and
        // writes it through dump_json, unlike the record writer's declared order.
        nlohmann::json value = nlohmann::json::object();
        for (const auto& [key, items] : map) value[key] = items;
        const std::string generic = dump_json(value, layout);
        auto from_generic = read_json_record<TextMap>(generic);
        ASSERT_TRUE(from_generic.has_value()) << from_generic.error().display() << "\n" << generic;
        EXPECT_EQ(*from_generic, map) << generic;
        // What JSON may hold as it is, it holds as it is.
        if (point >= 0x20 && point != '"' && point != '\\' && point != 0x7F && !(point >= 0x80 && point <= 0x9F))
          EXPECT_NE(generic.find(one), std::string::npos) << generic;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CodePointText, ::testing::ValuesIn(code_point_classes()));

// Both readers take the escapes the writer uses and give back the character;
// an escaped surrogate is no character and stays refused by both.
TEST(YamlEscapes, BothReadersDecodeThemAndRefuseSurrogates) {
  struct Case {
    std::string escape;
    std::string bytes;
  };
  // Each escape sits in a double-quoted value under key k and must decode to the listed UTF-8
  // bytes in both readers. This includes NUL, which the expected string holds as one byte.
  for (const Case& c : std::vector<Case>{{"\\uFDD0", "\xEF\xB7\x90"},
                                         {"\\uFFFE", "\xEF\xBF\xBE"},
                                         {"\\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                                         {"\\U0001FFFE", "\xF0\x9F\xBF\xBE"},
                                         {"\\x85", "\xC2\x85"},
                                         {"\\x9F", "\xC2\x9F"},
                                         {"\\x7F", "\x7F"},
                                         {"\\x00", std::string(1, '\0')},
                                         {"\\uFEFF", "\xEF\xBB\xBF"},
                                         {"\\u2028", "\xE2\x80\xA8"},
                                         {"\\u2029", "\xE2\x80\xA9"}}) {
    const std::string text = "\"k\": \"" + c.escape + "\"\n";
    SCOPED_TRACE(text);
    const auto block = read_block_yaml(text);
    ASSERT_TRUE(block.has_value());
    YamlStream stream(text);
    auto doc = stream.next_document();
    ASSERT_TRUE(doc.has_value() && doc->has_value());
    EXPECT_EQ(block->root().value(0).text(), c.bytes);
    EXPECT_EQ((*doc)->root().value(0).text(), c.bytes);
  }
  // Lone surrogate halves and a value past U+10FFFF are refused by both the block reader and
  // read_single_yaml_document.
  for (const std::string escape : {"\\uD800", "\\uDFFF", "\\U0000DC00", "\\U00110000"}) {
    const std::string text = "\"k\": \"" + escape + "\"\n";
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_block_yaml(text).has_value());
    EXPECT_FALSE(read_single_yaml_document(text).has_value());
  }
}

// The layout around keys too long for an implicit key: an explicit key
// ("? ") with its value on the next line, for every kind of value and
// wherever the mapping stands; short keys beside it stay implicit.
TEST(YamlWriter, LongKeysAreExplicitWithAnyValueAnywhere) {
  const std::string long_key = std::string(998, 'k');  // 1000 bytes quoted: still implicit
  // 999 bytes plus two quotes make 1001, one past the 1000 noted above, so this key is written
  // with "? ".
  const std::string longer_key = std::string(999, 'k');
  using Inner = std::map<std::string, std::vector<std::string>>;
  // Three list items: a mapping that mixes both key lengths with list and mapping values, an empty
  // mapping, and a mapping with only the long key and an empty value.
  const std::vector<std::map<std::string, Inner>> value{
      {{long_key, {{longer_key, {"a", "b"}}, {"k", {}}}}, {longer_key, {{"x", {"y"}}}}, {"short", {}}},
      {},
      {{longer_key, {}}}};
  const std::string text = yaml_of(value);
  // rfind at position 0 asserts that the text starts with the first entry, the 998-byte key
  // written implicitly.
  EXPECT_EQ(text.rfind("- \"" + long_key + "\":\n    \"k\": []\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n    ? \"" + longer_key + "\"\n    :\n      - \"a\"\n      - \"b\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  ? \"" + longer_key + "\"\n  :\n    \"x\":\n      - \"y\"\n  \"short\": {}"),
            std::string::npos)
      << text;
  // An explicit key whose value is empty still puts ": {}" on its own line, indented under the
  // dash.
  EXPECT_NE(text.find("\n- ? \"" + longer_key + "\"\n  : {}"), std::string::npos) << text;
  auto back = read_yaml<std::vector<std::map<std::string, Inner>>>(text);
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
  EXPECT_EQ(*back, value);
}

// A text that is not UTF-8 cannot be written as it is: the writer refuses it
// instead of changing it. So does a document built out of order.
TEST(YamlWriter, RefusesTextsThatAreNotUtf8AndMisplacedNodes) {
  // Each string breaks UTF-8 in a different way. The writer must fail whether the string stands as
  // a field or as a map key.
  for (const std::string bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    auto as_value = to_yaml_text(Texts{bad, {}, {}, {}});
    ASSERT_FALSE(as_value.has_value());
    EXPECT_EQ(as_value.error().display(), "failed to write YAML: a text that is not UTF-8");
    EXPECT_FALSE(to_yaml_text(std::map<std::string, std::string>{{bad, "v"}}).has_value());
  }
  // Runs one build sequence on a fresh YamlWriter and returns either the text prefixed by "ok: "
  // or the error message, so one EXPECT_EQ checks both outcomes.
  const auto error_of = [](auto build) {
    YamlWriter out;
    build(out);
    auto text = out.text();
    return text ? std::string("ok: ") + *text : text.error().display();
  };
  EXPECT_EQ(error_of([](YamlWriter& out) { out.begin_map(); }),
            "failed to write YAML: a mapping or sequence left open");
  EXPECT_EQ(error_of([](YamlWriter& out) {
              out.begin_map();
              out.quoted("v");
              out.end_map();
            }),
            "failed to write YAML: a value where a mapping's key belongs");
  EXPECT_EQ(error_of([](YamlWriter& out) {
              out.begin_map();
              out.field("k");
              out.end_map();
            }),
            "failed to write YAML: a mapping's key without its value");
  EXPECT_EQ(error_of([](YamlWriter& out) {
              out.begin_seq();
              out.end_map();
            }),
            "failed to write YAML: an end without its beginning");
  EXPECT_EQ(error_of([](YamlWriter& out) {
              out.begin_seq();
              out.field("k");
            }),
            "failed to write YAML: a key outside a mapping's key position");
  // Two plain scalars at top level make a second root.
  EXPECT_EQ(error_of([](YamlWriter& out) {
              out.plain("1");
              out.plain("2");
            }),
            "failed to write YAML: a second node after the document's root");
  // A single quoted scalar is a complete document, written with its quotes.
  EXPECT_EQ(error_of([](YamlWriter& out) { out.quoted("root"); }), "ok: \"root\"");
}

// Concatenates the piece that many times; zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Builds 20000 pieces. A multiple of 7 gives a line feed, else a multiple of 5 gives a quote,
// backslash, colon and space, else abc, a two-byte UTF-8 character and a space. i = 0 gives a line
// feed first.
std::string long_text() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += i % 7 == 0 ? "\n" : i % 5 == 0 ? "\"\\: " : "abc\xC3\xA9 ";
  return s;
}

// Texts a plain YAML scalar would misread: words that look like other types, indicators, comments,
// anchors, tags, directives, document markers, line breaks, spaces at either end, quotes, escapes,
// controls, Unicode separators, a NUL byte and a long mixed text.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileText,
    ::testing::Values("true", "True", "123", "-1", "1.5", "1e3", ".inf", "0x1F", "null", "~", "", "007", "yes", "no",
                      "on", "a: b", "a:b", "#x", "a #b", "- x", "-", "---", "...", "? x", ": x", "[1, 2]", "{a: 1}",
                      "&anchor", "*alias", "!tag", "!!str", "%YAML 1.2", "@x", "`x`", "|", ">", "'", "\"", "''",
                      "line1\nline2", "\n", "\n\n", "trailing\n", "\ttab", "tab\t", " leading", "trailing ", " ",
                      "a\r\nb", "\r", "quote\"s", "single'quote", "back\\slash", "\\n", "\\", "\x01\x02\x1F",
                      "\x7F", "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x8E\x89", "\xC2\x85", "\xC2\xA0",
                      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF" "bom", std::string("nul\0byte", 8),
                      long_text(),
                      // Short texts whose quoted form is longer than an implicit key may be.
                      std::string(600, '\x01'), std::string(700, '"'), std::string(1000, '\n'),
                      std::string(300, '\x7F') + std::string(300, '\\'),
                      // Escaped six or ten characters a piece: long keys from short texts.
                      repeated("\xEF\xB7\x90", 200), repeated("\xF4\x8F\xBF\xBF", 120),
                      repeated("\xC2\x85\xEF\xBB\xBF\xE2\x80\xA8", 100)));

}  // namespace
}  // namespace vesk
