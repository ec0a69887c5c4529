#include "support/fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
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
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_EQ(refuse_nul(std::string("x\0", 2), "argument").error().display(), "argument contains a NUL byte");
}

}  // namespace
}  // namespace vesk::fs
