/*
 * Exercises InspectionStore, which keeps one JSON record per execution in a directory per asset
 * under a base path. Each file is named by the UTC finish stamp in milliseconds, a changed or
 * nochange status and the execution id. write checks the asset name, timestamp and execution id
 * before touching disk, places the new file, then removes any older file of the same execution.
 * list and list_changed walk file names newest first and parse only as many files as the limit
 * reaches. Each test works in its own TestDir and inspects the result through names_in.
 */
#include "runtime/inspect/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dir.hpp"

namespace vesk::runtime::inspect {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesk::testing::TestDir;

// Builds a schema-version-2 record for asset "orders" with no jobs; the status in the written file
// name follows the comparisons passed here, and an empty list yields nochange.
SyncInspection record(std::string execution_id, std::string finished_at, std::vector<ComparisonItem> comparisons = {}) {
  return SyncInspection{.schema_version = 2,
                        .execution_id = std::move(execution_id),
                        .asset_name = "orders",
                        .finished_at = std::move(finished_at),
                        .comparisons = std::move(comparisons),
                        .jobs = {}};
}

// One row-count comparison; before and after are compared as JSON values, so json(1) against
// json(1.0) counts as a change while maps differing only in key order do not.
ComparisonItem count(json before, json after) { return ComparisonItem{"table row count", "orders", before, after}; }

// Sorted so expectations do not depend on directory_iterator order, which the standard leaves
// unspecified.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- names

struct NameCase {
  std::string name;
  bool valid;
};

// Prints the name quoted and escaped, which keeps the empty name and the one with an embedded NUL
// readable in test output.
void PrintTo(const NameCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class InspectAssetDir : public ::testing::TestWithParam<NameCase> {};

// Valid names map to base/name. The table allows a leading dot or a single inner dot, but refuses
// empty and dot-only names, any run of two or more dots, either slash and NUL, each with
// invalid_asset_name.
TEST_P(InspectAssetDir, RefusesNamesThatLeaveTheBase) {
  const InspectionStore store("/base");
  const auto dir = store.asset_dir(GetParam().name);
  if (GetParam().valid) {
    ASSERT_TRUE(dir.has_value()) << dir.error().display();
    EXPECT_EQ(*dir, stdfs::path("/base") / GetParam().name);
  } else {
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), InspectError::invalid_asset_name(GetParam().name));
    EXPECT_EQ(dir.error().display(), "invalid asset name for path: " + GetParam().name);
  }
}

// The NUL case is built with an explicit length of 3, since a plain literal would stop at the NUL
// and test only "a".
INSTANTIATE_TEST_SUITE_P(Table, InspectAssetDir,
                         ::testing::Values(NameCase{".a", true}, NameCase{"a.b", true}, NameCase{"orders", true},
                                           NameCase{"", false}, NameCase{".", false}, NameCase{"..", false},
                                           NameCase{"a..b", false}, NameCase{"...", false}, NameCase{"a/b", false},
                                           NameCase{"a\\b", false}, NameCase{std::string("a\0b", 3), false}));

// ---------------------------------------------------------------- writing

struct WriteCase {
  std::string_view label;
  std::vector<ComparisonItem> comparisons;
  std::string_view file;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class InspectWrite : public ::testing::TestWithParam<WriteCase> {};

// Worked stamp: 12:04:05.678901 at +09:00 is 03:04:05.678901 UTC, and the fraction is cut to
// milliseconds, giving 20250102T030405.678Z; the asset directory must then hold that single file
// and nothing else.
TEST_P(InspectWrite, NamesTheFileByStampStatusAndExecution) {
  TestDir dir;
  const InspectionStore store(dir / "inspections");
  const auto written = store.write(record("e1", "2025-01-02T12:04:05.678901+09:00", GetParam().comparisons));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, dir / "inspections" / "orders" / GetParam().file);
  EXPECT_EQ(names_in(dir / "inspections" / "orders"), std::vector<std::string>{std::string(GetParam().file)});
}

INSTANTIATE_TEST_SUITE_P(
    Table, InspectWrite,
    ::testing::Values(
        WriteCase{"changed", {count(json(10), json(12))}, "20250102T030405.678Z_changed.e1.json"},
        WriteCase{"nochange", {count(json(10), json(10))}, "20250102T030405.678Z_nochange.e1.json"},
        WriteCase{"no comparisons", {}, "20250102T030405.678Z_nochange.e1.json"},
        WriteCase{"1 vs 1.0", {count(json(1), json(1.0))}, "20250102T030405.678Z_changed.e1.json"},
        WriteCase{"maps in another key order",
                  {count(json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})"))},
                  "20250102T030405.678Z_nochange.e1.json"},
        WriteCase{"second comparison differs",
                  {count(json(1), json(1)), count(json(nullptr), json(3))},
                  "20250102T030405.678Z_changed.e1.json"}));

