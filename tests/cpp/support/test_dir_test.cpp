/*
 * Tests TestDir and the file helpers from test_dir.hpp. Each TestDir is a fresh, empty, uniquely
 * named directory under the temporary directory. Its tree is removed even where permissions were
 * taken away, and symbolic links in it are not followed. The byte writer and reader handle whole
 * files, and ok() reports a failed result's error text as a test failure.
 */
#include "support/test_dir.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(TestDir, EachIsANewEmptyDirectoryOfItsOwn) {
  TestDir first("same");
  TestDir second("same");
  // The same tag twice still gives two directories, because of the random suffix.
  EXPECT_NE(first.path(), second.path());
  for (const TestDir* dir : {&first, &second}) {
    EXPECT_TRUE(stdfs::is_directory(dir->path()));
    EXPECT_EQ(entry_count(dir->path()), 0u);
    EXPECT_EQ(dir->path().parent_path(), stdfs::temp_directory_path());
    const std::string name = dir->path().filename().string();
    // The name holds the process id and "Suite-Name" of the running test.
    EXPECT_NE(name.find(std::to_string(::getpid())), std::string::npos) << name;
    EXPECT_NE(name.find("TestDir-EachIsANewEmptyDirectoryOfItsOwn"), std::string::npos) << name;
  }
  EXPECT_EQ(first / "a" / "b", first.path() / "a" / "b");
}

TEST(TestDir, RemovesItsTreeEvenWhenPermissionsWereTakenAway) {
  TestDir outside("outside");
  // Left read-and-search only, so any change through the link would show up as changed
  // permissions.
  stdfs::permissions(outside.path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  stdfs::path removed;
  {
    TestDir dir;
    removed = dir.path();
    write_bytes(dir / "a" / "b" / "c" / "file", "x");
    write_bytes(dir / "a" / "locked", "y");
    stdfs::create_directory_symlink(outside.path(), dir / "a" / "link");
    // Permissions are stripped so that removal has to open directories up: c loses everything, b
    // becomes write-only and a read-only.
    stdfs::permissions(dir / "a" / "locked", stdfs::perms::none);
    stdfs::permissions(dir / "a" / "b" / "c", stdfs::perms::none);
    stdfs::permissions(dir / "a" / "b", stdfs::perms::owner_write);
    stdfs::permissions(dir / "a", stdfs::perms::owner_read);
  }
  // symlink_status checks the path itself, so even a dangling link left behind would count as
  // still existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(removed)));
  // The link was removed, not followed: what it pointed at is as it was.
  EXPECT_TRUE(stdfs::is_directory(outside.path()));
  // Masked with perms::all so that only the permission bits are compared.
  EXPECT_EQ(stdfs::status(outside.path()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_exec);
}

TEST(TestDir, WritesAndReadsWholeFiles) {
  TestDir dir;
  // Four bytes with an embedded NUL: the string length is given, so the NUL is kept.
  const std::string bytes("a\0b\n", 4);
  const stdfs::path file = write_bytes(dir / "new" / "dirs" / "f", bytes);
  EXPECT_EQ(file, dir / "new" / "dirs" / "f");
  EXPECT_EQ(read_bytes(file), bytes);
  // The writer truncates, so a shorter rewrite leaves only "z".
  write_bytes(file, "z");
  EXPECT_EQ(read_bytes(file), "z");
  EXPECT_EQ(read_bytes(dir / "absent"), "");
  // Only "new" sits directly in the directory. Entries of subdirectories are not counted.
  EXPECT_EQ(entry_count(dir.path()), 1u);
  EXPECT_EQ(entry_count(dir / "new" / "dirs"), 1u);
}

TextResult<int> failing() { return std::unexpected(TextError{"the reason"}); }
TextResult<int> succeeding() { return 7; }

TEST(TestDir, OkGivesTheValueOrFailsWithTheErrorText) {
  EXPECT_EQ(ok(succeeding()), 7);
  // EXPECT_NONFATAL_FAILURE passes only if ok() records a failure whose message contains the
  // error's text.
  EXPECT_NONFATAL_FAILURE(ok(failing()), "the reason");
}

}  // namespace
}  // namespace vesk::testing
