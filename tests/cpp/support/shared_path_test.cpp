/*
 * Tests SharedPath: copies read one shared path object, it converts to a path reference, and
 * equality compares the paths. A default-constructed one holds the empty path.
 */
#include "support/shared_path.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace stdfs = std::filesystem;

TEST(SharedPath, CopiesReadTheOnePathTheyShare) {
  const SharedPath a(stdfs::path("/var/lib/x") / "cache" / "evaluate");
  const SharedPath b = a;  // NOLINT: the copy is the point
  // Both copies return the same path object, not equal copies of it.
  EXPECT_EQ(&a.get(), &b.get());
  EXPECT_EQ(b.get(), stdfs::path("/var/lib/x/cache/evaluate"));
  const stdfs::path& as_path = b;
  EXPECT_EQ(as_path / "f", stdfs::path("/var/lib/x/cache/evaluate/f"));
  EXPECT_EQ(a, SharedPath(stdfs::path("/var/lib/x/cache/evaluate")));
  EXPECT_FALSE(a == SharedPath(stdfs::path("/var/lib/x")));
}

TEST(SharedPath, ADefaultOneIsTheEmptyPath) {
  const SharedPath none;
  EXPECT_TRUE(none.get().empty());
  EXPECT_EQ(none, SharedPath(stdfs::path()));
}

}  // namespace
}  // namespace vesk
