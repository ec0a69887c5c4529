/*
 * Checks LogStore::extract_rows_jsonl. It writes each row of one named log table whose rowid is
 * above `since` as a single compact JSON line with sorted keys, and returns ExtractedRows. The
 * cases show the summary's first number is the highest rowid written, or `since` when nothing is
 * written, and the second is the number of lines. Output goes to an ostream or to a LineWriter
 * callback. An optional RowTransform edits each row's JSON before it is written, and an overload
 * also takes an inclusive upper rowid bound. The fixture opens a store on a fresh directory, and
 * exec plants raw rows through the store's own connection.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "runtime/log/store.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::log {
namespace {

using vesk::testing::TestDir;

class LogDbExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LogStore::open(root_ / "logs.db", root_ / "logs");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_.emplace(std::move(*opened));
  }
  // Runs raw SQL on the store's handle, bypassing its writers, so tests can plant values those
  // writers would not produce.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(store_->handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK); }
  // Every line of an extraction and its summary.
  std::pair<std::string, LogResult<ExtractedRows>> extract(std::string_view table, std::int64_t since,
                                                           const RowTransform& transform = {}) {
    std::ostringstream out;
    // Output is gathered in memory so a test can compare every byte, including the final newline.
    auto summary = store_->extract_rows_jsonl(table, since, out, transform);
    return {out.str(), std::move(summary)};
  }

  TestDir root_{"extract"};
  std::optional<LogStore> store_;
};

TEST_F(LogDbExtract, RowsAfterSinceAsSortedCompactJsonLines) {
  ASSERT_TRUE(store_->write_sync_lock_log("e1", "a", 1, "waiting", "2024-01-05T10:00:00+00:00"));
  ASSERT_TRUE(store_->write_sync_lock_log("e2", "b", 2, "skipped", "2024-01-05T11:00:00+00:00"));
  // A `since` of 1 leaves out rowid 1. Empty columns are written as null. The date is taken from
  // the timestamp, and the number 2 shows up as stage "lock_retry_2".
  const auto [lines, summary] = extract("sync_logs", 1);
  EXPECT_EQ(summary, (ExtractedRows{2, 1}));
  EXPECT_EQ(lines,
            R"({"asset_name":"b","date":"2024-01-05","execution_id":"e2","exit_code":null,)"
            R"("finished_at":"2024-01-05T11:00:00+00:00","stage":"lock_retry_2","started_at":"2024-01-05T11:00:00+00:00",)"
            R"("stderr_path":null,"stdout_path":null,"sync_type":"skipped"})"
            "\n");
  // From 0, both rows are written, giving {2, 2}.
  EXPECT_EQ(extract("sync_logs", 0).second, (ExtractedRows{2, 2}));
}

TEST_F(LogDbExtract, SinceBeyondEveryRowWritesNothing) {
  ASSERT_TRUE(store_->write_sync_lock_log("e1", "a", 1, "waiting", "2024-01-05T10:00:00+00:00"));
  // When no row is above 41, nothing is written and the summary keeps 41 with a count of 0.
  const auto [lines, summary] = extract("sync_logs", 41);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(summary, (ExtractedRows{41, 0}));
}

// Text and blob values as another writer might have left them.
TEST_F(LogDbExtract, BlobsAreBase64AndBrokenTextIsReplaced) {
  exec("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (X'616263', 'plain')");
  exec("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (CAST(X'6F6BFF80' AS TEXT), X'')");
  exec("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (X'6162', X'61')");
  // Blob values come out as padded base64, and an empty blob comes out as "". Text that is not
  // valid UTF-8 has each bad byte replaced by a replacement character.
  const auto [lines, summary] = extract("sync_evaluations", 0);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(lines,
            "{\"evaluation_id\":\"plain\",\"execution_id\":\"YWJj\"}\n"
            "{\"evaluation_id\":\"\",\"execution_id\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"
            "{\"evaluation_id\":\"YQ==\",\"execution_id\":\"YWI=\"}\n");
  EXPECT_EQ(*summary, (ExtractedRows{3, 3}));
}

// The INTEGER column keeps what it is given: integers, reals, infinities.
TEST_F(LogDbExtract, NumbersStayNumbersAndInfinitiesBecomeNull) {
  // Rows are read in rowid order, so the exit codes follow the insertion order. 9e999 is stored as
  // an infinity, which JSON cannot hold, so it is written as null.
  for (const char* value : {"42", "-7", "1.5", "9e999", "-9e999"})
    exec(("INSERT INTO sync_logs VALUES ('e" + std::string(value) + "', 'run', 'a', 'sync', 't', 't', " + value +
          ", NULL, NULL, 'd')").c_str());
  const auto [lines, summary] = extract("sync_logs", 0);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  std::vector<std::string> exit_codes;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) exit_codes.push_back(nlohmann::json::parse(line)["exit_code"].dump());
  EXPECT_EQ(exit_codes, (std::vector<std::string>{"42", "-7", "1.5", "null", "null"}));
}

TEST_F(LogDbExtract, TransformChangesEachRowBeforeItIsWritten) {
  ASSERT_TRUE(store_->write_sync_evaluation("e1", "ev1"));
  const auto [lines, summary] =
      extract("sync_evaluations", 0, [](nlohmann::json& row) { row["evaluation_id"] = "s3://bucket/ev1"; });
  EXPECT_EQ(lines, "{\"evaluation_id\":\"s3://bucket/ev1\",\"execution_id\":\"e1\"}\n");
}

TEST_F(LogDbExtract, OnlyTheLogTablesAreTaken) {
  // Names must match an entry of kLogTables exactly. A different case, extra SQL, a system table
  // and an empty name are all refused with unknown_table naming the input, before any line is
  // written.
  for (const char* table : {"sqlite_master", "sync_logs; DROP TABLE sync_logs", "SYNC_LOGS", ""}) {
    const auto [lines, summary] = extract(table, 0);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error(), LogError::unknown_table(table));
    EXPECT_EQ(lines, "");
  }
  for (std::string_view table : kLogTables) EXPECT_TRUE(extract(table, 0).second.has_value()) << table;
}

TEST_F(LogDbExtract, WriterFailureIsAnIoError) {
  ASSERT_TRUE(store_->write_sync_evaluation("e1", "ev1"));
  ASSERT_TRUE(store_->write_sync_evaluation("e2", "ev2"));
  int calls = 0;
  // The callback fails on its first call. There are two rows, yet there is only one call, so the
  // first failed write ends the extraction. The errno text becomes an IoError.
  const auto r = store_->extract_rows_jsonl("sync_evaluations", 0, [&](std::string_view) -> std::expected<void, IoError> {
    ++calls;
    return std::unexpected(io_error_from_errno(ENOSPC));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "I/O error: No space left on device (os error 28)");
  EXPECT_EQ(calls, 1);
}

// The direct writer and the object-and-transform path write the same bytes,
// whatever the texts hold.
TEST_F(LogDbExtract, DirectRowsEqualTheTransformedPath) {
  // Covers quotes, backslashes, tab, newline, carriage return and other control characters,
  // multi-byte UTF-8, a blob holding a NUL, text that is not UTF-8, an integer in a text column,
  // and a real 2.0.
  exec("INSERT INTO sync_evaluations VALUES ('q\"uo\\te', 'tab\t nl' || char(10) || ' cr' || char(13) || char(1) || char(31) || char(127))");
  exec("INSERT INTO sync_evaluations VALUES ('caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80', X'00FF')");
  exec("INSERT INTO sync_evaluations VALUES (CAST(X'61FF62' AS TEXT), 42)");
  exec("INSERT INTO sync_logs VALUES ('e', 'run', 'a', 'sync', 's', 'f', 2.0, NULL, '/p', 'd')");
  for (std::string_view table : {"sync_evaluations", "sync_logs"}) {
    const auto direct = extract(table, 0);
    // Passing even a no-op transform sends rows through the JSON-object path, which has to match
    // the direct writer byte for byte.
    const auto transformed = extract(table, 0, [](nlohmann::json&) {});
    ASSERT_TRUE(direct.second.has_value());
    EXPECT_EQ(direct.first, transformed.first) << table;
    EXPECT_EQ(direct.second, transformed.second);
  }
}

TEST_F(LogDbExtract, UpperBoundLeavesLaterRowsOut) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store_->write_sync_evaluation("e" + std::to_string(i), "ev"));
  // max_rowid gives 3 after three writes, 0 for an empty log table and no value for an unknown
  // name.
  EXPECT_EQ(store_->max_rowid("sync_evaluations"), 3);
  EXPECT_EQ(store_->max_rowid("sync_logs"), 0);
  EXPECT_FALSE(store_->max_rowid("nope").has_value());
  std::string out;
  const LineWriter write = [&](std::string_view piece) -> IoResult<void> {
    out += piece;
    return {};
  };
  // The upper bound is inclusive: rows 1 and 2 are written and row 3 is left out. From 2 up to 2
  // nothing is written, and the summary is {2, 0}.
  EXPECT_EQ(store_->extract_rows_jsonl("sync_evaluations", 0, 2, write), (ExtractedRows{2, 2}));
  EXPECT_EQ(out, "{\"evaluation_id\":\"ev\",\"execution_id\":\"e1\"}\n{\"evaluation_id\":\"ev\",\"execution_id\":\"e2\"}\n");
  out.clear();
  EXPECT_EQ(store_->extract_rows_jsonl("sync_evaluations", 2, 2, write), (ExtractedRows{2, 0}));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vesk::runtime::log
