// The small pieces of the log export: table names, MERGE text, watermarks
// and the automatic-export marker.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "runtime/export/marker.hpp"
#include "runtime/export/merge.hpp"
#include "runtime/export/table.hpp"
#include "runtime/export/watermark.hpp"
#include "support/fs.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::export_ {
namespace {

using kind::connection::SqlDialect;
using vesk::testing::TestDir;

// Only the three exact lowercase names map to a table. Changed case, a trailing space, a partial
// name and other table names all fail. The error echoes the input unchanged after "unknown table:
// ", so an empty name gives that prefix with nothing after it.
TEST(ExportTableName, ExactNamesOnly) {
  EXPECT_EQ(from_name("evaluate_logs"), ExportTable::EvaluateLogs);
  EXPECT_EQ(from_name("sync_logs"), ExportTable::SyncLogs);
  EXPECT_EQ(from_name("sync_evaluations"), ExportTable::SyncEvaluations);
  for (const char* bad : {"", "SYNC_LOGS", "sync_logs ", "logs", "sqlite_master"}) {
    const auto r = from_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), std::string("unknown table: ") + bad);
  }
}

// One row of the MERGE table. dialect and dataset shape the quoting, table chooses the key
// columns, and sql is the exact expected text.
struct MergeCase {
  SqlDialect dialect;
  std::string_view dataset;
  ExportTable table;
  std::string_view sql;
};

class MergeText : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeText, FollowsTheDialect) {
  const auto& c = GetParam();
  // The staging name is "_staging_", then the table name, then a fixed suffix, so each expected
  // string can spell it out. build_merge_sql must place it, as given, under the same dataset
  // prefix as the target.
  EXPECT_EQ(build_merge_sql(c.dialect, c.dataset, c.table, fmt::format("_staging_{}_0f3a9c21", table_name(c.table))), c.sql);
}

// The join keys are execution_id and stage for sync_logs, evaluation_id and condition_name for
// evaluate_logs, and execution_id and evaluation_id for sync_evaluations. BigQuery wraps
// dataset.table in one pair of backticks, escapes a backtick, backslash or single quote with a
// backslash, and keeps double quotes. DuckDB quotes the dataset and table apart, doubles an inner
// double quote, leaves out the prefix when the dataset is empty, and inserts BY NAME. Snowflake
// follows BigQuery's layout but doubles a backtick and leaves a backslash alone.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeText,
    ::testing::Values(
        MergeCase{SqlDialect::BigQuery, "logs", ExportTable::SyncLogs,
                  "MERGE `logs.sync_logs` T USING `logs._staging_sync_logs_0f3a9c21` S ON T.`execution_id` = "
                  "S.`execution_id` AND T.`stage` = S.`stage` WHEN NOT MATCHED THEN INSERT ROW"},
        MergeCase{SqlDialect::BigQuery, "a`b\\c\"d", ExportTable::EvaluateLogs,
                  "MERGE `a\\`b\\\\c\"d.evaluate_logs` T USING `a\\`b\\\\c\"d._staging_evaluate_logs_0f3a9c21` S ON "
                  "T.`evaluation_id` = S.`evaluation_id` AND T.`condition_name` = S.`condition_name` "
                  "WHEN NOT MATCHED THEN INSERT ROW"},
        MergeCase{SqlDialect::BigQuery, "x'y", ExportTable::SyncEvaluations,
                  "MERGE `x\\'y.sync_evaluations` T USING `x\\'y._staging_sync_evaluations_0f3a9c21` S ON "
                  "T.`execution_id` = S.`execution_id` AND T.`evaluation_id` = S.`evaluation_id` "
                  "WHEN NOT MATCHED THEN INSERT ROW"},
        MergeCase{SqlDialect::DuckDb, "main", ExportTable::SyncLogs,
                  "MERGE INTO \"main\".\"sync_logs\" AS T USING \"main\".\"_staging_sync_logs_0f3a9c21\" AS S ON "
                  "T.\"execution_id\" = S.\"execution_id\" AND T.\"stage\" = S.\"stage\" "
                  "WHEN NOT MATCHED THEN INSERT BY NAME"},
        MergeCase{SqlDialect::DuckDb, "", ExportTable::EvaluateLogs,
                  "MERGE INTO \"evaluate_logs\" AS T USING \"_staging_evaluate_logs_0f3a9c21\" AS S ON "
                  "T.\"evaluation_id\" = S.\"evaluation_id\" AND T.\"condition_name\" = S.\"condition_name\" "
                  "WHEN NOT MATCHED THEN INSERT BY NAME"},
        MergeCase{SqlDialect::DuckDb, "a\"b`c\\d", ExportTable::SyncEvaluations,
                  "MERGE INTO \"a\"\"b`c\\d\".\"sync_evaluations\" AS T USING \"a\"\"b`c\\d\".\"_staging_sync_evaluations_0f3a9c21\" "
                  "AS S ON T.\"execution_id\" = S.\"execution_id\" AND T.\"evaluation_id\" = S.\"evaluation_id\" "
                  "WHEN NOT MATCHED THEN INSERT BY NAME"},
        MergeCase{SqlDialect::Snowflake, "logs", ExportTable::SyncLogs,
                  "MERGE `logs.sync_logs` T USING `logs._staging_sync_logs_0f3a9c21` S ON T.`execution_id` = "
                  "S.`execution_id` AND T.`stage` = S.`stage` WHEN NOT MATCHED THEN INSERT ROW"},
        MergeCase{SqlDialect::Snowflake, "a`b\\c\"d", ExportTable::EvaluateLogs,
                  "MERGE `a``b\\c\"d.evaluate_logs` T USING `a``b\\c\"d._staging_evaluate_logs_0f3a9c21` S ON "
                  "T.`evaluation_id` = S.`evaluation_id` AND T.`condition_name` = S.`condition_name` "
                  "WHEN NOT MATCHED THEN INSERT ROW"},
        MergeCase{SqlDialect::Snowflake, "d", ExportTable::SyncEvaluations,
                  "MERGE `d.sync_evaluations` T USING `d._staging_sync_evaluations_0f3a9c21` S ON "
                  "T.`execution_id` = S.`execution_id` AND T.`evaluation_id` = S.`evaluation_id` "
                  "WHEN NOT MATCHED THEN INSERT ROW"}));

