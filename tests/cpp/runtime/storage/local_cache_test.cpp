#include "runtime/storage/local_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "support/crypto.hpp"
#include "support/record.hpp"
#include "support/test_dir.hpp"
#include "support/test_sinks.hpp"

namespace vesk::runtime::storage {
namespace {

using evaluate::AssetEvalResult;
using evaluate::ConditionResult;
using evaluate::ConditionStatus;
using vesk::testing::entry_count;
using vesk::testing::ok;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

ConditionCacheEntry entry(std::string name, ConditionStatus status) {
  return ConditionCacheEntry{ConditionResult{std::move(name), "SQL", std::move(status)}, "2024-01-05T10:00:00+00:00"};
}

class StorageConditionCache : public ::testing::Test {
 protected:
  TestDir root_{"ccache"};
  std::filesystem::path dir_ = root_ / "cache" / "evaluate";
  LocalConditionCache cache_{dir_};
};

TEST_F(StorageConditionCache, WritesOneFilePerConditionAndReadsThemBack) {
  const ConditionCacheMap entries{{"fresh", entry("fresh", ConditionStatus::ready())},
                                  {"rows.v2", entry("rows.v2", ConditionStatus::drifted("0 rows"))}};
  ASSERT_TRUE(cache_.write("orders", entries).has_value());
  EXPECT_EQ(read_bytes(dir_ / "orders" / "rows.v2.json"),
            "{\n  \"result\": {\n    \"conditionName\": \"rows.v2\",\n    \"conditionType\": \"SQL\",\n"
            "    \"status\": {\n      \"state\": \"drifted\",\n      \"reason\": \"0 rows\"\n    }\n  },\n"
            "  \"cached_at\": \"2024-01-05T10:00:00+00:00\"\n}");
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<ConditionCacheMap>(entries));  // keyed by name, dot kept
  EXPECT_EQ(entry_count(dir_ / "orders"), 2u);
}

// Written again, each entry keeps a staging file beside it (hidden, not
// ".json"): reads see the newest entries and nothing else.
TEST_F(StorageConditionCache, RewrittenEntriesReadBackTheNewestOnly) {
  ASSERT_TRUE(cache_.write("orders", {{"fresh", entry("fresh", ConditionStatus::ready())}}).has_value());
  const ConditionCacheMap newer{{"fresh", entry("fresh", ConditionStatus::drifted("stale by 2h"))}};
  ASSERT_TRUE(cache_.write("orders", newer).has_value());
  ASSERT_TRUE(cache_.write("orders", newer).has_value());
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<ConditionCacheMap>(newer));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "orders")) names.insert(e.path().filename().string());
  const std::string stage = std::filesystem::path(fs::staging_file_of(dir_ / "orders" / "fresh.json")).filename();
  EXPECT_EQ(names, (std::set<std::string>{"fresh.json", stage}));
}

TEST_F(StorageConditionCache, NothingCachedIsNoneNeverAnEmptyMap) {
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<ConditionCacheMap>());
  std::filesystem::create_directories(dir_ / "orders");
  write_bytes(dir_ / "orders" / "notes.txt", "ignored");
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<ConditionCacheMap>());
}

TEST_F(StorageConditionCache, OneMalformedEntryFailsTheWholeRead) {
  ASSERT_TRUE(cache_.write_condition("orders", "good", entry("good", ConditionStatus::ready())).has_value());
  write_bytes(dir_ / "orders" / "bad.json", R"({"result":{"conditionName":"bad","conditionType":"SQL"},"cached_at":"t"})");
  const auto r = cache_.read("orders");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Json);
  EXPECT_NE(r.error().display().find("missing field `status`"), std::string::npos) << r.error().display();
}

TEST_F(StorageConditionCache, AnAssetNameIsCheckedAConditionNameNeverLeavesItsAssetsDirectory) {
  const auto kept = cache_.write_condition("orders", "../../x", entry("../../x", ConditionStatus::ready()));
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(ok(cache_.read("orders")),
            std::optional<ConditionCacheMap>(ConditionCacheMap{{"../../x", entry("../../x", ConditionStatus::ready())}}));
  EXPECT_EQ(entry_count(root_.path()), 1u);
  EXPECT_EQ(entry_count(dir_), 1u);
  const auto bad_asset = cache_.write_condition("..", "c", entry("c", ConditionStatus::ready()));
  ASSERT_FALSE(bad_asset.has_value());
  EXPECT_EQ(bad_asset.error().display(), "invalid filename: ..");
  EXPECT_EQ(cache_.read("a/b").error().kind, StorageError::Kind::InvalidFilename);
}

