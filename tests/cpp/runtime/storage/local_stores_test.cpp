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
#include "support/test_sinks.hpp"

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

// A directory where an entry's file would go (empty or not) costs that
// entry alone: the entries before and after it are written, the directory
// stays as it was with nothing written into it, and one WARN names its path.
// So it is whether the entries are written one call at a time or gathered in
// a batch.
class StorageReadinessDirectoryAtAnEntry : public StorageReadiness, public ::testing::WithParamInterface<bool> {};

TEST_P(StorageReadinessDirectoryAtAnEntry, CostsThatEntryAlone) {
  static vesk::testing::MessageRecorder skipped("skipping readiness entry");
  const bool recording = vesk::testing::add_test_sink(&skipped);
  const bool batched = GetParam();
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "an empty directory" : "a directory holding a file");
    std::filesystem::remove_all(dir_);
    write_bytes(dir_ / "a.json", "false");
    write_bytes(dir_ / "c.json", "false");
    const auto at_b = dir_ / "b.json";
    std::filesystem::create_directories(at_b);
    if (!empty) write_bytes(at_b / "inside", "mine");
    struct stat before {};
    ASSERT_EQ(::stat(at_b.c_str(), &before), 0);
    const ReadinessMap entries{{"a", true}, {"b", true}, {"c", true}, {"d", true}};
    StorageResult<void> written;
    if (batched) {
      const auto batch = store_.begin_batch();
      written = batch->add(entries);
      if (written) written = batch->commit();
    } else {
      written = store_.write_all(entries);
    }
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(read_bytes(dir_ / "a.json"), "true");
    EXPECT_EQ(read_bytes(dir_ / "c.json"), "true");
    EXPECT_EQ(read_bytes(dir_ / "d.json"), "true");
    struct stat after {};
    ASSERT_EQ(::stat(at_b.c_str(), &after), 0);
    EXPECT_TRUE(S_ISDIR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(entry_count(at_b), empty ? 0u : 1u);
    if (!empty) EXPECT_EQ(read_bytes(at_b / "inside"), "mine");
    EXPECT_EQ(entry_count(dir_), 4u);  // no temporary file stays
    if (!recording) continue;
    const auto warned = skipped.where("path", at_b.string());
    ASSERT_EQ(warned.size(), empty ? 1u : 2u);
    EXPECT_EQ(warned.back().at("error"), "I/O error: Is a directory (os error 21)");
  }
  if (!recording) GTEST_SKIP() << "another log sink is installed; the warning is not observable";
}

INSTANTIATE_TEST_SUITE_P(Table, StorageReadinessDirectoryAtAnEntry, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "in_a_batch" : "by_write_all"; });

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

// A stray entry among the real ones: something that is no regular file, or
// a file that cannot be read, where an entry's file would be. It counts as no
// entry, with one WARN naming its path; every real entry is still read (a
// link to a regular file is read as the file it leads to), and nothing waits
// on a pipe.
struct StrayCase {
  const char* name;
  void (*make)(const std::filesystem::path& entry, const std::filesystem::path& scratch);
  const char* error;  // the WARN's `error`
};
void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class StorageReadinessStray : public StorageReadiness, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StorageReadinessStray, CountsAsNoEntryAndCostsNoOther) {
  static vesk::testing::MessageRecorder skipped("skipping readiness entry");
  const bool recording = vesk::testing::add_test_sink(&skipped);
  const StrayCase& c = GetParam();
  write_bytes(dir_ / "a.json", "true");
  write_bytes(dir_ / "b.json", "false");
  write_bytes(root_ / "elsewhere.json", "true");
  std::filesystem::create_symlink(root_ / "elsewhere.json", dir_ / "c.json");
  c.make(dir_ / "zz.json", root_ / "scratch");
  if (std::string_view(c.name) == "file_without_read_permission" && ::access((dir_ / "zz.json").c_str(), R_OK) == 0)
    GTEST_SKIP() << "this process reads files without read permission (it runs as root)";
  auto read = std::async(std::launch::async, [&] { return store_.read_all(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reading waits on the entry";
  const auto all = read.get();
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(*all, (ReadinessMap{{"a", true}, {"b", false}, {"c", true}}));
  if (!recording) GTEST_SKIP() << "another log sink is installed; the warning is not observable";
  const auto warned = skipped.where("path", (dir_ / "zz.json").string());
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("error"), c.error);
  for (const char* real : {"a.json", "b.json", "c.json"}) EXPECT_TRUE(skipped.where("path", (dir_ / real).string()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StorageReadinessStray,
    ::testing::Values(
        StrayCase{"directory",
                  [](const auto& entry, const auto&) { std::filesystem::create_directories(entry / "inside.json"); },
                  "I/O error: Is a directory (os error 21)"},
        StrayCase{"socket", [](const auto& entry, const auto&) { ASSERT_EQ(::mknod(entry.c_str(), S_IFSOCK | 0644, 0), 0); },
                  "I/O error: not a regular file"},
        StrayCase{"fifo", [](const auto& entry, const auto&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0); },
                  "I/O error: not a regular file"},
        StrayCase{"device", [](const auto& entry, const auto&) { std::filesystem::create_symlink("/dev/null", entry); },
                  "I/O error: not a regular file"},
        StrayCase{"link_to_a_directory",
                  [](const auto& entry, const auto& scratch) {
                    std::filesystem::create_directories(scratch);
                    std::filesystem::create_directory_symlink(scratch, entry);
                  },
                  "I/O error: Is a directory (os error 21)"},
        StrayCase{"dangling_link",
                  [](const auto& entry, const auto& scratch) { std::filesystem::create_symlink(scratch, entry); },
                  "I/O error: No such file or directory (os error 2)"},
        // A regular file whose read fails: this process's own memory, read
        // from its start, which is never mapped.
        StrayCase{"regular_file_that_cannot_be_read",
                  [](const auto& entry, const auto&) { std::filesystem::create_symlink("/proc/self/mem", entry); },
                  "I/O error: Input/output error (os error 5)"},
        StrayCase{"file_without_read_permission",
                  [](const auto& entry, const auto&) {
                    write_bytes(entry, "true");
                    std::filesystem::permissions(entry, std::filesystem::perms::none);
                  },
                  "I/O error: Permission denied (os error 13)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StorageReadiness, DirectoryThatIsAFileIsAnIoError) {
  write_bytes(dir_, "not a directory");
  const auto r = store_.read_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
  EXPECT_FALSE(store_.write_all({{"a", true}}).has_value());
}

}  // namespace
}  // namespace vesk::runtime::storage