// Each test gets a fresh TestDir. The fixture does not create dir_, so tests that need it present
// call create_directories first. put overwrites the sync_logs file with raw text, without going
// through write_watermark, so read_watermark can be fed any content.
class WatermarkFile : public ::testing::Test {
 protected:
  void put(std::string_view text) { ASSERT_TRUE(fs::write_atomic(dir_ / "sync_logs.json", text, fs::Durability::NoFlush)); }
  TestDir root_{"watermark"};
  std::filesystem::path dir_ = root_ / "watermarks";
};

// Here dir_ does not exist yet. Reading gives 0, and write_watermark still succeeds, so it creates
// the directory itself. Each table has its own file, named after the table plus ".json", holding
// compact {"last_rowid":N}.
TEST_F(WatermarkFile, MissingMeansZeroAndWriteReadsBack) {
  EXPECT_EQ(read_watermark(dir_, ExportTable::SyncLogs), 0);
  ASSERT_TRUE(write_watermark(dir_, ExportTable::SyncLogs, 42));
  EXPECT_EQ(*fs::read_file(dir_ / "sync_logs.json"), R"({"last_rowid":42})");
  EXPECT_EQ(read_watermark(dir_, ExportTable::SyncLogs), 42);
  EXPECT_EQ(read_watermark(dir_, ExportTable::EvaluateLogs), 0);
  // Replaced, not written in place: no temporary file is left beside it.
  ASSERT_TRUE(write_watermark(dir_, ExportTable::SyncLogs, 7));
  // The count is exactly 1 because reading EvaluateLogs created no file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(WatermarkFile, OtherKeysAreIgnored) {
  std::filesystem::create_directories(dir_);
  // Keys other than last_rowid are not an error and do not change the value read.
  put(R"({"last_rowid":5,"x":1})");
  EXPECT_EQ(read_watermark(dir_, ExportTable::SyncLogs), 5);
}

TEST_F(WatermarkFile, BadContentIsAJsonError) {
  std::filesystem::create_directories(dir_);
  // Each shape is a Json error and not a default of 0: a missing key, a truncated object, plain
  // text, an empty file, a rowid given as a string (which is not coerced) and a top-level array.
  for (const char* text : {"{}", R"({"last_rowid":4)", "not json", "", R"({"last_rowid":"4"})", "[1]"}) {
    put(text);
    const auto r = read_watermark(dir_, ExportTable::SyncLogs);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, ExportError::Kind::Json) << text;
    EXPECT_TRUE(r.error().display().starts_with("JSON error: ")) << r.error().display();
  }
}

