/*
 * Pins the display text of each SyncError factory and the numeric value of each Kind, including
 * empty payloads and the largest 64-bit seconds value. It also checks that VESK_TRY turns a log or
 * storage failure into a SyncError through the factory it is given. Finally, it checks that
 * equality compares kind, payload and seconds.
 */
#include "runtime/sync/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/log/error.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/subprocess.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace vesk::runtime::sync {
namespace {

using Kind = SyncError::Kind;

// ---------------------------------------------------------------- display texts

struct TextCase {
  std::string name;
  SyncError error;
  Kind kind;
  int ordinal;  // position in the list of variants
  std::string text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SyncErrorText : public ::testing::TestWithParam<TextCase> {};

// Casting the kind to int pins each Kind's position, so reordering the enum fails these rows.
TEST_P(SyncErrorText, ShowsTheFixedTextWithItsPayload) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.error.kind, c.kind);
  EXPECT_EQ(static_cast<int>(c.error.kind), c.ordinal);
  EXPECT_EQ(c.error.display(), c.text);
}

// StepTimeoutLarge uses 2^64-1 seconds and must print in full, without wrapping or a sign. The
// empty-payload rows keep their surrounding quotes or trailing space.
INSTANTIATE_TEST_SUITE_P(
    SyncErrorText, SyncErrorText,
    ::testing::Values(
        TextCase{"SpecNotDefined", SyncError::spec_not_defined("orders"), Kind::SpecNotDefined, 0,
                 "sync spec not defined for asset 'orders'"},
        TextCase{"StageNotDefined", SyncError::stage_not_defined("deploy"), Kind::StageNotDefined, 1,
                 "stage 'deploy' is not defined in sync spec"},
        TextCase{"StageNotDefinedEmpty", SyncError::stage_not_defined(""), Kind::StageNotDefined, 1,
                 "stage '' is not defined in sync spec"},
        TextCase{"Spawn", SyncError::spawn("dbt: No such file or directory (os error 2)"), Kind::Spawn, 2,
                 "failed to spawn process: dbt: No such file or directory (os error 2)"},
        TextCase{"Io", SyncError::io(io_error_from_errno(EPIPE)), Kind::Io, 3, "I/O error: Broken pipe (os error 32)"},
        TextCase{"Log", SyncError::log(log::LogError::sqlite("database is locked")), Kind::Log, 4,
                 "log error: sqlite error: database is locked"},
        TextCase{"ParseCompiledAsset", SyncError::parse_compiled_asset("missing field `spec`"),
                 Kind::ParseCompiledAsset, 5, "failed to parse compiled asset: missing field `spec`"},
        TextCase{"Compile", SyncError::compile(compile::CompileError::cycle("a")), Kind::Compile, 6,
                 "compile error: dependency cycle detected involving 'a'"},
        TextCase{"DbtCloud", SyncError::dbt_cloud("asset 'x' has dbt_cloud_job_ids but no dbt Cloud credentials in "
                                                  "connection"),
                 Kind::DbtCloud, 7,
                 "dbt Cloud error: asset 'x' has dbt_cloud_job_ids but no dbt Cloud credentials in connection"},
        TextCase{"Evaluate", SyncError::evaluate("command error: boom"), Kind::Evaluate, 8,
                 "evaluate error: command error: boom"},
        TextCase{"Connection", SyncError::connection("query failed: x"), Kind::Connection, 9,
                 "connection error: query failed: x"},
        TextCase{"Serialization", SyncError::serialization("bad"), Kind::Serialization, 10,
                 "serialization error: bad"},
        TextCase{"InvalidSyncType", SyncError::invalid_sync_type("Sync"), Kind::InvalidSyncType, 11,
                 "invalid sync_type: Sync"},
        TextCase{"InvalidSyncTypeEmpty", SyncError::invalid_sync_type(""), Kind::InvalidSyncType, 11,
                 "invalid sync_type: "},
        TextCase{"SubprocessEnv",
                 SyncError::subprocess_env(subprocess::SubprocessEnvError{
                     subprocess::SubprocessEnvError::Kind::UndefinedVar, "TOKEN"}),
                 Kind::SubprocessEnv, 12,
                 "subprocess env resolution error: undefined environment variable 'TOKEN' referenced in ${...} "
                 "template"},
        TextCase{"StepTimeout", SyncError::step_timeout("run", 2), Kind::StepTimeout, 13,
                 "sync step 'run' timed out after 2s"},
        TextCase{"StepTimeoutLarge", SyncError::step_timeout("post", 18446744073709551615ULL), Kind::StepTimeout, 13,
                 "sync step 'post' timed out after 18446744073709551615s"},
        TextCase{"LockAcquire", SyncError::lock_acquire("orders"), Kind::LockAcquire, 14,
                 "failed to acquire sync lock for asset 'orders'"},
        TextCase{"LockStorage", SyncError::lock_storage(storage::StorageError::invalid_filename("a/b")),
                 Kind::LockStorage, 15, "lock storage error: invalid filename: a/b"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- conversions

log::LogResult<int> failing_log_step() { return std::unexpected(log::LogError::io_text("disk full")); }
// Fails the way a storage lookup would, to feed VESK_TRY in uses_lock.
storage::StorageResult<bool> failing_lock_step() {
  return std::unexpected(storage::StorageError::io_text("unknown backend type: ftp"));
}

SyncResult<int> uses_log() {
  // failing_log_step fails, so the function returns the error converted by SyncError::log, and the
  // addition below is never reached.
  VESK_TRY(int value, failing_log_step(), SyncError::log);
  return value + 1;
}

SyncResult<bool> uses_lock() {
  VESK_TRY(bool taken, failing_lock_step(), SyncError::lock_storage);
  return taken;
}

TEST(SyncErrorText, ConvertsAnotherComponentsErrorInOneStep) {
  const auto log_result = uses_log();
  ASSERT_FALSE(log_result.has_value());
  // The converted error keeps the log error's own display text as its payload and 0 as its
  // seconds.
  EXPECT_EQ(log_result.error(), (SyncError{Kind::Log, "I/O error: disk full", 0}));
  EXPECT_EQ(log_result.error().display(), "log error: I/O error: disk full");

  const auto lock_result = uses_lock();
  ASSERT_FALSE(lock_result.has_value());
  // The storage error's text is nested under the lock storage prefix in the same way.
  EXPECT_EQ(lock_result.error().display(), "lock storage error: I/O error: unknown backend type: ftp");
}

// Two timeouts are equal only when both stage and seconds match. Different kinds with the same
// text are not equal.
TEST(SyncErrorText, EqualityLooksAtKindPayloadAndSeconds) {
  EXPECT_EQ(SyncError::step_timeout("run", 2), SyncError::step_timeout("run", 2));
  EXPECT_NE(SyncError::step_timeout("run", 2), SyncError::step_timeout("run", 3));
  EXPECT_NE(SyncError::step_timeout("run", 2), SyncError::step_timeout("pre", 2));
  // Same text, different variant.
  EXPECT_NE(SyncError::evaluate("x"), SyncError::connection("x"));
}

}  // namespace
}  // namespace vesk::runtime::sync
