/*
 * Tests for LocalSyncLock, a named lock kept as a pretty JSON LockInfo file per name in a
 * directory, with time taken from a clock the test sets by hand. Each test acquires or releases
 * names and then checks the acquire results, the file's bytes or record, and the directory's
 * entries. The cases cover the expiry boundary, a TTL of zero, clocks before the epoch, stale or
 * unparsable files being replaced, and unreadable files counting as held. Further cases cover
 * refused names, release removing only the holder's lock, I/O errors, and four threads contending
 * through one lock object.
 */
#include "runtime/storage/local_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "runtime/storage/lock.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::storage {
namespace {

using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

// A clock the test moves by hand, in whole seconds.
struct ManualClock {
  // The counter sits behind a shared pointer, so every copy of the clock reads the same time and
  // set() on one copy moves them all; the count starts at 1000 seconds.
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1000);
  // A negative count gives a time before the epoch, which the pre-epoch test relies on.
  SystemTime operator()() const { return SystemTime(std::chrono::seconds(secs->load())); }
  void set(std::int64_t s) const { secs->store(s); }
};

Duration secs(std::uint64_t n) { return Duration::from_secs(n); }

class StorageLocalLock : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so root_ exists before dir_ is built from it,
  // and clock_ before lock_ takes it.
  TestDir root_{"lock"};
  std::filesystem::path dir_ = root_ / "locks";
  ManualClock clock_;
  LocalSyncLock lock_{dir_, clock_};

  // Reads a lock file and parses it as a LockInfo; on a parse failure the expectation fails and a
  // default LockInfo comes back, so the calling test still runs to its end.
  LockInfo lock_file(std::string_view name) const {
    auto info = read_json_record<LockInfo>(read_bytes(dir_ / (std::string(name) + ".lock")));
    EXPECT_TRUE(info.has_value()) << info.error().display();
    return info.value_or(LockInfo{});
  }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    // Only names are collected, so a leftover temporary file of any name shows up as an extra
    // entry.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(StorageLocalLock, FirstAcquireCreatesTheDirectoryAndThePrettyLockFile) {
  ASSERT_FALSE(std::filesystem::exists(dir_));
  // The clock reads 1000 here, and that is the acquired_at value the expected bytes carry.
  ASSERT_EQ(lock_.acquire("orders", secs(60), "owner-a"), true);
  EXPECT_EQ(read_bytes(dir_ / "orders.lock"),
            "{\n  \"execution_id\": \"owner-a\",\n  \"acquired_at_epoch_secs\": 1000,\n  \"ttl_secs\": 60\n}");
  EXPECT_EQ(entries(), std::set<std::string>{"orders.lock"});  // no temporary file left behind
}

TEST_F(StorageLocalLock, LiveLockRefusesEveryOwnerTheSameOneIncluded) {
  ASSERT_EQ(lock_.acquire("orders", secs(60), "owner-a"), true);
  EXPECT_EQ(lock_.acquire("orders", secs(60), "owner-a"), false);
  EXPECT_EQ(lock_.acquire("orders", secs(60), "owner-b"), false);
  EXPECT_EQ(lock_.acquire("other", secs(60), "owner-b"), true);  // names are independent
  EXPECT_EQ(lock_file("orders").execution_id, "owner-a");
}

// Lock acquired at 1000 with a TTL of 60 stays live through 1060 and is free at 1061; the
// replacing record takes the new time and TTL.
TEST_F(StorageLocalLock, ExpiryBoundaryLiveAtAcquiredPlusTtlReplacedOneSecondLater) {
  ASSERT_EQ(lock_.acquire("orders", secs(60), "owner-a"), true);
  clock_.set(1060);
  EXPECT_EQ(lock_.acquire("orders", secs(60), "owner-b"), false);
  clock_.set(1061);
  EXPECT_EQ(lock_.acquire("orders", secs(5), "owner-b"), true);
  EXPECT_EQ(lock_file("orders"), (LockInfo{"owner-b", 1061, 5}));
}

// At 1000 a TTL-0 lock acquired at 1000 is still live (1000 is not past 1000+0); at 1001 it is
// past.
TEST_F(StorageLocalLock, TtlZeroExpiresFromTheNextSecond) {
  ASSERT_EQ(lock_.acquire("orders", secs(0), "owner-a"), true);
  EXPECT_EQ(lock_.acquire("orders", secs(0), "owner-b"), false);
  clock_.set(1001);
  EXPECT_EQ(lock_.acquire("orders", secs(0), "owner-b"), true);
}

