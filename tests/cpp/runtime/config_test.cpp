/*
 * Tests load_config, which reads vesk.yaml from a given directory into a VeskConfig. It also tests
 * the lookups resolve_vesk_dir, resolve_default_timeout, home_dir and default_vesk_dir. Each test
 * writes the file into a fresh temporary directory through the ConfigTest fixture, which also pins
 * HOME so the default state directory is predictable. Parameterised suites cover texts that must
 * give all defaults and texts that must fail with an exact message, whose line and column point at
 * the YAML value. Failures come in two kinds: Yaml for content the parser refuses, and Io for a
 * file that cannot be read as text.
 */
#include "runtime/config.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/test_dir.hpp"

namespace vesk::runtime {
namespace {

namespace stdfs = std::filesystem;

// Pins HOME to /home/tester for each test, so defaults built from it, such as the state directory,
// compare against a fixed path.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  // Every test writes the same file name into the fixture directory; load_config is handed the
  // directory, not the file.
  void write(const std::string& text) { vesk::testing::write_bytes(dir_ / "vesk.yaml", text); }

  // tmp_ must stay declared before dir_, because members are built in declaration order and dir_
  // is taken from tmp_.path().
  vesk::testing::TestDir tmp_{"config"};
  const stdfs::path dir_ = tmp_.path();
  std::optional<std::string> old_home_;
};

// The full default VeskConfig is a local backend with no S3 settings and every optional limit
// unset. It has a one-hour lock lifetime retried every 900 seconds up to three times, the state
// directory under the pinned HOME, and a one-hour default timeout whose text is "1h".
void expect_defaults(const VeskConfig& c) {
  EXPECT_EQ(c.backend.type, "local");
  EXPECT_FALSE(c.backend.bucket || c.backend.prefix || c.backend.region);
  EXPECT_FALSE(c.notify);
  EXPECT_FALSE(c.termination_grace_period_seconds || c.max_controllers);
  EXPECT_EQ(c.lock_ttl_seconds, 3600u);
  EXPECT_EQ(c.lock_retry_interval_seconds, 900u);
  EXPECT_EQ(c.lock_retry_max_attempts, 3u);
  EXPECT_FALSE(c.max_evaluate_concurrency || c.max_sync_concurrency);
  EXPECT_EQ(c.vesk_dir, stdfs::path("/home/tester/.vesk"));
  EXPECT_FALSE(c.export_config);
  EXPECT_EQ(c.default_timeout.text(), "1h");
  EXPECT_EQ(c.default_timeout.secs(), 3600u);
}

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  const auto c = load_config(dir_);
  // The streamed message is built only when the assertion fails, which is when c holds an error,
  // so calling error() there is valid.
  ASSERT_TRUE(c.has_value()) << c.error().display();
  expect_defaults(*c);
}

class ConfigDefaults : public ConfigTest, public ::testing::WithParamInterface<const char*> {};