// Bytes that are not UTF-8 text are a file that cannot be read as text, not
// a JSON document of the wrong shape.
TEST_F(WatermarkFile, NotUtf8IsAnIoError) {
  std::filesystem::create_directories(dir_);
  // This is the OtherKeysAreIgnored content again, but with a byte that is not valid UTF-8 inside
  // the ignored key's value. It still fails, so the whole file must be valid UTF-8, not just the
  // part that is used.
  put("{\"last_rowid\":5,\"x\":\"\xff\"}");
  const auto r = read_watermark(dir_, ExportTable::SyncLogs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ExportError::Kind::Io);
  // The Io message includes the full path of the file, followed by the reader's reason.
  EXPECT_EQ(r.error().display(),
            "I/O error: " + (dir_ / "sync_logs.json").string() + ": stream did not contain valid UTF-8");
}

TEST_F(WatermarkFile, ADirectoryIsAnIoError) {
  // A directory in place of the file is an Io error, not "missing means 0". Writing fails as well
  // instead of replacing it.
  std::filesystem::create_directories(dir_ / "sync_logs.json");
  const auto r = read_watermark(dir_, ExportTable::SyncLogs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ExportError::Kind::Io);
  EXPECT_FALSE(write_watermark(dir_, ExportTable::SyncLogs, 3).has_value());
}

struct MarkerCase {
  // now is passed to should_export as seconds, and due is the expected answer.
  const char* text;  // nullptr: no marker file
  double now;
  bool due;
};

class MarkerDue : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerDue, ByTheIntervalSinceTheMarker) {
  const auto& c = GetParam();
  TestDir root("marker");
  if (c.text != nullptr) ASSERT_TRUE(fs::write_atomic(root / "_last_export_time", c.text, fs::Durability::NoFlush));
  // The interval is fixed at 1800 s. Per the table, the export is due when no marker exists, or
  // when now minus the marker time is at least the interval. For example, a marker of 1700000000.5
  // is not due at +1799 s but is due at +1800 s. Surrounding whitespace is accepted. A marker that
  // does not parse as a finite number is always due: inf, nan, 1e400 (which overflows), a word,
  // empty text, a space between digits.
  EXPECT_EQ(should_export(root.path(), Duration::from_secs(1800), c.now), c.due) << (c.text ? c.text : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarkerDue,
    ::testing::Values(MarkerCase{nullptr, 1700000000.0, true},
                      MarkerCase{" 1700000000.5\n", 1700000000.5 + 1799, false},
                      MarkerCase{" 1700000000.5\n", 1700000000.5 + 1800, true},
                      MarkerCase{"1700000000", 1700001800.0, true},      // exactly one interval
                      MarkerCase{"1700000000", 1700001799.75, false},
                      MarkerCase{"1700003600", 1700000000.0, false},     // in the future
                      MarkerCase{"1700003600", 1700005400.0, true},      // its time plus the interval
                      MarkerCase{"inf", 1700000000.0, true}, MarkerCase{"-inf", 1700000000.0, true},
                      MarkerCase{"nan", 1700000000.0, true}, MarkerCase{"NaN", 1700000000.0, true},
                      MarkerCase{"1e400", 1700000000.0, true}, MarkerCase{"soon", 1700000000.0, true},
                      MarkerCase{"", 1700000000.0, true}, MarkerCase{"17 00", 1700000000.0, true}));

// mark_exported creates the missing deep/watermarks parents. It writes fixed notation with no
// exponent and no ".0" on whole seconds, and keeps fractional digits.
TEST(ExportMarker, WrittenFixedWithoutExponent) {
  TestDir root("marker");
  const auto dir = root / "deep" / "watermarks";
  ASSERT_TRUE(mark_exported(dir, 1734000000.0));
  EXPECT_EQ(*fs::read_file(dir / "_last_export_time"), "1734000000");
  ASSERT_TRUE(mark_exported(dir, 1734000000.25));
  EXPECT_EQ(*fs::read_file(dir / "_last_export_time"), "1734000000.25");
  EXPECT_EQ(format_marker(0.5), "0.5");
  EXPECT_EQ(parse_marker(" 1734000000.25\n"), 1734000000.25);
  // Written now, so not due again within the interval.
  ASSERT_TRUE(mark_exported(dir));
  EXPECT_FALSE(should_export(dir, Duration::from_secs(60)));
  // An interval of 0 is met as soon as it is checked, so the marker just written is already due.
  EXPECT_TRUE(should_export(dir, Duration::from_secs(0)));
}

}  // namespace
}  // namespace vesk::runtime::export_