// A directory where "b" keeps its entry: "a" is written, "b" fails naming
// the path, and "d" is not tried.
TEST_F(StorageConditionCache, WriteStopsAtTheFirstFailureKeepingEarlierEntries) {
  const ConditionCacheMap entries{{"a", entry("a", ConditionStatus::ready())},
                                  {"b", entry("b", ConditionStatus::ready())},
                                  {"d", entry("d", ConditionStatus::ready())}};
  std::filesystem::create_directories(dir_ / "orders" / "b.json" / "inside");
  const auto written = cache_.write("orders", entries);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().display().find("b.json"), std::string::npos) << written.error().display();
  std::filesystem::remove_all(dir_ / "orders" / "b.json");
  const auto read = cache_.read("orders");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), 1u);
  EXPECT_TRUE((*read)->contains("a"));
}

// ---- condition names that cannot be file names ---------------------------------

std::string hashed_stem(std::string_view name) { return "sha256-" + crypto::sha256_hex(name); }
std::string hashed_file(std::string_view name) { return hashed_stem(name) + ".json"; }
std::set<std::string> json_files(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".json") out.insert(e.path().filename().string());
  return out;
}
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A name that fits a file keeps the file "{name}.json" that earlier entries
// were written to, and such a file is read as that name's entry.
class ConditionCacheFitNames : public StorageConditionCache, public ::testing::WithParamInterface<std::string> {};

TEST_P(ConditionCacheFitNames, KeepTheirOwnFileName) {
  const std::string& name = GetParam();
  const auto written = cache_.write_condition("orders", name, entry(name, ConditionStatus::ready()));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "orders" / (name + ".json")));
  EXPECT_EQ(ok(cache_.read("orders")),
            std::optional<ConditionCacheMap>(ConditionCacheMap{{name, entry(name, ConditionStatus::ready())}}));
}

INSTANTIATE_TEST_SUITE_P(Table, ConditionCacheFitNames,
                         ::testing::Values("fresh", "rows.v2", ".hidden", "..a", "a b", "x.", std::string(250, 'c'),
                                           repeated("\u00e9", 125),  // 250 bytes in two-byte letters
                                           "sha256-not-a-digest", "sha256-" + std::string(63, 'a')));

struct UnfitName {
  std::string label;
  std::string name;
  friend void PrintTo(const UnfitName& c, std::ostream* os) { *os << c.label; }
};

// Every other name is cached too: under "sha256-{h}.json" in its asset's
// directory (`h` the SHA-256 of the name in hexadecimal), found again under
// the name itself, rewritten in place, and nothing outside the directory.
class ConditionCacheUnfitNames : public StorageConditionCache, public ::testing::WithParamInterface<UnfitName> {};

TEST_P(ConditionCacheUnfitNames, AreCachedUnderAHashOfTheName) {
  const std::string& name = GetParam().name;
  ASSERT_TRUE(cache_.write_condition("orders", "plain", entry("plain", ConditionStatus::ready())).has_value());
  for (const char* reason : {"first", "second"}) {
    const auto written = cache_.write_condition("orders", name, entry(name, ConditionStatus::drifted(reason)));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    const ConditionCacheMap expected{{"plain", entry("plain", ConditionStatus::ready())},
                                     {name, entry(name, ConditionStatus::drifted(reason))}};
    EXPECT_EQ(ok(cache_.read("orders")), std::optional<ConditionCacheMap>(expected)) << reason;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "orders" / hashed_file(name)));
  EXPECT_EQ(json_files(dir_ / "orders"), (std::set<std::string>{"plain.json", hashed_file(name)}));
  EXPECT_EQ(entry_count(dir_), 1u);
  EXPECT_EQ(entry_count(root_.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConditionCacheUnfitNames,
    ::testing::Values(UnfitName{"bytes_300", std::string(300, 'c')},
                      // 251 bytes: 256 with ".json"
                      UnfitName{"bytes_251", std::string(251, 'c')},
                      UnfitName{"two_byte_letters_252", repeated("\u00e9", 126)},
                      UnfitName{"slash", "rows/v2"}, UnfitName{"climbing", "../../x"}, UnfitName{"backslash", "a\\b"},
                      UnfitName{"dot", "."}, UnfitName{"two_dots", ".."}, UnfitName{"nul", std::string("x\0y", 3)},
                      // A name of the hashed form is hashed itself, so no file name serves two names.
                      UnfitName{"hashed_form", "sha256-" + crypto::sha256_hex("rows/v2")}),
    [](const auto& info) { return info.param.label; });

// Two long names alike but for their last byte, and a name shaped like the
// other's hashed file name: each keeps its own entry.
TEST_F(StorageConditionCache, NamesAlikeNeverShareAnEntry) {
  const std::string one = std::string(299, 'c') + "1";
  const std::string two = std::string(299, 'c') + "2";
  const std::string shaped = hashed_stem("rows/v2");
  const ConditionCacheMap entries{{one, entry(one, ConditionStatus::ready())},
                                  {two, entry(two, ConditionStatus::drifted("0 rows"))},
                                  {"rows/v2", entry("rows/v2", ConditionStatus::drifted("stale"))},
                                  {shaped, entry(shaped, ConditionStatus::ready())}};
  ASSERT_TRUE(cache_.write("orders", entries).has_value());
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<ConditionCacheMap>(entries));
  EXPECT_EQ(json_files(dir_ / "orders"),
            (std::set<std::string>{hashed_file(one), hashed_file(two), hashed_file("rows/v2"), hashed_file(shaped)}));
}

