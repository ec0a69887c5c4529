#include <gtest/gtest.h>

#include <string>

#include "record_samples.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

using namespace sample;

template <class T>
ReadResult<T> read_yaml(std::string text, ScalarMode mode = ScalarMode::Typed) {
  VESK_TRY(auto doc, read_single_yaml_document(std::move(text)));
  if (!doc) return std::unexpected(ReadError{"no document", Position{}});
  return read_record<T>(doc->root(), mode);
}

template <class T>
std::string yaml_of(const T& value) {
  auto text = to_yaml_text(value);
  EXPECT_TRUE(text.has_value()) << text.error().display();
  return text.value_or("");
}

TEST(JsonWriter, WritesKeysInDeclaredOrderAndLeavesOutAbsentOptionals) {
  EXPECT_EQ(to_json_text(Meta{"m", {{"b", "2"}, {"a", "1"}}, {}}, JsonLayout::Compact),
            R"({"name":"m","labels":{"a":"1","b":"2"}})");
  EXPECT_EQ(to_json_text(Condition(Sql{"n", "q", std::nullopt}), JsonLayout::Compact),
            R"({"type":"SQL","name":"n","query":"q"})");
  EXPECT_EQ(to_json_text(Condition(Sql{"n", "q", "5m"}), JsonLayout::Compact),
            R"({"type":"SQL","name":"n","query":"q","interval":"5m"})");
  // A field marked so writes an absent value as null.
  EXPECT_EQ(to_json_text(Condition(Freshness{"f", "1h", "5m", std::nullopt}), JsonLayout::Compact),
            R"({"type":"Freshness","name":"f","maxAge":"1h","interval":"5m","column":null})");
  EXPECT_EQ(to_json_text(Status(Drifted{"late"}), JsonLayout::Pretty),
            "{\n  \"state\": \"drifted\",\n  \"reason\": \"late\"\n}");
  EXPECT_EQ(to_json_text(Status(Ready{}), JsonLayout::Compact), R"({"state":"ready"})");
}

TEST(JsonWriter, WritesNumbersFlagsEnumsAndCodecs) {
  Config config;
  config.backend = Backend{"gcs", std::nullopt};
  config.max_controllers = 7;
  config.lock_ttl = 18446744073709551615u;
  config.attempts = 3;
  config.format = Format::Duckdb;
  config.ratio = 0.1;
  config.enabled = true;
  config.timeout = Seconds{90};
  EXPECT_EQ(to_json_text(config, JsonLayout::Compact),
            R"({"backend":{"type":"gcs"},"maxControllers":7,"lockTtlSeconds":18446744073709551615,)"
            R"("lockRetryMaxAttempts":3,"format":"duckdb","ratio":0.1,"enabled":true,"timeout":"90s"})");
  auto back = read_json_record<Config>(to_json_text(config, JsonLayout::Pretty));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, config);
}

TEST(YamlWriter, QuotesEveryTextAndWritesNullAsNull) {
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
  EXPECT_FALSE(read_yaml<Boxed>("name: a\nslack: [x]\n").has_value());

  Boxed original{"a", Slack{"#ops"}};
  Boxed copy = original;
  copy.slack->channel = "#elsewhere";
  EXPECT_EQ(original.slack->channel, "#ops");
  EXPECT_NE(copy, original);
  copy = original;
  EXPECT_EQ(copy, original);
  copy.slack = std::nullopt;
  EXPECT_NE(copy, original);
  EXPECT_EQ(Boxed{"a"}, (Boxed{"a", std::nullopt}));
}
TEST(YamlWriter, WritesFloatsThatReadBackAsTheSameFloats) {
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
  const Texts texts{s, {s, s}, {{s, s}, {"k", s}}, s};

  const std::string yaml = yaml_of(texts);
  auto from_yaml = read_yaml<Texts>(yaml);
  ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().display() << "\n" << yaml;
  EXPECT_EQ(*from_yaml, texts) << yaml;
  auto direct = read_yaml<Texts>(yaml, ScalarMode::Direct);
  ASSERT_TRUE(direct.has_value()) << direct.error().display();
  EXPECT_EQ(*direct, texts) << yaml;

  const std::string json = to_json_text(texts, JsonLayout::Pretty);
  auto from_json = read_json_record<Texts>(json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().display() << "\n" << json;
  EXPECT_EQ(*from_json, texts) << json;
}

struct NoncharacterCase {
  std::string text;
  std::string in_yaml;
};

class NoncharacterText : public ::testing::TestWithParam<NoncharacterCase> {};

// YAML as written cannot carry Unicode's noncharacters: each reads back as
// U+FFFD, the same wherever the text stands, and the written text is stable.
// JSON carries them. Their neighbours are kept as they are.
TEST_P(NoncharacterText, ReadsBackFromYamlAsTheReplacementCharacterAndFromJsonAsItIs) {
  const auto& [s, in_yaml] = GetParam();
  const Texts texts{s, {s, s}, {{s, s}, {"k", s}}, s};
  const Texts replaced{in_yaml, {in_yaml, in_yaml}, {{in_yaml, in_yaml}, {"k", in_yaml}}, in_yaml};

  const std::string yaml = yaml_of(texts);
  for (ScalarMode mode : {ScalarMode::Typed, ScalarMode::Direct}) {
    auto back = read_yaml<Texts>(yaml, mode);
    ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << yaml;
    EXPECT_EQ(*back, replaced) << yaml;
    EXPECT_EQ(yaml_of(*back), yaml);
  }
  auto from_json = read_json_record<Texts>(to_json_text(texts, JsonLayout::Compact));
  ASSERT_TRUE(from_json.has_value()) << from_json.error().display();
  EXPECT_EQ(*from_json, texts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoncharacterText,
    ::testing::Values(NoncharacterCase{"qu\xEF\xBF\xBFoted", "qu\xEF\xBF\xBDoted"},                 // U+FFFF
                      NoncharacterCase{"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                             // U+FFFE
                      NoncharacterCase{"\xEF\xB7\x90-\xEF\xB7\xAF", "\xEF\xBF\xBD-\xEF\xBF\xBD"},  // U+FDD0, U+FDEF
                      NoncharacterCase{"\xF0\x9F\xBF\xBF\xF4\x8F\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+1FFFF, U+10FFFE
                      // Not noncharacters: U+FDCF, U+FDF0, U+FFFC, U+FFFD, U+1FFFD.
                      NoncharacterCase{"\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBC\xEF\xBF\xBD\xF0\x9F\xBF\xBD",
                                       "\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBC\xEF\xBF\xBD\xF0\x9F\xBF\xBD"}));

std::string long_text() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += i % 7 == 0 ? "\n" : i % 5 == 0 ? "\"\\: " : "abc\xC3\xA9 ";
  return s;
}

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
                      std::string(300, '\x7F') + std::string(300, '\\')));

}  // namespace
}  // namespace vesk
