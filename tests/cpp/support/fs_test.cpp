#include "support/fs.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dir.hpp"

namespace vesk::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  std::size_t entries() const { return vesk::testing::entry_count(dir_); }
  vesk::testing::TestDir tmp_{"fs"};
  const stdfs::path dir_ = tmp_.path();
};

TEST_F(FsTest, ReadMissingFileKeepsTheOsCode) {
  const auto r = read_file(dir_ / "absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

TEST_F(FsTest, ReadDirectoryFails) {
  const auto r = read_file(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EISDIR);
}

// Flushed or not, a replacement is one rename: the same guarantees to readers.
class AtomicWrite : public FsTest, public ::testing::WithParamInterface<Durability> {};

TEST_P(AtomicWrite, ReplacesAndLeavesNoTemporaryFiles) {
  const auto file = dir_ / "state.json";
  ASSERT_TRUE(write_atomic(file, "old", GetParam()).has_value());
  ASSERT_TRUE(write_atomic(file, std::string(100000, 'x'), GetParam()).has_value());
  EXPECT_EQ(read_file(file).value(), std::string(100000, 'x'));
  EXPECT_EQ(entries(), 1u);
}

TEST_P(AtomicWrite, IntoMissingDirectoryFailsCleanly) {
  const auto r = write_atomic(dir_ / "nope" / "f", "x", GetParam());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_EQ(entries(), 0u);
}

// Readers racing a writer see one whole version or the other, never a mix.
TEST_P(AtomicWrite, ConcurrentReadersNeverSeeATornFile) {
  const auto file = dir_ / "s";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(write_atomic(file, a, GetParam()).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const auto text = read_file(file);
      if (text && *text != a && *text != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_atomic(file, i % 2 ? a : b, GetParam()).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Durability, AtomicWrite, ::testing::Values(Durability::Flush, Durability::NoFlush),
                         [](const auto& info) { return info.param == Durability::Flush ? "Flush" : "NoFlush"; });

// A file replaced again and again trades places with its staging file: two
// files (two inodes) however many writes, the content always the newest.
TEST_F(FsTest, SwappingWritesReuseTheTwoFiles) {
  const auto file = dir_ / "a.json";
  ASSERT_TRUE(write_swapping(file, "first").has_value());
  EXPECT_EQ(entries(), 1u);  // nothing to trade with yet: the staging file took the name
  std::vector<ino_t> inodes;
  for (const char* content : {"second", "third, longer than before", "4th"}) {
    ASSERT_TRUE(write_swapping(file, content).has_value());
    EXPECT_EQ(read_swapped(file).value(), content);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  EXPECT_EQ(entries(), 2u);
  EXPECT_TRUE(stdfs::is_regular_file(dir_ / ".a.json.stage"));
  EXPECT_NE(inodes[0], inodes[1]);
  EXPECT_EQ(inodes[0], inodes[2]);  // the file of two writes ago, refilled
}

// Writers in several threads (each its own descriptors, as separate
// processes would have) and readers at once: every read is one whole
// version, and the last write wins.
TEST_F(FsTest, SwappingWritersAndReadersNeverTearAFile) {
  const auto file = dir_ / "s.json";
  std::vector<std::string> versions;
  for (char c : std::string("abcd")) versions.emplace_back(std::size_t{150 * 1024} + (c - 'a') * 999, c);
  ASSERT_TRUE(write_swapping(file, versions[0]).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0}, failed{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const auto text = read_swapped(file);
        if (!text) ++failed;
        else if (std::ranges::find(versions, *text) == versions.end()) ++torn;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i)
        if (!write_swapping(file, versions[(w + i) % versions.size()])) ++failed;
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(write_swapping(file, versions[3]).has_value());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_swapped(file).value(), versions[3]);
  EXPECT_EQ(entries(), 2u);
}

// A staging name that leads elsewhere (a symbolic link, or a second name of
// another file) is refused: the write would refill that other file.
TEST_F(FsTest, SwappingRefusesAStagingFileThatIsNotItsOwn) {
  const auto victim = dir_ / "victim";
  ASSERT_TRUE(write_atomic(victim, "keep me", Durability::NoFlush).has_value());
  struct Case {
    const char* name;
    void (*plant)(const stdfs::path& victim, const stdfs::path& stage);
  };
  const Case cases[] = {
      {"symbolic link", [](const stdfs::path& v, const stdfs::path& s) { stdfs::create_symlink(v, s); }},
      {"hard link", [](const stdfs::path& v, const stdfs::path& s) { stdfs::create_hard_link(v, s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "c.json";
    const auto stage = dir_ / ".c.json.stage";
    ASSERT_TRUE(write_atomic(file, "cached", Durability::NoFlush).has_value());
    c.plant(victim, stage);
    EXPECT_FALSE(write_swapping(file, "new").has_value());
    EXPECT_EQ(read_file(victim).value(), "keep me");
    EXPECT_EQ(read_file(file).value(), "cached");
    stdfs::remove(stage);
  }
}

TEST_F(FsTest, SwappingIntoAMissingDirectoryFailsCleanly) {
  const auto r = write_swapping(dir_ / "nope" / "f", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_EQ(entries(), 0u);
}

// Batches below and above the size from which one syncfs flushes them.
class FsBatch : public FsTest, public ::testing::WithParamInterface<int> {};

// Files replaced together: each holds its content (a later entry for the
// same path wins), and no temporary file stays.
TEST_P(FsBatch, ReplacesEveryFileInOrder) {
  const int n = GetParam();
  ASSERT_TRUE(write_atomic(dir_ / "f0", "old", Durability::Flush).has_value());
  std::vector<FileContent> files;
  for (int i = 0; i < n; ++i) files.push_back({dir_ / ("f" + std::to_string(i)), "v" + std::to_string(i)});
  files.push_back({dir_ / "f1", "again"});
  ASSERT_TRUE(write_atomic_all(files).has_value());
  EXPECT_EQ(entries(), static_cast<std::size_t>(n));
  EXPECT_EQ(read_file(dir_ / "f0").value(), "v0");
  EXPECT_EQ(read_file(dir_ / "f1").value(), "again");
  EXPECT_EQ(read_file(dir_ / ("f" + std::to_string(n - 1))).value(), "v" + std::to_string(n - 1));
}

// A file that cannot be written fails the batch before any file is
// replaced, wherever it stands in the batch, and leaves no temporary file.
TEST_P(FsBatch, ReplacesNothingWhenAFileCannotBeWritten) {
  const int n = GetParam();
  ASSERT_TRUE(write_atomic(dir_ / "a", "old", Durability::Flush).has_value());
  std::vector<FileContent> files{{dir_ / "a", "new"}};
  for (int i = 1; i < n; ++i) files.push_back({dir_ / ("f" + std::to_string(i)), "x"});
  files.push_back({dir_ / "missing" / "b", "x"});
  const auto r = write_atomic_all(files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_EQ(read_file(dir_ / "a").value(), "old");
  EXPECT_EQ(entries(), 1u);
}

// Under an open-file limit far below the batch, every file is still
// written: the batch holds one temporary file open at a time.
TEST_P(FsBatch, AnyBatchFitsUnderALowOpenFileLimit) {
  const int n = GetParam();
  std::vector<FileContent> files;
  for (int i = 0; i < n; ++i) files.push_back({dir_ / ("f" + std::to_string(i)), "v"});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;  // the descriptors this process holds now, and a few more
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto r = write_atomic_all(files);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(entries(), static_cast<std::size_t>(n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FsBatch, ::testing::Values(3, 600),
                         [](const auto& info) { return info.param < 16 ? "flushed_file_by_file" : "flushed_by_syncfs"; });

// A batch handed in part by part: nothing is replaced before the commit,
// the parts take their names in the order staged (a later part wins), and
// the flush is chosen by the size at the commit (3 + 20 files: syncfs).
TEST_F(FsTest, ABatchStagedInPartsIsReplacedAtItsCommitInOrder) {
  for (const int second : {1, 20}) {
    SCOPED_TRACE(second);
    ASSERT_TRUE(write_atomic(dir_ / "f0", "old", Durability::Flush).has_value());
    AtomicBatch batch;
    ASSERT_TRUE(batch.stage(std::vector<FileContent>{{dir_ / "f0", "first"}, {dir_ / "f1", "first"}, {dir_ / "g", "g"}}).has_value());
    std::vector<FileContent> part{{dir_ / "f0", "second"}};
    for (int i = 1; i < second; ++i) part.push_back({dir_ / ("h" + std::to_string(i)), "h"});
    ASSERT_TRUE(batch.stage(part).has_value());
    EXPECT_EQ(batch.size(), static_cast<std::size_t>(3 + second));
    EXPECT_EQ(batch.flushes_file_systems(), 3 + second >= 16);
    EXPECT_EQ(read_file(dir_ / "f0").value(), "old");
    EXPECT_FALSE(read_file(dir_ / "f1").has_value());
    ASSERT_TRUE(batch.commit().has_value());
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_EQ(read_file(dir_ / "f0").value(), "second");
    EXPECT_EQ(read_file(dir_ / "f1").value(), "first");
    EXPECT_EQ(entries(), static_cast<std::size_t>(3 + second - 1));  // no temporary file stays
    ASSERT_TRUE(batch.commit().has_value());  // an empty batch commits nothing
    for (const auto& entry : stdfs::directory_iterator(dir_)) stdfs::remove(entry.path());
  }
}

// A part that fails stages nothing of its own and keeps the earlier parts;
// a batch dropped without its commit replaces nothing and leaves no file.
TEST_F(FsTest, AFailedPartAndAnUncommittedBatchLeaveNothingBehind) {
  ASSERT_TRUE(write_atomic(dir_ / "a", "old", Durability::Flush).has_value());
  {
    AtomicBatch batch;
    ASSERT_TRUE(batch.stage(std::vector<FileContent>{{dir_ / "a", "new"}}).has_value());
    const auto failed = batch.stage(std::vector<FileContent>{{dir_ / "b", "x"}, {dir_ / "missing" / "c", "x"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, ENOENT);
    EXPECT_EQ(batch.size(), 1u);
    EXPECT_EQ(entries(), 2u);  // "a" and its staged content
    ASSERT_TRUE(batch.commit().has_value());
    EXPECT_EQ(read_file(dir_ / "a").value(), "new");
    EXPECT_EQ(entries(), 1u);
  }
  {
    AtomicBatch batch;
    ASSERT_TRUE(batch.stage(std::vector<FileContent>{{dir_ / "a", "dropped"}, {dir_ / "b", "dropped"}}).has_value());
  }
  EXPECT_EQ(read_file(dir_ / "a").value(), "new");
  EXPECT_EQ(entries(), 1u);
}

// The files of a directory that does not exist yet, written in a fresh one
// beside it: none is there before the commit; at the commit the fresh
// directory takes the name (made 0777 less the umask, as mkdir would), or,
// when the directory was made meanwhile (empty or not), the files move into
// it one by one (replacing one of the same name) and the directory stays the
// same inode with its own mode. A name written twice holds its last content;
// either way no fresh directory stays beside it (3 files: flushed file by
// file, 20: by syncfs).
TEST_F(FsTest, AFreshDirectoryTakesTheMissingOnesNameAtItsCommit) {
  enum class Meanwhile { Nothing, MadeEmpty, MadeWithFiles };
  struct Case {
    int files;
    Meanwhile meanwhile;
  };
  const mode_t umask_before = ::umask(002);
  for (const Case c : {Case{3, Meanwhile::Nothing}, Case{20, Meanwhile::Nothing}, Case{3, Meanwhile::MadeEmpty},
                       Case{20, Meanwhile::MadeEmpty}, Case{3, Meanwhile::MadeWithFiles},
                       Case{20, Meanwhile::MadeWithFiles}}) {
    SCOPED_TRACE(std::to_string(c.files) + " files, case " + std::to_string(static_cast<int>(c.meanwhile)));
    const stdfs::path target = dir_ / "r";
    const auto stat_of = [&] {
      struct stat st {};
      EXPECT_EQ(::stat(target.c_str(), &st), 0);
      return st;
    };
    auto fresh = FreshDirectory::make(target);
    ASSERT_TRUE(fresh.has_value());
    for (int i = 0; i < c.files; ++i) ASSERT_TRUE(fresh->write("f" + std::to_string(i), "first").has_value());
    ASSERT_TRUE(fresh->write("f0", "last").has_value());
    EXPECT_EQ(fresh->size(), static_cast<std::size_t>(c.files));
    EXPECT_EQ(fresh->flushes_file_systems(), c.files >= 16);
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_EQ(entries(), 1u);  // the fresh directory
    struct stat made {};
    if (c.meanwhile != Meanwhile::Nothing) {
      ASSERT_EQ(::mkdir(target.c_str(), 0750), 0);
      made = stat_of();
    }
    if (c.meanwhile == Meanwhile::MadeWithFiles) {
      ASSERT_TRUE(write_atomic(target / "other", "theirs", Durability::Flush).has_value());
      ASSERT_TRUE(write_atomic(target / "f1", "theirs", Durability::Flush).has_value());
    }
    ASSERT_TRUE(fresh->commit().has_value());
    EXPECT_EQ(fresh->size(), 0u);
    EXPECT_EQ(read_file(target / "f0").value(), "last");
    EXPECT_EQ(read_file(target / ("f" + std::to_string(c.files - 1))).value(), c.files == 1 ? "last" : "first");
    EXPECT_EQ(read_file(target / "f1").value(), "first");
    const bool other = c.meanwhile == Meanwhile::MadeWithFiles;
    EXPECT_EQ(vesk::testing::entry_count(target), static_cast<std::size_t>(c.files + (other ? 1 : 0)));
    if (other) EXPECT_EQ(read_file(target / "other").value(), "theirs");
    const struct stat after = stat_of();
    if (c.meanwhile == Meanwhile::Nothing) {
      EXPECT_EQ(after.st_mode & 07777, 0775u);
    } else {
      EXPECT_EQ(after.st_ino, made.st_ino);
      EXPECT_EQ(after.st_mode & 07777, 0750u);
    }
    EXPECT_EQ(entries(), 1u);
    ASSERT_TRUE(fresh->commit().has_value());  // nothing more to commit
    stdfs::remove_all(target);
  }
  ::umask(umask_before);
}

// A write that fails part way (here: the file-size limit, as a full disk
// would) leaves no file of its name to be committed empty or torn.
TEST_F(FsTest, AFreshDirectoryWriteThatFailsLeavesNoFile) {
  const stdfs::path target = dir_ / "r";
  auto fresh = FreshDirectory::make(target);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->write("kept", "true").has_value());
  {
    vesk::testing::FileSizeLimit limit(2);
    const auto failed = fresh->write("cut", "false");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, EFBIG);
  }
  EXPECT_EQ(fresh->size(), 1u);
  ASSERT_TRUE(fresh->commit().has_value());
  EXPECT_EQ(read_file(target / "kept").value(), "true");
  EXPECT_FALSE(stdfs::exists(target / "cut"));
}

// The process named in a temporary file's name; other names have none.
TEST(FsTemporaryNames, TheOwnerIsReadFromTheName) {
  EXPECT_EQ(temporary_file_owner(".a.json.1234.7.ff01.tmp"), std::optional<pid_t>(1234));
  EXPECT_EQ(temporary_file_owner(".readiness.42.0.0.tmp"), std::optional<pid_t>(42));
  EXPECT_EQ(temporary_file_owner(".x.y.z.99.1.a.tmp"), std::optional<pid_t>(99));
  for (const char* other : {"a.json", ".a.json.stage", ".1.2.3.tmp", ".a.x.1.2.tmp", ".a.1.2.3.TMP", "a.1.2.3.tmp",
                            ".a.0.1.2.tmp", ".a.1.2.g.tmp", ".a.12345678901.1.2.tmp"})
    EXPECT_EQ(temporary_file_owner(other), std::nullopt) << other;
}

// Dropped without its commit, a fresh directory goes with its files and
// the directory stays as it was; a name with a separator or no name is
// refused.
TEST_F(FsTest, AFreshDirectoryDroppedUncommittedLeavesNothing) {
  stdfs::create_directory(dir_ / "r");
  {
    auto fresh = FreshDirectory::make(dir_ / "r");
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(fresh->write("a", "x").has_value());
    for (const char* bad : {"", ".", "..", "a/b", "../b"}) EXPECT_FALSE(fresh->write(bad, "x").has_value()) << bad;
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(vesk::testing::entry_count(dir_ / "r"), 0u);
  EXPECT_FALSE(FreshDirectory::make(dir_ / "missing" / "r").has_value());
}

TEST_F(FsTest, FlushingAFileSystemNeedsItsDirectory) {
  EXPECT_TRUE(flush_file_system(dir_).has_value());
  const auto missing = flush_file_system(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(FsTest, ExclusiveCreateHasOneWinnerWithFullContent) {
  const auto file = dir_ / "lock";
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const auto r = create_exclusive(file, "owner-" + std::to_string(i));
      if (r && *r) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(read_file(file).value().starts_with("owner-"));
  EXPECT_EQ(entries(), 1u);  // no temporary files left behind
  EXPECT_EQ(create_exclusive(file, "again").value(), false);
}

TEST_F(FsTest, NulInAPathIsRefusedNotTruncated) {
  const std::string name = (dir_ / "a").string() + std::string("\0b", 2);
  EXPECT_FALSE(write_atomic(name, "x", Durability::NoFlush).has_value());
  EXPECT_FALSE(create_exclusive(name, "x").has_value());
  EXPECT_FALSE(read_file(name).has_value());
  EXPECT_FALSE(write_swapping(name, "x").has_value());
  EXPECT_FALSE(read_swapped(name).has_value());
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_EQ(refuse_nul(std::string("x\0", 2), "argument").error().display(), "argument contains a NUL byte");
}

}  // namespace
}  // namespace vesk::fs