// A hashed file is taken only for the name it is the hash of: one holding
// another name's result (copied, or left by hand) is not that name's entry,
// and a file "sha256-{h}.json" of a name literally so called is no longer
// read as its entry (that name is cached under its own hash now).
TEST_F(StorageConditionCache, AHashedFileIsTakenOnlyForItsOwnName) {
  std::filesystem::create_directories(dir_ / "orders");
  write_bytes(dir_ / "orders" / hashed_file("x"),
              to_json_text(entry("y", ConditionStatus::ready()), JsonLayout::Pretty));
  const std::string shaped = hashed_stem("y");
  write_bytes(dir_ / "orders" / (shaped + ".json"),
              to_json_text(entry(shaped, ConditionStatus::ready()), JsonLayout::Pretty));
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<ConditionCacheMap>());
}

class StorageEvalCache : public ::testing::Test {
 protected:
  TestDir root_{"ecache"};
  std::filesystem::path dir_ = root_ / "cache" / "evaluate";
  LocalCache cache_{dir_};
};

TEST_F(StorageEvalCache, WritesPrettyResultBesideTheConditionDirectory) {
  const auto result = AssetEvalResult::from_conditions(
      "orders", {ConditionResult{"fresh", "Freshness", ConditionStatus::drifted("too old")}});
  ASSERT_TRUE(cache_.write(result).has_value());
  EXPECT_EQ(read_bytes(dir_ / "orders.json"),
            "{\n  \"assetName\": \"orders\",\n  \"ready\": false,\n  \"conditions\": [\n    {\n"
            "      \"conditionName\": \"fresh\",\n      \"conditionType\": \"Freshness\",\n      \"status\": {\n"
            "        \"state\": \"drifted\",\n        \"reason\": \"too old\"\n      }\n    }\n  ]\n}");
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<AssetEvalResult>(result));
  // The per-condition cache of the same asset lives beside it.
  LocalConditionCache conditions(dir_);
  ASSERT_TRUE(conditions.write_condition("orders", "fresh", entry("fresh", ConditionStatus::ready())).has_value());
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<AssetEvalResult>(result));
}

TEST_F(StorageEvalCache, MissingIsNoneBrokenIsJsonNullIdIsAbsent) {
  EXPECT_EQ(ok(cache_.read("orders")), std::optional<AssetEvalResult>());
  write_bytes(dir_ / "broken.json", R"({"assetName":"broken","ready":true,"conditions":[)");
  EXPECT_EQ(cache_.read("broken").error().kind, StorageError::Kind::Json);
  write_bytes(dir_ / "nullid.json", R"({"assetName":"nullid","ready":true,"conditions":[],"evaluationId":null})");
  const auto r = cache_.read("nullid");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_FALSE((*r)->evaluation_id.has_value());
}

// Both caches make their directories at the write that misses them: at the
// first one, and again when the directories were removed in between.
TEST_F(StorageEvalCache, WritesMakeTheDirectoriesWhenMissing) {
  const auto result = AssetEvalResult::from_conditions("orders", {});
  LocalConditionCache conditions(dir_);
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove_all(root_ / "cache");
    ASSERT_TRUE(cache_.write(result).has_value()) << round;
    EXPECT_EQ(ok(cache_.read("orders")), std::optional<AssetEvalResult>(result));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(conditions.write_condition("orders", "fresh", entry("fresh", ConditionStatus::ready())).has_value());
    const auto read = ok(conditions.read("orders"));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->contains("fresh"));
  }
}