TEST_F(StorageLocalLock, FractionOfTheTtlIsDropped) {
  // Duration::parse of "90.7s" keeps the fraction, but the file records only whole seconds: 90.
  const auto ttl = Duration::parse("90.7s");
  ASSERT_TRUE(ttl.has_value());
  ASSERT_EQ(lock_.acquire("orders", *ttl, "owner-a"), true);
  EXPECT_EQ(lock_file("orders").ttl_secs, 90u);
}

TEST_F(StorageLocalLock, ClockBeforeTheEpochRecordsZeroAndExpiresNothing) {
  // With the clock at -30, the record stores 0 rather than a negative time. A second acquire at
  // -30 is still refused, and at 1 the lock (0+0) is past.
  clock_.set(-30);
  ASSERT_EQ(lock_.acquire("orders", secs(0), "owner-a"), true);
  EXPECT_EQ(lock_file("orders"), (LockInfo{"owner-a", 0, 0}));
  EXPECT_EQ(lock_.acquire("orders", secs(0), "owner-b"), false);  // 0+0 would be long past, but no expiry
  clock_.set(1);
  EXPECT_EQ(lock_.acquire("orders", secs(0), "owner-b"), true);
}

// Runs one test per lock-file content in the list below, each on a fresh fixture.
class StorageLocalLockStale : public StorageLocalLock, public ::testing::WithParamInterface<const char*> {};

TEST_P(StorageLocalLockStale, UnparsableContentIsReplaced) {
  write_bytes(dir_ / "orders.lock", GetParam());
  // Whatever the prior content, owner-b gets the lock at 1000 with TTL 60, and the next acquire by
  // owner-c is refused against that record.
  ASSERT_EQ(lock_.acquire("orders", secs(60), "owner-b"), true);
  EXPECT_EQ(lock_file("orders"), (LockInfo{"owner-b", 1000, 60}));
  EXPECT_EQ(lock_.acquire("orders", secs(60), "owner-c"), false);
}

// The cases run from empty and whitespace, through truncated JSON and non-objects, to a missing
// ttl_secs, a non-string id and trailing text. The last is a record with 900+99=999, already past
// at 1000.
INSTANTIATE_TEST_SUITE_P(StorageLocalLockStale, StorageLocalLockStale,
                         ::testing::Values("", " \n", "{", "garbage", "null", "[]",
                                           R"({"execution_id":"x","acquired_at_epoch_secs":1000})",
                                           R"({"execution_id":7,"acquired_at_epoch_secs":1000,"ttl_secs":60})",
                                           R"({"execution_id":"x","acquired_at_epoch_secs":1000,"ttl_secs":60} trailing)",
                                           // an expired lock, as a crashed holder leaves it
                                           R"({"execution_id":"x","acquired_at_epoch_secs":900,"ttl_secs":99})"));

// A lock file that exists but cannot be read counts as held, every time, and stays.
TEST_F(StorageLocalLock, DirectoryInPlaceOfTheLockFileCountsAsHeld) {
  std::filesystem::create_directories(dir_ / "orders.lock");
  // Repeating the refusal shows the unreadable entry is never replaced; TTL 0 rules out a live
  // record as the reason.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(lock_.acquire("orders", secs(0), "owner-b"), false);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "orders.lock"));
}

TEST_F(StorageLocalLock, NonUtf8LockFileCountsAsHeld) {
  write_bytes(dir_ / "orders.lock", "\xff\xfe{}");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(lock_.acquire("orders", secs(0), "owner-b"), false);
  EXPECT_EQ(read_bytes(dir_ / "orders.lock"), "\xff\xfe{}");
}

TEST_F(StorageLocalLock, LockFileWithoutReadPermissionCountsAsHeld) {
  // Root can read a mode-0 file, so the file would then be readable garbage and count as
  // replaceable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_bytes(dir_ / "orders.lock", "garbage");
  ::chmod((dir_ / "orders.lock").c_str(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(lock_.acquire("orders", secs(0), "owner-b"), false);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "orders.lock"));
}

TEST_F(StorageLocalLock, RefusedNameFailsAfterTheDirectoryIsCreated) {
  // The directory is created before the name is checked, and the error carries the name as given.
  const auto r = lock_.acquire("../escape", secs(60), "owner-a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid filename: ../escape");
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape.lock"));
}

