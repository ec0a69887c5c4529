/*
 * Tests write_stage_logs, which writes one stage's stdout and stderr text to two files under a
 * logs root and returns their paths or an error. Files sit under asset/year/month/day directories
 * and are named from the start text, with every ':' turned into '-', plus a lowercase stage
 * suffix. Unusable asset names or time and date texts are refused with EINVAL before any directory
 * exists. A path that cannot be created reports a nonzero OS code.
 */
#include "runtime/log/file.hpp"

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace vesk::runtime::log {
namespace {

using sync::Stage;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;

// Traced: '2024-05-01T09:30:00.250+00:00' with Stage::Run gives
// '2024-05-01T09-30-00.250+00-00_run', so the fraction and the offset stay in the name and only
// the colons change.
TEST(LogDbStageFiles, PathsFollowTheDateAndTheTimeText) {
  TestDir root("stage-files");
  const auto logs = root / "logs";
  const auto paths = write_stage_logs(logs, "orders", "2024-05-01T09:30:00.250+00:00", "2024-05-01", Stage::Run,
                                      "", "boom\n");
  ASSERT_TRUE(paths.has_value()) << paths.error().display();
  EXPECT_EQ(paths->stdout_path, logs / "orders/2024/05/01/2024-05-01T09-30-00.250+00-00_run.stdout");
  EXPECT_EQ(paths->stderr_path, logs / "orders/2024/05/01/2024-05-01T09-30-00.250+00-00_run.stderr");
  EXPECT_TRUE(std::filesystem::exists(paths->stdout_path));
  EXPECT_EQ(read_bytes(paths->stdout_path), "");  // empty output, empty file
  EXPECT_EQ(read_bytes(paths->stderr_path), "boom\n");
}

// Pre and Run at the same second differ only by their stage suffix, so both files exist side by
// side. Writing Run again at that time reuses its path and truncates the file, so only the shorter
// second text remains.
TEST(LogDbStageFiles, StagesOfOneSecondDifferAndTheSameTimeOverwrites) {
  TestDir root("stage-files");
  const auto logs = root / "logs";
  const auto pre = write_stage_logs(logs, "a", "2024-05-01T09:30:00+00:00", "2024-05-01", Stage::Pre, "pre", "");
  const auto run = write_stage_logs(logs, "a", "2024-05-01T09:30:00+00:00", "2024-05-01", Stage::Run, "run", "");
  ASSERT_TRUE(pre && run);
  EXPECT_NE(pre->stdout_path, run->stdout_path);
  const auto again =
      write_stage_logs(logs, "a", "2024-05-01T09:30:00+00:00", "2024-05-01", Stage::Run, "second, shorter", "x");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stdout_path, run->stdout_path);
  EXPECT_EQ(read_bytes(run->stdout_path), "second, shorter");
  EXPECT_EQ(read_bytes(pre->stdout_path), "pre");
}

// One refused input: the asset name, start text and date text, passed through unchanged.
struct UnsafeCase {
  const char* asset;
  const char* started_at;
  const char* date;
};

// Lets gtest name a failing case by its asset and time rather than by raw struct bytes.
void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.asset << " @ " << c.started_at; }

class LogDbStageFilesUnsafe : public ::testing::TestWithParam<UnsafeCase> {};

// Nothing may land outside the asset's own directory.
TEST_P(LogDbStageFilesUnsafe, RefusedBeforeAnythingIsCreated) {
  TestDir root("stage-files");
  // The logs root is two levels down, so checking root/deep shows that no parent directory was
  // made either.
  const auto logs = root / "deep" / "logs";
  const UnsafeCase& c = GetParam();
  const auto r = write_stage_logs(logs, c.asset, c.started_at, c.date, Stage::Run, "out", "err");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EINVAL);
  EXPECT_FALSE(std::filesystem::exists(root / "deep"));
}

// The cases put '..' segments or a backslash in the time text, '..' in the date, and use an asset
// that is '..', that holds '/', or that is empty.
INSTANTIATE_TEST_SUITE_P(
    LogDbStageFilesUnsafe, LogDbStageFilesUnsafe,
    ::testing::Values(UnsafeCase{"a", "2024-05-01T09:30:00/../../../x", "2024-05-01"},
                      UnsafeCase{"a", "../.-..-..T00:00:00", "../.-..-.."}, UnsafeCase{"a", "2024-..-01T0", "2024-..-01"},
                      UnsafeCase{"a", "2024-05-01T0\\x", "2024-05-01"}, UnsafeCase{"..", "2024-05-01T0", "2024-05-01"},
                      UnsafeCase{"a/b", "2024-05-01T0", "2024-05-01"}, UnsafeCase{"", "2024-05-01T0", "2024-05-01"}));

TEST(LogDbStageFiles, UncreatableDirectoryIsTheOsError) {
  TestDir root("stage-files");
  // A regular file occupies the logs path, so creating directories beneath it fails. Only a
  // nonzero code is required, not a particular errno.
  vesk::testing::write_bytes(root / "logs", "a file where the directory should be");
  const auto r = write_stage_logs(root / "logs", "a", "2024-05-01T00:00:00+00:00", "2024-05-01", Stage::Run, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code, 0);
}

}  // namespace
}  // namespace vesk::runtime::log