// These files all load as if the file were missing: no usable content, unknown keys even when
// repeated, a null backend, or nulls on the optional keys.
TEST_P(ConfigDefaults, EmptyishFilesGiveDefaults) {
  write(GetParam());
  const auto c = load_config(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  expect_defaults(*c);
}

INSTANTIATE_TEST_SUITE_P(Config, ConfigDefaults,
                         ::testing::Values("", "# only a comment\n", "---\n", "~\n",
                                           "status: {a: 1}\nstatus: [2]\n",          // unknown, twice
                                           "backend: ~\n",                           // null backend: all defaults
                                           "backend:\n  colour: blue\n  colour: red\n",
                                           "export: ~\nnotify: null\nmaxControllers: ~\n"));

struct ErrorCase {
  const char* yaml;
  const char* display;
};

class ConfigErrors : public ConfigTest, public ::testing::WithParamInterface<ErrorCase> {};

// Columns are 1-based and point at the value. In "lockTtlSeconds: -1" the 16 characters before the
// value put it at column 17.
TEST_P(ConfigErrors, ExactText) {
  write(GetParam().yaml);
  const auto c = load_config(dir_);
  ASSERT_FALSE(c.has_value()) << GetParam().yaml;
  EXPECT_EQ(c.error().kind, ConfigError::Kind::Yaml);
  EXPECT_EQ(c.error().display(), GetParam().display);
}

// A null is accepted on optional keys but not on lockTtlSeconds, which always holds a value. The
// u32 limit 4294967295 loads, but one more is refused. A duplicate known key fails where duplicate
// unknown keys do not. A bad defaultTimeout carries the duration parser's own message ahead of the
// YAML position.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigErrors,
    ::testing::Values(
        ErrorCase{"export:\n  connection: wh\n", "yaml parse error: missing field `dataset` at line 2 column 3"},
        ErrorCase{"export:\n  connection: wh\n  dataset: logs\n  format: csv\n",
                  "yaml parse error: unknown variant `csv`, expected `jsonl` or `duckdb` at line 4 column 11"},
        ErrorCase{"lockRetryMaxAttempts: 4294967296\n",
                  "yaml parse error: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        ErrorCase{"lockTtlSeconds: -1\n",
                  "yaml parse error: invalid value: integer `-1`, expected u64 at line 1 column 17"},
        ErrorCase{"lockTtlSeconds: 1.5\n",
                  "yaml parse error: invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
        ErrorCase{"lockTtlSeconds: ~\n", "yaml parse error: invalid type: unit value, expected u64 at line 1 column 17"},
        ErrorCase{"lockTtlSeconds: 5\nlockTtlSeconds: 6\n",
                  "yaml parse error: duplicate field `lockTtlSeconds` at line 2 column 1"},
        ErrorCase{"- a\n- b\n", "yaml parse error: invalid type: sequence, expected struct VeskConfig at line 1 column 1"},
        ErrorCase{"notify:\n  slack: {}\n", "yaml parse error: missing field `channel` at line 2 column 10"},
        ErrorCase{"backend:\n  type: 3\n",
                  "yaml parse error: invalid type: integer `3`, expected a string at line 2 column 9"},
        ErrorCase{"defaultTimeout: soon\n",
                  "yaml parse error: expected number at 0 at line 1 column 17"},
        ErrorCase{"export: [1]\n", "yaml parse error: invalid type: sequence, expected struct ExportConfig at line 1 column 9"}));

// A second YAML document after "---" fails the whole load; only the message prefix is pinned.
TEST_F(ConfigTest, MoreThanOneDocumentIsAnError) {
  write("lockTtlSeconds: 5\n---\nlockTtlSeconds: 6\n");
  const auto c = load_config(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().display().starts_with("yaml parse error: ")) << c.error().display();
}

TEST_F(ConfigTest, SyntaxErrorIsAYamlError) {
  write("backend: [unclosed\n");
  const auto c = load_config(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().display().starts_with("yaml parse error: ")) << c.error().display();
}

// Sets every known key at once. Extra keys inside backend are ignored, and lockRetryMaxAttempts
// takes the largest u32. The export interval "1h 30m" keeps its text and reads as 5400 seconds.
TEST_F(ConfigTest, EveryKeyRead) {
  write(
      "backend: {type: s3, prefix: p/, bucket: b, region: eu-west-1, extra: [1]}\n"
      "notify: {slack: {channel: '#ops'}}\n"
      "terminationGracePeriodSeconds: 30\nmaxControllers: 4\nlockTtlSeconds: 60\n"
      "lockRetryIntervalSeconds: 5\nlockRetryMaxAttempts: 4294967295\nmaxEvaluateConcurrency: 8\n"
      "maxSyncConcurrency: 2\nveskDir: ~/state\n"
      "export: {connection: wh, dataset: logs, format: duckdb, interval: 1h 30m, timeout: 5m}\n"
      "defaultTimeout: 90m\n");
  const auto c = load_config(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->backend.type, "s3");
  EXPECT_EQ(c->backend.prefix, "p/");
  EXPECT_EQ(c->backend.bucket, "b");
  EXPECT_EQ(c->backend.region, "eu-west-1");
  ASSERT_TRUE(c->notify && c->notify->slack);
  EXPECT_EQ(c->notify->slack->channel, "#ops");
  EXPECT_EQ(c->termination_grace_period_seconds, 30u);
  EXPECT_EQ(c->max_controllers, 4u);
  EXPECT_EQ(c->lock_ttl_seconds, 60u);
  EXPECT_EQ(c->lock_retry_interval_seconds, 5u);
  EXPECT_EQ(c->lock_retry_max_attempts, 4294967295u);
  EXPECT_EQ(c->max_evaluate_concurrency, 8u);
  EXPECT_EQ(c->max_sync_concurrency, 2u);
  EXPECT_EQ(c->vesk_dir, stdfs::path("~/state"));  // kept as written: no tilde expansion
  ASSERT_TRUE(c->export_config);
  EXPECT_EQ(c->export_config->connection, "wh");
  EXPECT_EQ(c->export_config->format, ExportFormat::Duckdb);
  EXPECT_EQ(c->export_config->interval.secs(), 5400u);
  EXPECT_EQ(c->export_config->interval.text(), "1h 30m");
  ASSERT_TRUE(c->export_config->timeout);
  EXPECT_EQ(c->export_config->timeout->secs(), 300u);
  EXPECT_EQ(c->default_timeout.secs(), 5400u);
}

// With only the two required export fields, format falls back to Jsonl and interval to "30m",
// while timeout stays unset.
TEST_F(ConfigTest, ExportDefaults) {
  write("export:\n  connection: wh\n  dataset: logs\n");
  const auto c = load_config(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->export_config->format, ExportFormat::Jsonl);
  EXPECT_EQ(c->export_config->interval.text(), "30m");
  EXPECT_FALSE(c->export_config->timeout);
}

TEST_F(ConfigTest, S3WithoutBucketLoads) {
  write("backend:\n  type: s3\n");
  const auto c = load_config(dir_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->backend.type, "s3");
  EXPECT_FALSE(c->backend.bucket);
}

// A directory where the file should be makes reading fail with an Io error. resolve_vesk_dir still
// returns the HOME-based default instead of passing the error on.
TEST_F(ConfigTest, UnreadableFileIsAnIoErrorButLookupsFallBack) {
  stdfs::create_directories(dir_ / "vesk.yaml");
  const auto c = load_config(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(c.error().display(), "io error: Is a directory (os error 21)");
  EXPECT_EQ(resolve_vesk_dir(dir_), stdfs::path("/home/tester/.vesk"));
}

TEST_F(ConfigTest, InvalidUtf8IsAnIoError) {
  // A byte that cannot appear in valid UTF-8 is reported with the Io kind, not Yaml.
  write("veskDir: \xff\n");
  const auto c = load_config(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ConfigError::Kind::Io);
}

TEST_F(ConfigTest, ResolveVeskDirTakesTheConfiguredValue) {
  write("veskDir: relative/state\n");
  // A configured veskDir is returned as written, relative paths included. Once the file stops
  // parsing, the lookup falls back to the default.
  EXPECT_EQ(resolve_vesk_dir(dir_), stdfs::path("relative/state"));
  write("veskDir: [broken\n");
  EXPECT_EQ(resolve_vesk_dir(dir_), stdfs::path("/home/tester/.vesk"));
}

// resolve_default_timeout always reads the current directory.
TEST_F(ConfigTest, ResolveDefaultTimeout) {
  // Changes the working directory for the length of the test and restores it at the end. An
  // unparsable value and a missing file both fall back to one hour.
  const auto old = stdfs::current_path();
  stdfs::current_path(dir_);
  write("defaultTimeout: 90m\n");
  EXPECT_EQ(resolve_default_timeout().secs(), 5400u);
  write("defaultTimeout: soon\n");
  EXPECT_EQ(resolve_default_timeout().secs(), 3600u);
  stdfs::remove(dir_ / "vesk.yaml");
  EXPECT_EQ(resolve_default_timeout().secs(), 3600u);
  stdfs::current_path(old);
}

// An empty HOME is not used as the home, yet home_dir still finds a non-empty one. A non-empty
// HOME is used directly, with ".vesk" appended.
TEST_F(ConfigTest, HomeRule) {
  ::setenv("HOME", "", 1);  // empty: the user database decides
  const auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(default_vesk_dir(), *home / ".vesk");
  ::setenv("HOME", "/x", 1);
  EXPECT_EQ(default_vesk_dir(), stdfs::path("/x/.vesk"));
}

}  // namespace
}  // namespace vesk::runtime