// Three writes: e1 nochange, then e2, then e1 again comparing 1 with 2. The last write creates a
// changed file and removes the earlier nochange one, so each execution keeps one file while e2 is
// untouched. A whole-second stamp gains .000.
TEST(InspectStore, ARewriteWithAnotherStatusLeavesOneFile) {
  TestDir dir;
  const InspectionStore store(dir.path());
  ASSERT_TRUE(store.write(record("e1", "2025-01-02T03:04:05Z", {count(json(1), json(1))})).has_value());
  ASSERT_TRUE(store.write(record("e2", "2025-01-03T03:04:05Z")).has_value());
  ASSERT_TRUE(store.write(record("e1", "2025-01-02T03:04:05Z", {count(json(1), json(2))})).has_value());
  EXPECT_EQ(names_in(dir / "orders"), (std::vector<std::string>{"20250102T030405.000Z_changed.e1.json",
                                                                 "20250103T030405.000Z_nochange.e2.json"}));
}

// The job has no statement type, yet the file must still carry the key with null. It must end at
// the closing brace with no trailing newline and read back through read_inspection equal to what
// was written.
TEST(InspectStore, TheFileEndsInABraceAndWritesAnAbsentStatementTypeAsNull) {
  TestDir dir;
  const InspectionStore store(dir.path());
  auto r = record("e1", "2025-01-02T03:04:05Z");
  r.jobs.push_back(SyncJob{"j1", std::nullopt, {}});
  const auto written = store.write(r);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const std::string text = vesk::testing::read_bytes(*written);
  EXPECT_TRUE(text.ends_with("}")) << text;
  EXPECT_NE(text.find("\"statement_type\": null"), std::string::npos) << text;
  const auto back = read_inspection(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

// The refused write leaves the earlier nochange file alone, so timestamp parsing happens before
// any file is placed or removed.
TEST(InspectStore, AnInvalidTimestampChangesNothing) {
  TestDir dir;
  const InspectionStore store(dir.path());
  ASSERT_TRUE(store.write(record("e1", "2025-01-02T03:04:05Z")).has_value());
  const auto refused = store.write(record("e1", "yesterday", {count(json(1), json(2))}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid timestamp: yesterday: input contains invalid characters");
  EXPECT_EQ(names_in(dir / "orders"), std::vector<std::string>{"20250102T030405.000Z_nochange.e1.json"});
}

class InspectExecutionId : public ::testing::TestWithParam<std::string> {};

// Each bad id is refused with an Io-style message and the base directory is never created, so the
// check runs before any directory work.
TEST_P(InspectExecutionId, IsCheckedBeforeItBecomesAFileName) {
  TestDir dir;
  const InspectionStore store(dir / "inspections");
  const auto refused = store.write(record(GetParam(), "2025-01-02T03:04:05Z"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "I/O error: invalid execution id for file name: " + GetParam());
  EXPECT_FALSE(stdfs::exists(dir / "inspections"));
}

INSTANTIATE_TEST_SUITE_P(Table, InspectExecutionId,
                         ::testing::Values("", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)));

TEST(InspectStore, AFailedDeleteIsIoWithTheNewRecordInPlace) {
  TestDir dir;
  const InspectionStore store(dir.path());
  // A non-empty directory named like an older record of the execution.
  stdfs::create_directories(dir / "orders" / "20250101T000000.000Z_nochange.e1.json" / "x");
  // The new changed file is placed first, then removing the older name fails because it is a
  // non-empty directory. The result is an Io error with the new record already present.
  const auto written = store.write(record("e1", "2025-01-02T03:04:05Z", {count(json(1), json(2))}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, InspectError::Kind::Io);
  EXPECT_TRUE(stdfs::exists(dir / "orders" / "20250102T030405.000Z_changed.e1.json"));

  // A limit of 1 reads only the newest file, the new record. A limit of 2 reaches the blocking
  // directory and fails with Io, so entries are read only as far as the limit goes.
  const auto newest = store.list("orders", 1);
  ASSERT_TRUE(newest.has_value()) << newest.error().display();
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].execution_id, "e1");
  const auto reaching = store.list("orders", 2);
  ASSERT_FALSE(reaching.has_value());
  EXPECT_EQ(reaching.error().kind, InspectError::Kind::Io);
}

// ---------------------------------------------------------------- listing

class InspectList : public ::testing::Test {
 protected:
  // Both records hold the same finished_at, so any ordering seen in listings comes from the stamps
  // in the file names, not from the contents.
  void SetUp() override {
    stdfs::create_directories(dir_ / "orders");
    vesk::testing::write_bytes(dir_ / "orders" / "20250101T000000.000Z_nochange.a.json",
                               inspection_to_json(with_id("a"), JsonLayout::Pretty));
    vesk::testing::write_bytes(dir_ / "orders" / "20250102T000000.000Z_changed.b.json",
                               inspection_to_json(with_id("b"), JsonLayout::Pretty));
    // Does not follow the record naming and is never returned by a listing.
    vesk::testing::write_bytes(dir_ / "orders" / "notes.txt", "not a record");
  }
  static SyncInspection with_id(std::string id) { return record(std::move(id), "2025-01-01T00:00:00Z"); }
  // Collects execution ids; a failed listing records a test failure and yields an empty vector, so
  // each test compares plain vectors.
  std::vector<std::string> ids(const InspectResult<std::vector<SyncInspection>>& listed) {
    EXPECT_TRUE(listed.has_value()) << listed.error().display();
    std::vector<std::string> out;
    if (listed)
      for (const auto& r : *listed) out.push_back(r.execution_id);
    return out;
  }
  TestDir dir_;
  InspectionStore store_{dir_.path()};
};

// b's name stamp is later, so it comes first. list_changed keeps only files named _changed, and an
// asset with no directory lists as empty rather than failing.
TEST_F(InspectList, NewestFirstWithinTheLimit) {
  EXPECT_EQ(ids(store_.list("orders", 5)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(store_.list_changed("orders", 5)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(store_.list("orders", 1)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(store_.list("nobody", 5)), (std::vector<std::string>{}));
}

// Both calls succeed although the directory is unreadable and a corrupt newest file exists, so a
// zero limit returns before opening the directory.
TEST_F(InspectList, LimitZeroReadsNothing) {
  vesk::testing::write_bytes(dir_ / "orders" / "20250103T000000.000Z_changed.c.json", "{");
  ::chmod((dir_ / "orders").c_str(), 0);  // not even the directory can be read
  EXPECT_EQ(ids(store_.list("orders", 0)), (std::vector<std::string>{}));
  EXPECT_EQ(ids(store_.list_changed("orders", 0)), (std::vector<std::string>{}));
}

TEST_F(InspectList, ACorruptFileFailsOnlyAListingThatReachesIt) {
  // The corrupt record sorts oldest, so a limit of 2 stops at a and succeeds, while a limit of 3
  // reaches it and fails with a JSON error.
  vesk::testing::write_bytes(dir_ / "orders" / "20241231T000000.000Z_changed.old.json", "{\"schema_version\": 2");
  EXPECT_EQ(ids(store_.list("orders", 2)), (std::vector<std::string>{"b", "a"}));
  const auto reaching = store_.list("orders", 3);
  ASSERT_FALSE(reaching.has_value());
  EXPECT_TRUE(reaching.error().display().starts_with("JSON serialization error: ")) << reaching.error().display();

  // A newest nochange file holding an array instead of a record object makes even a limit of 1
  // fail.
  vesk::testing::write_bytes(dir_ / "orders" / "20250104T000000.000Z_nochange.new.json", "[]");
  const auto newest = store_.list("orders", 1);
  ASSERT_FALSE(newest.has_value());
  EXPECT_EQ(newest.error().kind, InspectError::Kind::Json);
  // list_changed never reaches the corrupt nochange file.
  EXPECT_EQ(ids(store_.list_changed("orders", 1)), (std::vector<std::string>{"b"}));
}

// list checks the asset name the same way asset_dir does before reading anything.
TEST_F(InspectList, RefusesABadAssetName) {
  const auto listed = store_.list("a/b", 5);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(), "invalid asset name for path: a/b");
}

// A record rewritten over and over with its status alternating, while another
// thread lists: the rename never shows a torn file, and a file removed
// between reading the directory and reading the file is passed over.
TEST(InspectStoreRace, AListingDuringRewritesNeverFails) {
  TestDir dir;
  const InspectionStore store(dir.path());
  ASSERT_TRUE(store.write(record("e1", "2025-01-02T03:04:05Z")).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  std::string failure;
  std::thread lister([&] {
    while (!done.load()) {
      const auto listed = store.list("orders", 5);
      if (!listed) {
        failure = listed.error().display();
        return;
      }
      for (const auto& r : *listed)
        if (r.execution_id != "e1") failure = "foreign record";
      ++listings;
    }
  });
  std::string write_failure;
  for (int i = 0; i < 1000 && write_failure.empty(); ++i) {
    // before is always 1 and after alternates 0 and 1, so even i writes changed and odd i writes
    // nochange. The last pass, 999, writes nochange, which is the single file expected at the end.
    const auto written = store.write(record("e1", "2025-01-02T03:04:05Z", {count(json(1), json(i % 2))}));
    if (!written) write_failure = written.error().display();
  }
  // Set only after every write, so the lister keeps listing through all the renames.
  done = true;
  lister.join();
  EXPECT_EQ(write_failure, "");
  EXPECT_EQ(failure, "");
  // Guards against the lister never finishing a pass, which would make the failure check prove
  // nothing.
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(names_in(dir / "orders"), std::vector<std::string>{"20250102T030405.000Z_nochange.e1.json"});
}

}  // namespace
}  // namespace vesk::runtime::inspect
