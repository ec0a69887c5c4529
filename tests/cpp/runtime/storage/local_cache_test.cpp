#include "runtime/storage/local_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>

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

TEST_F(StorageConditionCache, ConditionNameIsCheckedAfterTheAssetDirectoryIsCreated) {
  const auto r = cache_.write_condition("orders", "../../x", entry("x", ConditionStatus::ready()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid filename: ../../x");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "orders"));
  const auto bad_asset = cache_.write_condition("..", "c", entry("c", ConditionStatus::ready()));
  ASSERT_FALSE(bad_asset.has_value());
  EXPECT_EQ(bad_asset.error().kind, StorageError::Kind::InvalidFilename);
  EXPECT_EQ(cache_.read("a/b").error().kind, StorageError::Kind::InvalidFilename);
}

TEST_F(StorageConditionCache, WriteStopsAtTheFirstFailureKeepingEarlierEntries) {
  const ConditionCacheMap entries{{"a", entry("a", ConditionStatus::ready())},
                                  {"b/c", entry("b/c", ConditionStatus::ready())},
                                  {"d", entry("d", ConditionStatus::ready())}};
  ASSERT_FALSE(cache_.write("orders", entries).has_value());
  const auto read = cache_.read("orders");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), 1u);
  EXPECT_TRUE((*read)->contains("a"));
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
