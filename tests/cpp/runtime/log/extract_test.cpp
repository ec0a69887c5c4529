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
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(store_->handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK); }
  // Every line of an extraction and its summary.
  std::pair<std::string, LogResult<ExtractedRows>> extract(std::string_view table, std::int64_t since,
                                                           const RowTransform& transform = {}) {
    std::ostringstream out;
    auto summary = store_->extract_rows_jsonl(table, since, out, transform);
    return {out.str(), std::move(summary)};
  }

  TestDir root_{"extract"};
  std::optional<LogStore> store_;
};

TEST_F(LogDbExtract, RowsAfterSinceAsSortedCompactJsonLines) {
  ASSERT_TRUE(store_->write_sync_lock_log("e1", "a", 1, "waiting", "2024-01-05T10:00:00+00:00"));
  ASSERT_TRUE(store_->write_sync_lock_log("e2", "b", 2, "skipped", "2024-01-05T11:00:00+00:00"));
  const auto [lines, summary] = extract("sync_logs", 1);
  EXPECT_EQ(summary, (ExtractedRows{2, 1}));
  EXPECT_EQ(lines,
            R"({"asset_name":"b","date":"2024-01-05","execution_id":"e2","exit_code":null,)"
            R"("finished_at":"2024-01-05T11:00:00+00:00","stage":"lock_retry_2","started_at":"2024-01-05T11:00:00+00:00",)"
            R"("stderr_path":null,"stdout_path":null,"sync_type":"skipped"})"
            "\n");
  EXPECT_EQ(extract("sync_logs", 0).second, (ExtractedRows{2, 2}));
}

TEST_F(LogDbExtract, SinceBeyondEveryRowWritesNothing) {
  ASSERT_TRUE(store_->write_sync_lock_log("e1", "a", 1, "waiting", "2024-01-05T10:00:00+00:00"));
  const auto [lines, summary] = extract("sync_logs", 41);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(summary, (ExtractedRows{41, 0}));
}

// Text and blob values as another writer might have left them.
TEST_F(LogDbExtract, BlobsAreBase64AndBrokenTextIsReplaced) {
  exec("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (X'616263', 'plain')");
  exec("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (CAST(X'6F6BFF80' AS TEXT), X'')");
  exec("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (X'6162', X'61')");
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
  const auto r = store_->extract_rows_jsonl("sync_evaluations", 0, [&](std::string_view) -> std::expected<void, IoError> {
    ++calls;
    return std::unexpected(io_error_from_errno(ENOSPC));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "I/O error: No space left on device (os error 28)");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vesk::runtime::log