// An asset may be named after another's staging file of before
// (".a.json.stage"): its condition-cache directory and the other's entry
// live side by side, written in either order.
TEST_F(StorageEvalCache, AnAssetNamedLikeAStagingFileKeepsItsConditionCache) {
  LocalConditionCache conditions(dir_);
  const std::string other = ".a.json.stage";
  const auto result = AssetEvalResult::from_conditions("a", {});
  for (bool evaluation_first : {true, false}) {
    SCOPED_TRACE(evaluation_first ? "evaluation cache first" : "condition cache first");
    std::filesystem::remove_all(dir_);
    for (int round = 0; round < 2; ++round) {
      if (evaluation_first) {
        const auto written = cache_.write(result);
        ASSERT_TRUE(written.has_value()) << written.error().display();
      }
      const auto kept = conditions.write_condition(other, "c", entry("c", ConditionStatus::ready()));
      ASSERT_TRUE(kept.has_value()) << kept.error().display();
      if (!evaluation_first) {
        const auto written = cache_.write(result);
        ASSERT_TRUE(written.has_value()) << written.error().display();
      }
    }
    EXPECT_EQ(ok(cache_.read("a")), std::optional<AssetEvalResult>(result));
    const auto read = ok(conditions.read(other));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->contains("c"));
  }
}

// The longest asset name compilation lets through (250 bytes) is cached and
// read back, in both caches.
TEST_F(StorageEvalCache, TheLongestAssetNameIsCached) {
  const std::string name(250, 'n');
  const auto result = AssetEvalResult::from_conditions(name, {});
  LocalConditionCache conditions(dir_);
  for (int round = 0; round < 3; ++round) {
    const auto written = cache_.write(result);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(ok(cache_.read(name)), std::optional<AssetEvalResult>(result));
    const auto kept = conditions.write_condition(name, std::string(250, 'c'), entry("c", ConditionStatus::ready()));
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
  }
  const auto read = ok(conditions.read(name));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 1u);
}

int no_locks(int, int) {
  errno = ENOLCK;
  return -1;
}

// Counts one log message.
class MessageCount final : public vesk::log::Sink {
 public:
  explicit MessageCount(std::string message) : message_(std::move(message)) {}
  bool enabled(vesk::log::Level, std::string_view) const override { return true; }
  void write(vesk::log::Level, std::string_view, std::string_view message, const vesk::log::Fields&) override {
    if (message == message_) ++count;
  }
  std::atomic<int> count{0};

 private:
  std::string message_;
};

// On a file system without locks both caches write and read, replacing
// their files by renaming new ones (no staging files), which is logged once
// (no other test of this program meets such a file system).
TEST_F(StorageEvalCache, WithoutLocksBothCachesReplaceTheirFilesByRenaming) {
  static MessageCount told("file system takes no locks, cache files are replaced by renaming a new file");
  ASSERT_TRUE(vesk::testing::add_test_sink(&told));
  const LocalCache cache(dir_, &no_locks);
  const LocalConditionCache conditions(dir_, &no_locks);
  for (const char* reason : {"first", "second"}) {
    const auto result = AssetEvalResult::from_conditions(
        "orders", {ConditionResult{"fresh", "Freshness", ConditionStatus::drifted(reason)}});
    const auto written = cache.write(result);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(ok(cache.read("orders")), std::optional<AssetEvalResult>(result));
    const auto kept = conditions.write_condition("orders", "fresh", entry("fresh", ConditionStatus::drifted(reason)));
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    const auto read = ok(conditions.read("orders"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->at("fresh").result.status, ConditionStatus::drifted(reason));
  }
  EXPECT_EQ(entry_count(dir_), 2u);  // orders.json and orders/
  EXPECT_EQ(entry_count(dir_ / "orders"), 1u);
  EXPECT_EQ(told.count.load(), 1);
}

TEST_F(StorageEvalCache, WriteCreatesTheDirectoryBeforeCheckingTheName) {
  auto result = AssetEvalResult::from_conditions("a/b", {});
  const auto r = cache_.write(result);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid filename: a/b");
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
}

}  // namespace
}  // namespace vesk::runtime::storage