TEST_F(StorageLocalLock, ReleaseRemovesOnlyTheReleasersLock) {
  ASSERT_EQ(lock_.acquire("orders", secs(60), "owner-a"), true);
  // Release by a non-holder still succeeds; it only leaves the file as it is.
  ASSERT_TRUE(lock_.release("orders", "owner-b").has_value());  // not the holder: left alone
  EXPECT_EQ(lock_file("orders").execution_id, "owner-a");
  ASSERT_TRUE(lock_.release("orders", "owner-a").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "orders.lock"));
  EXPECT_EQ(lock_.acquire("orders", secs(60), "owner-b"), true);
}

// A holder whose lock expired and was taken over must not free the new holder's lock.
TEST_F(StorageLocalLock, LateReleaseAfterTakeoverLeavesTheNewHoldersLock) {
  // owner-a's TTL-0 lock is past at 1001, so owner-b takes it over, and owner-a's late release
  // must find owner-b's id and leave the file.
  ASSERT_EQ(lock_.acquire("orders", secs(0), "owner-a"), true);
  clock_.set(1001);
  ASSERT_EQ(lock_.acquire("orders", secs(60), "owner-b"), true);
  ASSERT_TRUE(lock_.release("orders", "owner-a").has_value());
  EXPECT_EQ(lock_file("orders").execution_id, "owner-b");
  EXPECT_EQ(lock_.acquire("orders", secs(60), "owner-c"), false);
}

TEST_F(StorageLocalLock, ReleaseOfAMissingLockSucceedsAndCreatesNothing) {
  // Release creates neither the directory nor a file when nothing is held.
  ASSERT_TRUE(lock_.release("never", "owner-a").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_));
  std::filesystem::create_directories(dir_);
  ASSERT_TRUE(lock_.release("never", "owner-a").has_value());
  EXPECT_EQ(vesk::testing::entry_count(dir_), 0u);
}

TEST_F(StorageLocalLock, ReleaseLeavesAnUnparsableLockAndRefusesBadNames) {
  write_bytes(dir_ / "orders.lock", "garbage");
  // A file that does not parse is not removed by release, whatever the releaser's id.
  ASSERT_TRUE(lock_.release("orders", "owner-a").has_value());
  EXPECT_EQ(read_bytes(dir_ / "orders.lock"), "garbage");
  const auto r = lock_.release("a/b", "owner-a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::InvalidFilename);
}

TEST_F(StorageLocalLock, UnwritableDirectoryIsAnIoError) {
  write_bytes(root_ / "file", "x");
  // A regular file stands where a parent directory is needed, so creating the lock directory fails
  // as I/O.
  LocalSyncLock blocked(root_ / "file" / "locks");
  const auto r = blocked.acquire("orders", secs(60), "owner-a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("I/O error: ")) << r.error().display();
}

// Threads of one process contend like processes do: each its own descriptor
// on the guard file. With a TTL of 0 under a frozen clock a held lock stays
// live, and each holder leaves behind an expired or unparsable lock, so
// every round goes through judging and replacing a stale lock.
TEST_F(StorageLocalLock, ThreadsNeverHoldTogether) {
  // Nothing sets this clock, so time stays at 1000 for every round.
  ManualClock frozen;
  const LocalSyncLock shared(dir_, frozen);
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        // Owner ids are unique per thread and round, so no holder ever matches another's id.
        const std::string owner = "t" + std::to_string(t) + "-" + std::to_string(round);
        for (;;) {
          // true means held, false means someone else holds it and the thread retries after a
          // yield, and an error ends the thread.
          auto got = shared.acquire("shared", secs(0), owner);
          if (!got) {
            ++overlaps;  // an error is a failure too
            return;
          }
          if (*got) break;
          std::this_thread::yield();
        }
        // fetch_add returns the prior count; anything but 0 means two threads were inside the held
        // section at once.
        if (holders.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        holders.fetch_sub(1);
        ++acquired;
        const auto lock_path = dir_ / "shared.lock";
        // Rounds rotate three ways of letting go. The first is release. The second is a record at
        // 999 with TTL 0, past at 1000. The third is an empty, unparsable file.
        if (round % 3 == 0) {
          if (!shared.release("shared", owner)) ++overlaps;
        } else if (round % 3 == 1) {
          // Not checked: a failed write leaves the live lock in place, and the
          // other threads then wait until the test's time-out reports it.
          (void)fs::write_atomic(lock_path, R"({"execution_id":"gone","acquired_at_epoch_secs":999,"ttl_secs":0})",
                                fs::Durability::Flush);
        } else {
          (void)fs::write_atomic(lock_path, "", fs::Durability::Flush);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Four threads of 100 rounds each must all acquire: 400 in all.
  EXPECT_EQ(acquired.load(), 4 * 100);
}

}  // namespace
}  // namespace vesk::runtime::storage
