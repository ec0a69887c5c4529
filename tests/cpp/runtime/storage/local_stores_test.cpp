#include "runtime/storage/local.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::storage {
namespace {

using serve::SuspendedInfo;
using vesk::testing::entry_count;
using vesk::testing::ok;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

class StorageSuspended : public ::testing::Test {
 protected:
  TestDir root_{"suspended"};
  std::filesystem::path dir_ = root_ / "suspended";
  LocalSuspendedStore store_{dir_};
};

TEST_F(StorageSuspended, WritesPrettyJsonWithoutFinalNewlineAndReadsItBack) {
  const SuspendedInfo info{"orders", "manual halt", "2024-05-01T09:30:00+00:00", "exec-1"};
  ASSERT_TRUE(store_.write(info).has_value());
  EXPECT_EQ(read_bytes(dir_ / "orders.json"),
            "{\n  \"asset_name\": \"orders\",\n  \"reason\": \"manual halt\",\n"
            "  \"suspended_at\": \"2024-05-01T09:30:00+00:00\",\n  \"execution_id\": \"exec-1\"\n}");
  EXPECT_EQ(ok(store_.read("orders")), std::optional<SuspendedInfo>(info));
  EXPECT_EQ(store_.exists("orders"), true);
  EXPECT_EQ(entry_count(dir_), 1u);  // no temporary file left behind
}

TEST_F(StorageSuspended, AbsentExecutionIdIsLeftOutAndNullReadsAsAbsent) {
  ASSERT_TRUE(store_.write(SuspendedInfo{"a", "r", "t", std::nullopt}).has_value());
  EXPECT_EQ(read_bytes(dir_ / "a.json"), "{\n  \"asset_name\": \"a\",\n  \"reason\": \"r\",\n  \"suspended_at\": \"t\"\n}");
  write_bytes(dir_ / "b.json",
              R"({"suspended_at":"t","execution_id":null,"asset_name":"b","reason":"r","other":1})");
  const auto read = store_.read("b");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_FALSE((*read)->execution_id.has_value());
  ASSERT_TRUE(store_.write(**read).has_value());
  EXPECT_EQ(read_bytes(dir_ / "b.json").find("execution_id"), std::string::npos);
}

TEST_F(StorageSuspended, MissingFlagIsNoneAndItsRemovalSucceeds) {
  EXPECT_EQ(ok(store_.read("orders")), std::optional<SuspendedInfo>());
  EXPECT_EQ(store_.exists("orders"), false);
  EXPECT_TRUE(store_.remove("orders").has_value());
  ASSERT_TRUE(store_.write(SuspendedInfo{"orders", "r", "t", std::nullopt}).has_value());
  EXPECT_TRUE(store_.remove("orders").has_value());
  EXPECT_EQ(store_.exists("orders"), false);
}

TEST_F(StorageSuspended, BrokenFlagIsAJsonErrorNamingTheRecord) {
  write_bytes(dir_ / "a.json", R"({"asset_name":"a","reason":"r"})");
  write_bytes(dir_ / "b.json", R"({"asset_name":"b","reason":1,"suspended_at":"t"})");
  write_bytes(dir_ / "c.json", R"({"asset_name":"c","reason":"r","reason":"s","suspended_at":"t"})");
  EXPECT_EQ(store_.read("a").error().display(),
            "failed to serialize/deserialize: missing field `suspended_at` at line 1 column 1");
  EXPECT_TRUE(store_.read("b").error().display().starts_with(
      "failed to serialize/deserialize: invalid type: integer `1`, expected a string"));
  EXPECT_TRUE(store_.read("c").error().display().starts_with(
      "failed to serialize/deserialize: duplicate field `reason`"));
  write_bytes(dir_ / "d.json", "[1]");
  EXPECT_TRUE(store_.read("d").error().display().find("expected struct SuspendedInfo") != std::string::npos)
      << store_.read("d").error().display();
}

TEST_F(StorageSuspended, UnreadableFlagIsAnIoErrorNotAbsent) {
  std::filesystem::create_directories(dir_ / "orders.json");
  const auto r = store_.read("orders");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
  EXPECT_EQ(r.error().os_code, EISDIR);
}

TEST_F(StorageSuspended, EveryOperationChecksTheName) {
  const auto is_refused = [](const auto& r) {
    return !r.has_value() && r.error().kind == StorageError::Kind::InvalidFilename;
  };
  EXPECT_TRUE(is_refused(store_.write(SuspendedInfo{"../x", "r", "t", std::nullopt})));
  EXPECT_TRUE(is_refused(store_.read("a/b")));
  EXPECT_TRUE(is_refused(store_.remove("..")));
  EXPECT_TRUE(is_refused(store_.exists("")));
  EXPECT_FALSE(std::filesystem::exists(root_ / "x.json"));
}

TEST_F(StorageSuspended, DebugDescriptionNamesTheClassAndDirectory) {
  EXPECT_EQ(LocalSuspendedStore("/state/suspended").debug_description(),
            R"(LocalSuspendedStore { dir: "/state/suspended" })");
  EXPECT_EQ(LocalReadinessStore("rel/readiness").debug_description(), R"(LocalReadinessStore { dir: "rel/readiness" })");
}

// A reader racing a writer sees one whole flag or the other, never a torn one.
TEST_F(StorageSuspended, ConcurrentReadersNeverSeeATornFlag) {
  const SuspendedInfo small{"orders", "r", "t", std::nullopt};
  const SuspendedInfo large{"orders", std::string(100000, 'x'), "t", "exec"};
  ASSERT_TRUE(store_.write(small).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const auto r = store_.read("orders");
      if (!r || !r->has_value() || (**r != small && **r != large)) ++bad;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_.write(i % 2 ? small : large).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

class StorageReadiness : public ::testing::Test {
 protected:
  TestDir root_{"readiness"};
  std::filesystem::path dir_ = root_ / "readiness";
  LocalReadinessStore store_{dir_};
};

TEST_F(StorageReadiness, WritesBareLiteralsAndKeepsOtherEntries) {
  ASSERT_TRUE(store_.write_all({{"a", true}, {"b", false}}).has_value());
  EXPECT_EQ(read_bytes(dir_ / "a.json"), "true");
  EXPECT_EQ(read_bytes(dir_ / "b.json"), "false");
  ASSERT_TRUE(store_.write_all({{"a", false}, {"c", true}}).has_value());
  EXPECT_EQ(store_.read_all(), (ReadinessMap{{"a", false}, {"b", false}, {"c", true}}));
}

// A write of an unchanged value leaves the file alone (the same file, not a
// replaced one); a changed value or a file that holds another text is written.
TEST_F(StorageReadiness, AnEntryThatAlreadyHoldsItsValueIsLeftAsItIs) {
  ASSERT_TRUE(store_.write_all({{"a", true}, {"b", false}, {"c", true}}).has_value());
  write_bytes(dir_ / "c.json", "true\n");
  const auto inode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto a = inode("a.json"), b = inode("b.json"), c = inode("c.json");
  ASSERT_TRUE(store_.write_all({{"a", true}, {"b", true}, {"c", true}}).has_value());
  EXPECT_EQ(inode("a.json"), a);
  EXPECT_NE(inode("b.json"), b);
  EXPECT_NE(inode("c.json"), c);
  EXPECT_EQ(read_bytes(dir_ / "b.json"), "true");
  EXPECT_EQ(read_bytes(dir_ / "c.json"), "true");
}

TEST_F(StorageReadiness, EmptyMapOnlyCreatesTheDirectoryAndMissingDirectoryReadsEmpty) {
  EXPECT_EQ(store_.read_all(), ReadinessMap{});
  ASSERT_TRUE(store_.write_all({}).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  EXPECT_EQ(entry_count(dir_), 0u);
}

TEST_F(StorageReadiness, RefusedNameStopsTheWriteAndKeepsWhatWasWritten) {
  // std::map order: "a" is written before "a/b" is refused.
  const auto r = store_.write_all({{"a", true}, {"a/b", true}, {"b", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid filename: a/b");
  EXPECT_EQ(store_.read_all(), (ReadinessMap{{"a", true}}));
}

// A batch's parts are in the store only once it is committed; a name staged
// twice ends with its last value, also when that value is the one on disk
// (it is compared with what the batch will write, not with the disk).
TEST_F(StorageReadiness, ABatchWritesItsPartsTogetherAtItsCommit) {
  ASSERT_TRUE(store_.write_all({{"a", true}, {"b", true}}).has_value());
  const auto inode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto b = inode("b.json");
  const auto batch = store_.begin_batch();
  ASSERT_NE(batch, nullptr);
  ASSERT_TRUE(batch->add({{"a", false}, {"c", true}}).has_value());
  ASSERT_TRUE(batch->add({{"a", true}, {"b", true}}).has_value());
  EXPECT_EQ(store_.read_all(), (ReadinessMap{{"a", true}, {"b", true}}));
  EXPECT_EQ(read_bytes(dir_ / "a.json"), "true");
  ASSERT_TRUE(batch->commit().has_value());
  EXPECT_EQ(store_.read_all(), (ReadinessMap{{"a", true}, {"b", true}, {"c", true}}));
  EXPECT_EQ(entry_count(dir_), 3u);
  EXPECT_EQ(inode("b.json"), b);  // it held its value: left as it was
  // A refused name fails its part from that name on; the rest of the batch is written.
  const auto refused = batch->add({{"a", false}, {"a/b", true}, {"d", true}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid filename: a/b");
  ASSERT_TRUE(batch->add({{"e", false}}).has_value());
  ASSERT_TRUE(batch->commit().has_value());
  EXPECT_EQ(store_.read_all(), (ReadinessMap{{"a", false}, {"b", true}, {"c", true}, {"e", false}}));
}

// A batch into a readiness directory that does not exist yet (the first
// stop of a project) writes its parts in a fresh directory that takes the
// name at the commit, made 0777 less the umask: nothing is in the store
// before it, everything after it, and nothing else stays in the state
// directory.
TEST_F(StorageReadiness, ABatchIntoAMissingStoreMakesItsDirectoryWhole) {
  const mode_t umask_before = ::umask(002);
  const auto batch = store_.begin_batch();
  ReadinessMap part;
  for (int i = 0; i < 20; ++i) part.emplace("a" + std::to_string(i), i % 2 == 0);
  ASSERT_TRUE(batch->add(part).has_value());
  ASSERT_TRUE(batch->add({{"a0", false}, {"b", true}}).has_value());
  EXPECT_TRUE(batch->flushes_ahead());
  EXPECT_EQ(store_.read_all(), ReadinessMap{});
  EXPECT_FALSE(std::filesystem::exists(dir_));
  const auto siblings = entry_count(dir_.parent_path());
  ASSERT_TRUE(batch->commit().has_value());
  ::umask(umask_before);
  struct stat after {};
  ASSERT_EQ(::stat(dir_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0775u);
  part["a0"] = false;
  part["b"] = true;
  EXPECT_EQ(store_.read_all(), part);
  EXPECT_EQ(entry_count(dir_.parent_path()), siblings);
  // The next batch finds the directory: written into, as usual.
  ASSERT_TRUE(batch->add({{"c", true}}).has_value());
  ASSERT_TRUE(batch->commit().has_value());
  struct stat again {};
  ASSERT_EQ(::stat(dir_.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, after.st_ino);
  EXPECT_EQ(store_.read_all()->size(), 22u);
}

// A readiness directory that exists is written into, never replaced: an
// empty one keeps its inode and mode, and one reached through a link (laid
// out on another disk) stays behind its link.
struct ExistingDirCase {
  const char* name;
  bool through_link;
  bool holds_entries;
};
class StorageReadinessExisting : public StorageReadiness, public ::testing::WithParamInterface<ExistingDirCase> {};

TEST_P(StorageReadinessExisting, IsWrittenIntoAndKeepsItsInodeAndMode) {
  const auto& c = GetParam();
  const auto real = c.through_link ? root_ / "elsewhere" : dir_;
  ASSERT_EQ(::mkdir(real.c_str(), 0750), 0);
  if (c.through_link) std::filesystem::create_directory_symlink(real, dir_);
  if (c.holds_entries) write_bytes(real / "old.json", "true");
  struct stat before {};
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  const auto batch = store_.begin_batch();
  ReadinessMap part;
  for (int i = 0; i < 20; ++i) part.emplace("a" + std::to_string(i), true);
  ASSERT_TRUE(batch->add(part).has_value());
  ASSERT_TRUE(batch->commit().has_value());
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(std::filesystem::is_symlink(dir_), c.through_link);
  if (c.holds_entries) part["old"] = true;
  EXPECT_EQ(store_.read_all(), part);
  EXPECT_EQ(entry_count(real), part.size());
}

INSTANTIATE_TEST_SUITE_P(Table, StorageReadinessExisting,
                         ::testing::Values(ExistingDirCase{"empty", false, false},
                                           ExistingDirCase{"empty_behind_a_link", true, false},
                                           ExistingDirCase{"with_entries_behind_a_link", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe among the entries holds neither the reader nor the writer: it is
// skipped when read, and replaced by the entry's file when written.
TEST_F(StorageReadiness, APipeAmongTheEntriesHoldsNobody) {
  std::filesystem::create_directories(dir_);
  write_bytes(dir_ / "b.json", "true");
  ASSERT_EQ(::mkfifo((dir_ / "a.json").c_str(), 0644), 0);
  auto read = std::async(std::launch::async, [&] { return store_.read_all(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reading waits on the pipe";
  EXPECT_EQ(read.get(), (ReadinessMap{{"b", true}}));
  auto written = std::async(std::launch::async, [&]() -> StorageResult<void> {
    const auto batch = store_.begin_batch();
    VESK_CHECK(batch->add({{"a", false}, {"b", false}}));
    return batch->commit();
  });
  ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "writing waits on the pipe";
  EXPECT_TRUE(written.get().has_value());
  EXPECT_EQ(read_bytes(dir_ / "a.json"), "false");
  EXPECT_EQ(store_.read_all(), (ReadinessMap{{"a", false}, {"b", false}}));
}

// What a write killed part way left (temporary files in the directory, a
// fresh directory beside it) is removed by the next write once its process
// is gone; a running process's are left to it.
TEST_F(StorageReadiness, LeftoversOfAKilledWriteAreRemovedByTheNext) {
  const pid_t gone = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  std::filesystem::create_directories(dir_);
  write_bytes(dir_ / "a.json", "true");
  const auto dead = fmt::format(".b.json.{}.3.9f.tmp", gone);
  const auto alive = fmt::format(".c.json.{}.4.9f.tmp", ::getpid());
  write_bytes(dir_ / dead, "true");
  write_bytes(dir_ / alive, "true");
  const auto fresh = root_ / fmt::format("{}{}.1.a0.tmp", vesk::fs::temporary_name_prefix(dir_), gone);
  std::filesystem::create_directories(fresh);
  write_bytes(fresh / "x.json", "true");
  const auto batch = store_.begin_batch();
  ASSERT_TRUE(batch->add({{"d", true}}).has_value());
  ASSERT_TRUE(batch->commit().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / dead));
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(dir_ / alive));
  EXPECT_EQ(store_.read_all(), (ReadinessMap{{"a", true}, {"d", true}}));
}

// A write that fails (a full disk; here the file-size limit) commits no
// empty or torn entry: each entry keeps what it held, in a directory that
// exists (empty or not) as in one made by the batch.
TEST_F(StorageReadiness, AFailedWriteCommitsNoEmptyEntry) {
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing directory" : "missing directory");
    std::filesystem::remove_all(dir_);
    if (exists) {
      std::filesystem::create_directories(dir_);
      write_bytes(dir_ / "a.json", "true");
    }
    const auto batch = store_.begin_batch();
    {
      vesk::testing::FileSizeLimit limit(2);
      EXPECT_FALSE(batch->add({{"a", false}, {"b", false}}).has_value());
    }
    ASSERT_TRUE(batch->add({{"c", true}}).has_value());
    ASSERT_TRUE(batch->commit().has_value());
    ReadinessMap expected{{"c", true}};
    if (exists) expected["a"] = true;
    EXPECT_EQ(store_.read_all(), expected);
    EXPECT_EQ(entry_count(dir_), expected.size());
  }
}

// A batch that will flush the whole file system (16 files or more) asks for
// that flush ahead; a small one is flushed file by file and does not.
TEST_F(StorageReadiness, OnlyABatchFlushedWholeAsksForAFlushAhead) {
  const auto batch = store_.begin_batch();
  ReadinessMap part;
  for (int i = 0; i < 15; ++i) part.emplace("a" + std::to_string(i), true);
  ASSERT_TRUE(batch->add(part).has_value());
  EXPECT_FALSE(batch->flushes_ahead());
  ASSERT_TRUE(batch->add({{"a0", true}}).has_value());  // staged already with that value
  EXPECT_FALSE(batch->flushes_ahead());
  ASSERT_TRUE(batch->add({{"b", false}}).has_value());
  EXPECT_TRUE(batch->flushes_ahead());
  batch->flush_ahead();
  ASSERT_TRUE(batch->commit().has_value());
  EXPECT_FALSE(batch->flushes_ahead());
  EXPECT_EQ(store_.read_all()->size(), 16u);
}

// Threads writing at once: every entry lands, and each call returns only
// once its own entries are on disk.
TEST_F(StorageReadiness, WritersAtOnceAllLandAndSeeTheirOwnEntries) {
  constexpr int kThreads = 32;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "asset" + std::to_string(i);
      if (!store_.write_all({{name, i % 2 == 0}}).has_value()) ++missing;
      else if (read_bytes(dir_ / (name + ".json")) != (i % 2 == 0 ? "true" : "false")) ++missing;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  const auto all = store_.read_all();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads));
}

// A file that cannot take its name fails the write; what was renamed before
// it stays.
TEST_F(StorageReadiness, AWriteThatFailsFailsItsCaller) {
  std::filesystem::create_directories(dir_ / "b.json" / "inside");  // no file can take that name
  const auto r = store_.write_all({{"a", true}, {"b", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
  EXPECT_EQ(read_bytes(dir_ / "a.json"), "true");  // renamed before the failure
}

struct ListingCase {
  const char* file_name;
  const char* content;
  std::optional<std::string> name;  // the entry read_all gives, if any
  std::optional<bool> ready;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.file_name; }

class StorageReadinessListing : public StorageReadiness, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(StorageReadinessListing, TakesOnlyJsonBooleansOfJsonFiles) {
  const ListingCase& c = GetParam();
  write_bytes(dir_ / c.file_name, c.content);
  const auto all = store_.read_all();
  ASSERT_TRUE(all.has_value()) << all.error().display();
  if (c.name) {
    EXPECT_EQ(*all, (ReadinessMap{{*c.name, *c.ready}}));
  } else {
    EXPECT_EQ(*all, ReadinessMap{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    StorageReadinessListing, StorageReadinessListing,
    ::testing::Values(ListingCase{"a.json", "true", "a", true}, ListingCase{"a.json", "false", "a", false},
                      ListingCase{"a.json", " \n\ttrue\r\n", "a", true},
                      ListingCase{"a.json", "1", std::nullopt, std::nullopt},
                      ListingCase{"a.json", "yes", std::nullopt, std::nullopt},
                      ListingCase{"a.json", "\"true\"", std::nullopt, std::nullopt},
                      ListingCase{"a.json", "True", std::nullopt, std::nullopt},
                      ListingCase{"a.json", "true false", std::nullopt, std::nullopt},
                      ListingCase{"a.json", "", std::nullopt, std::nullopt},
                      ListingCase{"a.JSON", "true", std::nullopt, std::nullopt},
                      ListingCase{"a.json.bak", "true", std::nullopt, std::nullopt},
                      ListingCase{"a", "true", std::nullopt, std::nullopt},
                      ListingCase{".json", "true", std::nullopt, std::nullopt},
                      ListingCase{"..json", "true", ".", true},
                      ListingCase{"v1.2.json", "true", "v1.2", true},
                      ListingCase{"bad\xff.json", "true", "bad\xef\xbf\xbd", true}));

TEST_F(StorageReadiness, UnreadableEntryFailsTheWholeCall) {
  write_bytes(dir_ / "a.json", "true");
  std::filesystem::create_directories(dir_ / "b.json");
  const auto r = store_.read_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
}

TEST_F(StorageReadiness, DirectoryThatIsAFileIsAnIoError) {
  write_bytes(dir_, "not a directory");
  const auto r = store_.read_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
  EXPECT_FALSE(store_.write_all({{"a", true}}).has_value());
}

}  // namespace
}  // namespace vesk::runtime::storage
