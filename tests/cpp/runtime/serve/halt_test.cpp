// Halt and resume on a state directory's local suspended flags.
#include "runtime/serve/halt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/serve/suspended_dir.hpp"
#include "support/record.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::serve {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesk::testing::read_bytes;
using vesk::testing::write_bytes;

// Gives each test a temporary directory holding a target with an empty graph and three asset
// files. It also sets up a state directory whose `suspended` subdirectory holds one JSON flag per
// asset.
class HaltResume : public ::testing::Test {
 protected:
  void SetUp() override {
    // `halt` needs this graph to exist; the test without it expects a compile error.
    write_bytes(target() / "graph.json", R"({"nodes":[],"edges":[]})");
    for (const char* name : {"c", "a", "b"}) write_bytes(target() / "assets" / (std::string(name) + ".yaml"), "x: 1\n");
  }
  stdfs::path target() const { return dir_ / "target"; }
  stdfs::path state() const { return dir_ / "state"; }
  stdfs::path flags() const { return state() / "suspended"; }
  // The file name defaults to the asset name. Passing another name lets two files claim the same
  // asset.
  void flag(const SuspendedInfo& info, std::string_view file = {}) const {
    write_bytes(flags() / (std::string(file.empty() ? info.asset_name : file) + ".json"),
                to_json_text(info, JsonLayout::Pretty));
  }
  SuspendedInfo read_flag(std::string_view name) const {
    // Reads the flag file back and parses it as a `SuspendedInfo`.
    return *read_json_record<SuspendedInfo>(read_bytes(flags() / (std::string(name) + ".json")));
  }

  vesk::testing::TestDir dir_{"halt"};
};

// The assets are written as c, a, b, but `halt` returns only the newly flagged ones, a and c, in
// name order. It leaves b's earlier flag untouched, gives every new flag the same `suspended_at`
// and no execution id, and a second call changes nothing.
TEST_F(HaltResume, HaltFlagsTheAssetsNotYetSuspendedWithOneTimeStamp) {
  const SuspendedInfo old{"b", "3 consecutive sync failures", "2020-01-02T03:04:05Z", "e-1"};
  flag(old);
  auto halted = halt(target(), "manual halt", state());
  ASSERT_TRUE(halted) << halted.error().display();
  EXPECT_THAT(*halted, ElementsAre("a", "c"));
  EXPECT_EQ(read_flag("b"), old);
  const SuspendedInfo a = read_flag("a");
  EXPECT_EQ(a.reason, "manual halt");
  EXPECT_EQ(a.execution_id, std::nullopt);
  EXPECT_EQ(read_flag("c").suspended_at, a.suspended_at);
  auto again = halt(target(), "other", state());
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, IsEmpty());
  EXPECT_EQ(read_flag("a").reason, "manual halt");
}

// Without graph.json the error kind is Compile, and the suspended directory is not even created.
TEST_F(HaltResume, HaltWithoutAGraphIsACompileErrorAndWritesNothing) {
  stdfs::remove(target() / "graph.json");
  auto halted = halt(target(), "manual halt", state());
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().kind, ServeError::Kind::Compile);
  EXPECT_TRUE(halted.error().display().starts_with("compile error: ")) << halted.error().display();
  EXPECT_FALSE(stdfs::exists(flags()));
}

// An empty name list only lists the flags. Given a, x, a, the result names "a" once, ignores the
// unflagged "x" and removes only a.json.
TEST_F(HaltResume, ResumeRemovesNamedFlagsOnceAndListsWithoutNames) {
  flag({"a", "r", "t", std::nullopt});
  flag({"b", "r", "t", std::nullopt});
  const std::vector<std::string> none;
  auto listed = resume(none, state());
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("a", "b"));
  const std::vector<std::string> names{"a", "x", "a"};
  auto resumed = resume(names, state());
  ASSERT_TRUE(resumed);
  EXPECT_THAT(*resumed, ElementsAre("a"));
  EXPECT_FALSE(stdfs::exists(flags() / "a.json"));
  EXPECT_TRUE(stdfs::exists(flags() / "b.json"));
}

// Sorting is by the `asset_name` inside each file, in byte order, so "Beta" precedes "alpha" and
// both alpha files stay. Truncated JSON, a non-.json file and a file named just ".json" are passed
// over, and a missing directory lists as empty.
TEST_F(HaltResume, ListingSortsByAssetNameAndPassesOverWhatIsNoFlag) {
  flag({"zeta", "r", "t", std::nullopt});
  flag({"Beta", "r", "t", std::nullopt});
  flag({"alpha", "second", "t", std::nullopt}, "alpha-2");
  flag({"alpha", "first", "t", std::nullopt}, "alpha-1");
  write_bytes(flags() / "broken.json", "{\"asset_name\":");
  write_bytes(flags() / "notes.txt", to_json_text(SuspendedInfo{"notes", "r", "t", {}}, JsonLayout::Compact));
  write_bytes(flags() / ".json", to_json_text(SuspendedInfo{"hidden", "r", "t", {}}, JsonLayout::Compact));
  auto listed = suspended::list_suspended(flags());
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> names;
  for (const auto& info : *listed) names.push_back(info.asset_name);
  EXPECT_THAT(names, ElementsAre("Beta", "alpha", "alpha", "zeta"));
  auto missing = suspended::list_suspended(dir_ / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, IsEmpty());
}

// A directory named like a flag cannot be read; the whole listing fails with EISDIR rather than
// skipping it.
TEST_F(HaltResume, AnUnreadableFlagEndsTheListing) {
  stdfs::create_directories(flags() / "dir.json");
  auto listed = suspended::list_suspended(flags());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, EISDIR);
}

class SuspendedRefusedName : public ::testing::TestWithParam<std::string_view> {};

// Each name is refused with EINVAL and the message "invalid filename: <name>", both by
// `suspended_path` and by `resume`.
TEST_P(SuspendedRefusedName, IsAnInvalidInputErrorNamingIt) {
  vesk::testing::TestDir dir{"refused"};
  write_bytes(dir / "suspended" / "a.json", "{}");
  auto path = suspended::suspended_path(dir / "suspended", GetParam());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().code, EINVAL);
  EXPECT_EQ(path.error().display(), "invalid filename: " + std::string(GetParam()));
  const std::vector<std::string> names{std::string(GetParam()), "a"};
  auto resumed = resume(names, dir.path());
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), "invalid filename: " + std::string(GetParam()));
  EXPECT_TRUE(stdfs::exists(dir / "suspended" / "a.json"));  // the first name stopped the call
}

using namespace std::string_view_literals;
// The `sv` literals keep "a\0b" at three characters; a plain C string would end at the NUL and
// test "a" instead.
INSTANTIATE_TEST_SUITE_P(Table, SuspendedRefusedName,
                         ::testing::Values(""sv, "."sv, ".."sv, "a/b"sv, "../a"sv, "a\\b"sv, "a\0b"sv));

}  // namespace
}  // namespace vesk::runtime::serve
