/*
 * Tests StagedWrite, which collects file writes with stage and applies them only on commit. Staged
 * content waits in temporaries while destinations keep their old bytes; commit moves each into
 * place in staging order and stops at the first failure, and dropping the object without commit
 * removes the temporaries. stage_if_changed skips content equal to what is on disk and reports
 * whether it staged.
 */
#include "runtime/compile/staged_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/compile/project.hpp"

namespace vesk::runtime::compile {
namespace {

using ::testing::ElementsAre;
using testing::Project;
using testing::read_bytes;
using testing::tree_of;
namespace stdfs = std::filesystem;

TEST(StagedWrite, NothingChangesUntilCommit) {
  Project p;
  const auto dir = p.root() / "out";
  Project::write(dir / "a", "old a");
  {
    StagedWrite files;
    ASSERT_TRUE(files.stage(dir / "a", "new a"));
    ASSERT_TRUE(files.stage(dir / "b", "new b"));
    EXPECT_EQ(read_bytes(dir / "a"), "old a");
    EXPECT_FALSE(stdfs::exists(dir / "b"));
  }  // dropped without commit: the temporaries go, the destinations stay
  // tree_of lists every path under dir, so seeing only a proves no temporary was left.
  EXPECT_THAT(tree_of(dir), ElementsAre("a"));
  EXPECT_EQ(read_bytes(dir / "a"), "old a");
}

TEST(StagedWrite, CommitReplacesEveryFileAndLeavesNoTemporary) {
  Project p;
  const auto dir = p.root() / "out";
  Project::write(dir / "a", "old a");
  StagedWrite files;
  ASSERT_TRUE(files.stage(dir / "a", "new a"));
  // Empty content still counts as a file to create.
  ASSERT_TRUE(files.stage(dir / "b", ""));
  const auto committed = files.commit();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_THAT(tree_of(dir), ElementsAre("a", "b"));
  EXPECT_EQ(read_bytes(dir / "a"), "new a");
  EXPECT_EQ(read_bytes(dir / "b"), "");
}

TEST(StagedWrite, AFailedRenameStopsThereAndCleansUp) {
  Project p;
  const auto dir = p.root() / "out";
  Project::write(dir / "blocker" / "inside", "x");  // a non-empty directory cannot be replaced by a file
  StagedWrite files;
  ASSERT_TRUE(files.stage(dir / "first", "1"));
  ASSERT_TRUE(files.stage(dir / "blocker", "2"));
  ASSERT_TRUE(files.stage(dir / "last", "3"));
  EXPECT_FALSE(files.commit());
  // first was committed before blocker failed, last was never moved, and the remaining temporaries
  // were removed.
  EXPECT_THAT(tree_of(dir), ElementsAre("blocker", "blocker/inside", "first")) << "no temporary is left behind";
}

TEST(StagedWrite, UnchangedContentIsNotStaged) {
  Project p;
  const auto file = Project::write(p.root() / "f", "same");
  StagedWrite files;
  const auto same = files.stage_if_changed(file, "same");
  ASSERT_TRUE(same);
  // Matching content succeeds with false and stages nothing.
  EXPECT_FALSE(*same);
  EXPECT_EQ(files.size(), 0u);
  const auto changed = files.stage_if_changed(file, "other");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  const auto missing = files.stage_if_changed(p.root() / "new", "");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing) << "an empty text still creates a missing file";
  // The count covers the changed file and the new one.
  EXPECT_EQ(files.size(), 2u);
}

TEST(StagedWrite, RefusesANulInThePath) {
  Project p;
  StagedWrite files;
  // A path with an embedded NUL byte fails to stage and leaves the set empty.
  EXPECT_FALSE(files.stage(p.root() / std::string("a\0b", 3), "x"));
  EXPECT_EQ(files.size(), 0u);
}

}  // namespace
}  // namespace vesk::runtime::compile
