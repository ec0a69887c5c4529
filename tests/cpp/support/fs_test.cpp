#include "support/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"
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

stdfs::path stage_of(const stdfs::path& file) { return staging_file_of(file); }

// Whether `path` names a regular file of one link (not following a link).
bool plain_file(const stdfs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Ends the test binary (SIGALRM) should a step wait forever, as an open of a
// FIFO without a writer would.
struct Bounded {
  explicit Bounded(unsigned seconds) { ::alarm(seconds); }
  ~Bounded() { ::alarm(0); }
};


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
  EXPECT_TRUE(stdfs::is_regular_file(staging_file_of(file)));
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

// Whatever sits at the staging name that is no staging file of this writer's
// own (a link elsewhere, a second name of another file or of the entry
// itself, as a deduplicating tool leaves, a FIFO, a directory) is set aside
// and made anew: the write goes on, and nothing reached through it changes.
TEST_F(FsTest, SwappingSetsAsideAStagingFileThatIsNotItsOwn) {
  const Bounded bound(20);
  const auto victim = dir_ / "victim";
  struct Case {
    const char* name;
    void (*plant)(const stdfs::path& victim, const stdfs::path& entry, const stdfs::path& stage);
  };
  const Case cases[] = {
      {"symbolic link", [](const stdfs::path& v, const stdfs::path&, const stdfs::path& s) { stdfs::create_symlink(v, s); }},
      {"hard link", [](const stdfs::path& v, const stdfs::path&, const stdfs::path& s) { stdfs::create_hard_link(v, s); }},
      {"hard link of the entry",
       [](const stdfs::path&, const stdfs::path& e, const stdfs::path& s) { stdfs::create_hard_link(e, s); }},
      {"FIFO", [](const stdfs::path&, const stdfs::path&, const stdfs::path& s) { ASSERT_EQ(::mkfifo(s.c_str(), 0644), 0); }},
      {"directory", [](const stdfs::path&, const stdfs::path&, const stdfs::path& s) { stdfs::create_directory(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    ASSERT_TRUE(write_atomic(victim, "keep me", Durability::NoFlush).has_value());
    const auto file = dir_ / "c.json";
    const auto stage = stage_of(file);
    ASSERT_TRUE(write_atomic(file, "cached", Durability::NoFlush).has_value());
    c.plant(victim, file, stage);
    for (const char* content : {"new", "newer, and longer", "3rd"}) {
      const auto written = write_swapping(file, content);
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(read_swapped(file).value(), content);
    }
    EXPECT_EQ(read_file(victim).value(), "keep me");
    EXPECT_TRUE(plain_file(file));
    EXPECT_TRUE(plain_file(stage));
  }
}

// What sits at the entry's own path and is no cache file of this writer
// (a link elsewhere, a FIFO, a second name of another file) is replaced as a
// rename would replace it: the other file keeps its content, and the thing
// never becomes a staging file. A directory is an error naming the path,
// and stays where it is.
TEST_F(FsTest, SwappingReplacesWhatIsNoCacheFileAtTheEntrysPath) {
  const Bounded bound(20);
  const auto victim = dir_ / "victim";
  struct Case {
    const char* name;
    void (*plant)(const stdfs::path& victim, const stdfs::path& entry);
  };
  const Case cases[] = {
      {"symbolic link", [](const stdfs::path& v, const stdfs::path& e) { stdfs::create_symlink(v, e); }},
      {"hard link", [](const stdfs::path& v, const stdfs::path& e) { stdfs::create_hard_link(v, e); }},
      {"FIFO", [](const stdfs::path&, const stdfs::path& e) { ASSERT_EQ(::mkfifo(e.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    ASSERT_TRUE(write_atomic(victim, "keep me", Durability::NoFlush).has_value());
    const auto file = dir_ / "e.json";
    c.plant(victim, file);
    for (const char* content : {"new", "newer, and longer", "3rd"}) {
      const auto written = write_swapping(file, content);
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(read_swapped(file).value(), content);
    }
    EXPECT_EQ(read_file(victim).value(), "keep me");
    EXPECT_TRUE(plain_file(file));
    EXPECT_FALSE(stdfs::is_symlink(stage_of(file)));
  }

  const auto file = dir_ / "d.json";
  stdfs::create_directory(file);
  write_atomic(file / "kept.json", "kept", Durability::NoFlush).value();
  for (int round = 0; round < 2; ++round) {
    const auto written = write_swapping(file, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().display().find(file.string()), std::string::npos) << written.error().display();
    EXPECT_NE(written.error().display().find("Is a directory"), std::string::npos) << written.error().display();
    EXPECT_EQ(read_file(file / "kept.json").value(), "kept");
  }
  stdfs::remove_all(file);
  ASSERT_TRUE(write_swapping(file, "x").has_value());
  EXPECT_EQ(read_swapped(file).value(), "x");
}

// A staging file under the name of before (".{name}.stage") is removed at
// the next write; a directory of that name (an asset's own) stays.
TEST_F(FsTest, SwappingRemovesTheStagingFileOfTheOldName) {
  const auto a = dir_ / "a.json";
  ASSERT_TRUE(write_atomic(a, "cached", Durability::NoFlush).has_value());
  ASSERT_TRUE(write_atomic(dir_ / ".a.json.stage", "old staging file", Durability::NoFlush).has_value());
  stdfs::create_directory(dir_ / ".b.json.stage");
  ASSERT_TRUE(write_atomic(dir_ / ".b.json.stage" / "c.json", "an asset's own", Durability::NoFlush).has_value());
  for (const char* content : {"new", "newer"}) {
    ASSERT_TRUE(write_swapping(a, content).has_value());
    ASSERT_TRUE(write_swapping(dir_ / "b.json", content).has_value());
  }
  EXPECT_EQ(read_swapped(a).value(), "newer");
  EXPECT_FALSE(stdfs::exists(dir_ / ".a.json.stage"));
  EXPECT_EQ(read_file(dir_ / ".b.json.stage" / "c.json").value(), "an asset's own");
}

// A name that fits the usual 255-byte limit with ".json" is written and
// replaced: its staging and temporary names fit too.
TEST_F(FsTest, TheLongestEntryNameIsWrittenAndReplaced) {
  const auto file = dir_ / (std::string(250, 'n') + ".json");
  for (const char* content : {"first", "second", "third"}) {
    const auto swapped = write_swapping(file, content);
    ASSERT_TRUE(swapped.has_value()) << swapped.error().display();
    EXPECT_EQ(read_swapped(file).value(), content);
    const auto replaced = write_atomic(dir_ / (std::string(250, 'm') + ".json"), content, Durability::Flush);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  }
}

// Staging names: of fixed length, holding "..", the same for a name in every
// process; one per entry.
TEST_F(FsTest, StagingNamesAreShortAndHoldTwoDots) {
  const auto stage = stage_of(dir_ / "orders.json");
  EXPECT_EQ(stage.parent_path(), dir_);
  const std::string name = stage.filename().string();
  EXPECT_EQ(name.size(), 24u) << name;
  EXPECT_TRUE(name.starts_with(".") && name.ends_with("..stage")) << name;
  EXPECT_EQ(stage, stage_of(dir_ / "orders.json"));
  EXPECT_NE(stage, stage_of(dir_ / "orders2.json"));
  EXPECT_EQ(stage_of(dir_ / (std::string(250, 'n') + ".json")).filename().string().size(), 24u);
  EXPECT_EQ(staging_file_of("a.json"), "./" + stage_of(dir_ / "a.json").filename().string());
}

int no_locks(int, int) {
  errno = ENOLCK;
  return -1;
}
int locks_not_supported(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}
int no_lock_call(int, int) {
  errno = ENOSYS;
  return -1;
}
int lock_failing(int, int) {
  errno = EIO;
  return -1;
}

// Where the file system takes no locks, a cache file is replaced by renaming
// a new file over it (no staging file: without locks it could be refilled
// under a reader), and read without a lock. Any other lock failure is an error.
TEST_F(FsTest, WithoutLocksSwappingFallsBackToRenamingANewFile) {
  struct Case {
    const char* name;
    LockFile lock;
  };
  for (const Case& c : {Case{"ENOLCK", &no_locks}, Case{"EOPNOTSUPP", &locks_not_supported}, Case{"ENOSYS", &no_lock_call}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    const auto file = dir_ / "u.json";
    for (const char* content : {"first", "second, longer", "3rd"}) {
      const auto written = write_swapping(file, content, c.lock);
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(*written, SwapWrite::Unlocked);
      const auto read = read_swapped(file, c.lock);
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, content);
    }
    EXPECT_EQ(entries(), 1u);
  }
  const auto file = dir_ / "u.json";
  const auto failed = write_swapping(file, "x", &lock_failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_EQ(read_file(file).value(), "3rd");
  EXPECT_EQ(read_swapped(file, &lock_failing).error().code, EIO);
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

// A directory at one file's name (empty or not) is neither replaced nor
// written into: that file alone is returned with its error, every other file
// takes its name, wherever the directory stands in the batch, and no
// temporary file stays.
TEST_P(FsBatch, ADirectoryAtOneNameCostsNoOtherFile) {
  const int n = GetParam();
  for (const int at : {0, n / 2, n - 1}) {
    SCOPED_TRACE(at);
    std::vector<FileContent> files;
    for (int i = 0; i < n; ++i) files.push_back({dir_ / ("f" + std::to_string(i)), "v" + std::to_string(i)});
    const stdfs::path held = files[static_cast<std::size_t>(at)].path;
    stdfs::create_directories(held);
    if (at != 0) ASSERT_TRUE(write_atomic(held / "inside", "mine", Durability::Flush).has_value());
    const auto r = write_atomic_all(files);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].path, held);
    EXPECT_EQ((*r)[0].error.code, EISDIR);
    for (int i = 0; i < n; ++i)
      if (i != at) EXPECT_EQ(read_file(dir_ / ("f" + std::to_string(i))).value(), "v" + std::to_string(i));
    EXPECT_TRUE(stdfs::is_directory(held));
    EXPECT_EQ(vesk::testing::entry_count(held), at != 0 ? 1u : 0u);
    EXPECT_EQ(entries(), static_cast<std::size_t>(n));
    for (const auto& entry : stdfs::directory_iterator(dir_)) stdfs::remove_all(entry.path());
  }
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

// A directory made meanwhile that holds a directory at one file's name: the
// other files move in, that one is returned with its error, the directory
// inside is left as it was, and no fresh directory stays beside it.
TEST_F(FsTest, AFreshDirectoryCommittedIntoOneMadeMeanwhilePassesOverADirectoryAtAName) {
  const stdfs::path target = dir_ / "r";
  auto fresh = FreshDirectory::make(target);
  ASSERT_TRUE(fresh.has_value());
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(fresh->write(name, name).has_value());
  stdfs::create_directories(target / "b" / "inside");
  const auto r = fresh->commit();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, target / "b");
  EXPECT_EQ((*r)[0].error.code, EISDIR);
  EXPECT_EQ(read_file(target / "a").value(), "a");
  EXPECT_EQ(read_file(target / "c").value(), "c");
  EXPECT_EQ(vesk::testing::entry_count(target / "b"), 1u);
  EXPECT_TRUE(stdfs::is_directory(target / "b" / "inside"));
  EXPECT_EQ(entries(), 1u);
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
  EXPECT_EQ(temporary_file_owner(temporary_name_prefix("dir/r") + "77.3.9f.tmp"), std::optional<pid_t>(77));
  EXPECT_TRUE(temporary_name_prefix("a/readiness").starts_with(".") && temporary_name_prefix("a/readiness").ends_with(".."));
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

// ---------------------------------------------------------------- key and credential files

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What stands at the path a credential read is given, and what writes into it.
enum class Source {
  Regular,         // a file of "key"
  AtLimit,         // a file of exactly the limit
  OverLimit,       // a file one byte over
  Sparse,          // a file of 2 GiB holding nothing
  Directory,
  DevZero,         // a link to /dev/zero
  PipeNoWriter,    // a FIFO nobody opens for writing
  PipeSilent,      // a FIFO whose writer holds it open and writes nothing
  PipeWrites,      // a writer that comes late, writes "key" and closes
  PipeEmpty,       // a writer that comes and closes without writing
  PipeTooMuch,     // a writer that writes past the limit
};

struct CredentialCase {
  std::string_view name;
  Source source;
  std::optional<std::string> content;  // nullopt: fails with `code`
  int code = 0;
  std::string_view text = {};  // the error's text, when checked
};

constexpr std::size_t kSmallLimit = 64;
constexpr milliseconds kShortWait{300};

// Opens `fifo` for writing once a reader has it open (never blocking on the
// open), then writes `content` and closes; gives up after 5 s without one.
void write_when_read(const stdfs::path& fifo, std::string content, milliseconds delay) {
  std::this_thread::sleep_for(delay);
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    (void)write_all(fd, content);
    ::close(fd);
    return;
  }
}

class CredentialRead : public FsTest, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialRead, ReadsOnlyWhatAKeyFileHoldsAndNeverWaitsPastTheDeadline) {
  const CredentialCase& c = GetParam();
  const stdfs::path path = dir_ / "key";
  int held = -1;  // the silent writer's descriptor
  std::thread writer;
  switch (c.source) {
    case Source::Regular: std::ofstream(path) << "key"; break;
    case Source::AtLimit: std::ofstream(path) << std::string(kSmallLimit, 'k'); break;
    case Source::OverLimit: std::ofstream(path) << std::string(kSmallLimit + 1, 'k'); break;
    case Source::Sparse: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
      ::close(fd);
      break;
    }
    case Source::Directory: stdfs::create_directory(path); break;
    case Source::DevZero: stdfs::create_symlink("/dev/zero", path); break;
    default:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      if (c.source == Source::PipeSilent) held = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (c.source == Source::PipeWrites) writer = std::thread(write_when_read, path, "key", milliseconds(100));
      if (c.source == Source::PipeEmpty) writer = std::thread(write_when_read, path, "", milliseconds(50));
      if (c.source == Source::PipeTooMuch)
        writer = std::thread(write_when_read, path, std::string(2 * kSmallLimit, 'k'), milliseconds(50));
  }
  const auto started = Clock::now();
  const auto r = read_credential_file(path, kSmallLimit, started + kShortWait, {});
  const auto took = Clock::now() - started;
  if (held >= 0) ::close(held);
  if (writer.joinable()) writer.join();

  EXPECT_LT(took, kShortWait + milliseconds(1500));
  if (c.content) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, *c.content);
    return;
  }
  ASSERT_FALSE(r.has_value()) << "read " << r->size() << " bytes";
  EXPECT_EQ(r.error().code, c.code) << r.error().display();
  if (!c.text.empty()) EXPECT_EQ(r.error().display(), c.text);
  if (c.code == ETIMEDOUT) EXPECT_GE(took, kShortWait);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredentialRead,
    ::testing::Values(
        CredentialCase{"regular", Source::Regular, "key"},
        CredentialCase{"at_limit", Source::AtLimit, std::string(kSmallLimit, 'k')},
        CredentialCase{"over_limit", Source::OverLimit, std::nullopt, EFBIG, "the file is larger than 64 bytes"},
        CredentialCase{"sparse", Source::Sparse, std::nullopt, EFBIG},
        CredentialCase{"directory", Source::Directory, std::nullopt, EISDIR, "Is a directory (os error 21)"},
        CredentialCase{"dev_zero", Source::DevZero, std::nullopt, EFBIG},
        CredentialCase{"pipe_without_writer", Source::PipeNoWriter, std::nullopt, ETIMEDOUT,
                       "timed out waiting for the file's content"},
        CredentialCase{"pipe_with_silent_writer", Source::PipeSilent, std::nullopt, ETIMEDOUT},
        CredentialCase{"pipe_written_late", Source::PipeWrites, "key"},
        CredentialCase{"pipe_closed_unwritten", Source::PipeEmpty, ""},
        CredentialCase{"pipe_written_past_limit", Source::PipeTooMuch, std::nullopt, EFBIG}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FsTest, TheDefaultBoundIsOneMebibyte) {
  const stdfs::path exact = dir_ / "exact", sparse = dir_ / "sparse", zero = dir_ / "zero";
  std::ofstream(exact) << std::string(kCredentialFileLimit, 'k');
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
  ::close(fd);
  stdfs::create_symlink("/dev/zero", zero);
  EXPECT_EQ(read_credential_file(exact).value().size(), kCredentialFileLimit);
  for (const auto& path : {sparse, zero}) {
    const auto r = read_credential_file(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "the file is larger than 1 MiB");
  }
}

TEST_F(FsTest, ACredentialReadEndsWhenAskedToStop) {
  const stdfs::path fifo = dir_ / "key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const auto started = Clock::now();
  const auto r = read_credential_file(fifo, kCredentialFileLimit, started + std::chrono::hours(1),
                                      [&] { return Clock::now() - started > milliseconds(200); });
  const auto took = Clock::now() - started;
  ::close(held);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ECANCELED);
  EXPECT_LT(took, std::chrono::seconds(2));
}

// The default bound asks whether the blocking work was abandoned: a read on
// the pool ends when the coroutine awaiting it times out, so the pool thread
// is free again long before the read's own deadline.
TEST_F(FsTest, ACredentialReadOnThePoolEndsWithItsCallersTimeOut) {
  const stdfs::path fifo = dir_ / "key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  auto runtime = rt::Runtime::create({2, 2});
  ASSERT_TRUE(runtime.has_value());
  auto ended = std::make_shared<std::atomic<int>>(0);
  const auto started = Clock::now();
  const bool timed_out = (*runtime)->block_on([fifo, ended]() -> rt::asio::awaitable<bool> {
    auto raced = co_await rt::with_timeout(rt::run_blocking([fifo, ended] {
                                             const auto r = read_credential_file(fifo);
                                             ended->store(r ? -1 : r.error().code);
                                             return r.has_value();
                                           }),
                                           milliseconds(200));
    co_return !raced.has_value();
  }());
  EXPECT_TRUE(timed_out);
  const bool stopped = (*runtime)->shutdown_within(milliseconds(3000));
  const auto took = Clock::now() - started;
  ::close(held);  // a read still waiting ends here
  if (!stopped) (*runtime)->shutdown();
  EXPECT_TRUE(stopped) << "the read outlived its caller";
  EXPECT_EQ(ended->load(), ECANCELED);
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vesk::fs
