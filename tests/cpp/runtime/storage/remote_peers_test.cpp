// The object-store back end on both peers (moto behind the signature-checking
// proxy; the GCS stand-in): readiness read back through many listing pages,
// and the back end when its store fails: a wrong secret, a 403, a
// 503, a reply held past the time-out, a connection dropped unanswered, each
// met by a lock acquisition, a release and a readiness write. Every one
// is an Io error with a text that says what went wrong, and no state is lost:
// no lock of ours after a failed acquire, the lock still ours after a failed
// release, the entries written before a failed write_all still there. A reply
// lost after the store acted is told apart by looking again. A redirect
// (301, 302, 307, 308) met by any operation is an error of it, never success;
// a bucket that does not exist is an error of every operation, never "no
// object"; an entry whose body is cut off fails read_all.
// Skipped when python3 cannot import moto and botocore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/storage/lock.hpp"
#include "runtime/storage/object_store/gcs.hpp"
#include "runtime/storage/object_store/path.hpp"
#include "runtime/storage/object_store/s3.hpp"
#include "runtime/storage/remote.hpp"
#include "support/http.hpp"
#include "support/record.hpp"
#include "support/python_fakes.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::storage {
namespace {

namespace os = object_store;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Created on the S3 side by require_peers and passed to the GCS peer with --bucket; it also shows
// up as the bucket segment of the expected GCS error paths.
constexpr std::string_view kBucket = "vesk-faults";
constexpr std::string_view kAbsentBucket = "vesk-absent";  // made on neither peer
constexpr std::string_view kRegion = "us-east-1";
constexpr std::string_view kKeyId = "AKIAVESKFAULTS";
// Both secrets are checked against every error display below, so neither may leak into an error
// text.
constexpr std::string_view kSecret = "vesk-faults-secret-0123456789";
// Signing with this makes the proxy refuse each request with 403 SignatureDoesNotMatch, so the
// operation fails on its very first request.
constexpr std::string_view kWrongSecret = "not-the-secret-98765";

// Short enough that a held reply fails the test quickly, long enough for
// any answer of a loopback peer.
constexpr os::RequestTimeouts kShort{.connect = 2s, .total = 700ms};

// The Python peers of this file, started once and alive until the process ends.
class Peers {
 public:
  // Built once on first use and, with its destructor deleted, never destroyed, so fakes_ and the
  // processes it started outlive every test and every static teardown.
  static Peers& get() {
    static Peers* peers = new Peers();
    return *peers;
  }
  ~Peers() = delete;

  // Set when the imports fail or any peer fails to start; tests skip with this text as the reason.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  int s3_port() const { return proxy_port_; }
  int gcs_port() const { return gcs_port_; }

 private:
  // Start order matters: moto comes first because its port is the proxy's --upstream, and the
  // proxy is given the key id, secret and region it checks signatures with. VESK_TRY leaves the
  // lambda on the first failure, so later ports stay 0 and the error text becomes unavailable_.
  Peers() {
    const std::string fakes = VESK_TEST_FAKES_DIR;
    if (!vesk::testing::PythonFakes::can_import("moto.server, botocore.auth")) {
      unavailable_ = "python3 cannot import moto and botocore (pip install -r requirements-dev.txt)";
      return;
    }
    auto started = [&]() -> TextResult<void> {
      VESK_TRY(const int moto, fakes_.start({fakes + "/moto_serial.py"}, "moto"));
      VESK_TRY(proxy_port_, fakes_.start({fakes + "/s3_sigv4_proxy.py", "--upstream", std::to_string(moto),
                                          "--access-key-id", std::string(kKeyId), "--secret", std::string(kSecret),
                                          "--region", std::string(kRegion)},
                                         "proxy"));
      VESK_TRY(gcs_port_, fakes_.start({fakes + "/gcs_server.py", "--bucket", std::string(kBucket)}, "gcs"));
      return {};
    }();
    if (!started) unavailable_ = started.error().text;
  }

  // Holds the started Python processes; its lifetime is that of this never-destroyed object.
  vesk::testing::PythonFakes fakes_{"remote-peers"};
  std::optional<std::string> unavailable_;
  // The S3 port that tests use is the proxy's, not moto's, so every S3 request passes the
  // signature check.
  int proxy_port_ = 0;
  int gcs_port_ = 0;
};

enum class PeerKind { S3, Gcs };
// WrongSecret is produced by signing with kWrongSecret, not queued on a peer; inject sends nothing
// for it.
enum class Fault { WrongSecret, Status403, Status503, Held, Dropped, AnswerLost };
enum class Operation { Acquire, Release, WriteAll };

// S3 listings come in pages of 100 keys; the stand-in's in pages of 2.
std::shared_ptr<const os::ObjectStoreClient> client_for(PeerKind peer, std::string_view secret = kSecret,
                                                        std::string_view bucket = kBucket) {
  // With list_page_size 100, the 1234 readiness entries of the paging test span 13 S3 pages (12
  // full and one of 34). The 1 ms backoff keeps retries quick, and kShort keeps the 2.0 s hold of
  // a Held fault past the 700 ms total.
  if (peer == PeerKind::S3) {
    os::S3Settings settings{
        .credentials = {.access_key_id = std::string(kKeyId), .secret_access_key = std::string(secret), .session_token = std::nullopt},
        .endpoint = fmt::format("http://127.0.0.1:{}", Peers::get().s3_port()),
        .list_page_size = 100,
        .retry_backoff = 1ms,
        .timeouts = kShort};
    // The region is the same kRegion the proxy was started with, which SigV4 signs into each
    // request's scope.
    return std::make_shared<const os::S3Client>(std::string(bucket), std::string(kRegion), std::move(settings));
  }
  // The GCS client carries no credentials; a wrong secret has no GCS counterpart, which is why the
  // table has no GCS wrong-secret rows.
  return std::make_shared<const os::GcsClient>(
      std::string(bucket),
      os::GcsSettings{.base_url = fmt::format("http://127.0.0.1:{}", Peers::get().gcs_port()), .retry_backoff = 1ms,
                      .timeouts = kShort});
}

// Queues `fault` for the next request of `method` after `skip` of them.
// A dropped connection is dropped twice: libcurl sends a request once more
// by itself when a reused connection closes unanswered.
void inject(PeerKind peer, Fault fault, std::string_view method, int skip) {
  // The fault spec is spliced into one JSON object with the method and skip count; for example
  // Status403 on S3 for "PUT" with skip 1 posts
  // {"status":403,"code":"AccessDenied","method":"PUT","skip":1}. The doubled braces in the format
  // string are fmt escapes for literal braces. The two peers spell the drop options differently.
  const bool s3 = peer == PeerKind::S3;
  std::string spec;
  switch (fault) {
    case Fault::WrongSecret: return;
    case Fault::Status403:
      spec = s3 ? R"("status":403,"code":"AccessDenied")" : R"("status":403,"reason":"forbidden")";
      break;
    case Fault::Status503:
      spec = s3 ? R"("status":503,"code":"SlowDown")" : R"("status":503,"reason":"backendError")";
      break;
    // A 2.0 s hold outlasts kShort.total of 700 ms, so the client gives up first and reports a
    // time-out.
    case Fault::Held: spec = R"("hold":2.0)"; break;
    case Fault::Dropped: spec = s3 ? R"("drop":"before","times":2)" : R"("drop":2)"; break;
    case Fault::AnswerLost: spec = s3 ? R"("drop":"after","times":2)" : R"("drop":2,"after":true)"; break;
  }
  const int port = s3 ? Peers::get().s3_port() : Peers::get().gcs_port();
  auto sent = http::send(http::Request{.method = http::Method::Post,
                                       .url = fmt::format("http://127.0.0.1:{}/_control/fault", port),
                                       .body = fmt::format(R"({{{},"method":"{}","skip":{}}})", spec, method, skip),
                                       .content_type = "application/json"});
  // ASSERT_TRUE in a void helper records a fatal failure but returns only from this helper, not
  // from the calling test.
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
}

// The S3 proxy clears on its own /_control/clear path, while the GCS peer takes {"clear":true} on
// its fault path; the body is the same for both.
void clear_faults(PeerKind peer) {
  const bool s3 = peer == PeerKind::S3;
  const int port = s3 ? Peers::get().s3_port() : Peers::get().gcs_port();
  auto sent = http::send(http::Request{.method = http::Method::Post,
                                       .url = fmt::format("http://127.0.0.1:{}/_control/{}", port, s3 ? "clear" : "fault"),
                                       .body = R"({"clear":true})",
                                       .content_type = "application/json"});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
}

// name serves as both the test name and the object prefix, so the objects of each case never meet
// those of another.
struct FaultCase {
  std::string_view name;
  PeerKind peer;
  Fault fault;
  Operation operation;
  // In the Io error's text; nullopt: the operation succeeds (its answer was
  // lost after the store acted, and a second look shows it).
  std::optional<std::string_view> text;
};

// Skips without the peers; makes the S3 bucket once.
void require_peers() {
  // GTEST_SKIP and ASSERT here return only from this helper; a TEST_P body must check IsSkipped
  // and HasFatalFailure itself, while a fixture's SetUp stops the test by itself.
  if (Peers::get().unavailable()) GTEST_SKIP() << *Peers::get().unavailable();
  // The bucket is created once per process by the first test that gets this far, using default
  // time-outs. Later calls reuse the stored result, so a failed creation fails every later test at
  // the ASSERT below.
  static const bool bucket_made = [] {
    auto made = os::S3Client(std::string(kBucket), std::string(kRegion),
                             os::S3Settings{.credentials = {.access_key_id = std::string(kKeyId),
                                                            .secret_access_key = std::string(kSecret),
                                                            .session_token = std::nullopt},
                                            .endpoint = fmt::format("http://127.0.0.1:{}", Peers::get().s3_port())})
                    .create_bucket();
    EXPECT_TRUE(made.has_value()) << made.error().text;
    return made.has_value();
  }();
  ASSERT_TRUE(bucket_made);
}

class RemoteReadiness : public ::testing::TestWithParam<PeerKind> {};

TEST_P(RemoteReadiness, ManyEntriesReadBackThroughEveryPage) {
  require_peers();
  // Needed because require_peers cannot end this test body itself.
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const std::string prefix = GetParam() == PeerKind::S3 ? "many-s3" : "many-gcs";
  const RemoteObjectStore store(prefix, client_for(GetParam()));
  ReadinessMap readiness;
  // Names run from "asset 0000" to "asset 1233", zero-padded and containing a blank; each index
  // divisible by 3 is false, so asset 0000 is false, 0001 and 0002 are true, and 0003 is false.
  for (int i = 0; i < 1234; ++i) readiness.emplace(fmt::format("asset {:04}", i), i % 3 != 0);
  ASSERT_TRUE(store.write_all(readiness).has_value());
  // Beside the entries: a deeper object and a neighbouring prefix, neither of them listed.
  const auto client = client_for(GetParam());
  // The neighbour's prefix starts with the same characters as the store's prefix ("many-s3" and
  // "many-s3-next"), so a listing that matched on raw characters instead of a whole path segment
  // would pick it up and the sizes would differ.
  ASSERT_TRUE(client->put(os::object_path(prefix, "readiness/deeper/x.json"), "true").has_value());
  ASSERT_TRUE(client->put(os::object_path(prefix + "-next", "readiness/y.json"), "true").has_value());
  const auto read = store.read_all();
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // Comparing sizes first gives a short count mismatch before the full map comparison.
  EXPECT_EQ(read->size(), readiness.size());
  EXPECT_EQ(*read, readiness);
}

// A file upload is bounded by the stall rule only: a reply held past the
// total time-out fails a put and not an upload of the same bytes.
TEST_P(RemoteReadiness, AFileUploadOutlastsTheTotalTimeOut) {
  require_peers();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const PeerKind peer = GetParam();
  const std::string_view method = peer == PeerKind::S3 ? "PUT" : "POST";
  const auto client = client_for(peer);
  const std::string path = os::object_path(peer == PeerKind::S3 ? "upload-s3" : "upload-gcs", "logs/stage.jsonl");
  // PUT and POST are the write verbs of S3 and GCS, and skip 0 holds the very first write.
  inject(peer, Fault::Held, method, 0);
  const auto put = client->put(path, "{\"a\":1}\n");
  EXPECT_FALSE(put.has_value());
  // Clearing between the two runs drops anything left of the first hold, so the second hold is the
  // only one the upload meets.
  clear_faults(peer);
  inject(peer, Fault::Held, method, 0);
  const auto uploaded = client->upload(path, "{\"a\":2}\n");
  clear_faults(peer);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().text;
  const auto got = client->get(path);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Reading back the upload's bytes, not the put's, shows that the upload landed after the hold.
  EXPECT_EQ(got->body, "{\"a\":2}\n");
}

// The generator names the two instances "s3" and "gcs".
INSTANTIATE_TEST_SUITE_P(Peers, RemoteReadiness, ::testing::Values(PeerKind::S3, PeerKind::Gcs),
                         [](const auto& info) { return std::string(info.param == PeerKind::S3 ? "s3" : "gcs"); });

class RemoteStoreFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  // GoogleTest does not run the test body when SetUp skips or fails fatally.
  void SetUp() override { require_peers(); }
  void TearDown() override {
    // Clearing after each case keeps a fault the operation never consumed from reaching the next
    // case; nothing is sent when the peers never came up.
    if (!Peers::get().unavailable()) clear_faults(GetParam().peer);
  }
};

// The owner recorded in the lock at `path`; nullopt when there is none.
std::optional<std::string> lock_owner(const os::ObjectStoreClient& client, const std::string& path) {
  // NotFound means no lock and gives nullopt; any other error is recorded as a failure and also
  // gives nullopt. The streamed message is evaluated only when the check fails, so error() is
  // touched only on a failed get.
  auto got = client.get(path);
  EXPECT_TRUE(got || got.error().is(os::ObjectStoreError::Kind::NotFound)) << got.error().text;
  if (!got) return std::nullopt;
  auto info = read_json_record<LockInfo>(got->body);
  EXPECT_TRUE(info.has_value()) << got->body;
  // The owner is the execution_id stored in the lock's JSON body, for example "me" as passed to
  // acquire below.
  return info ? std::optional<std::string>(info->execution_id) : std::nullopt;
}

TEST_P(RemoteStoreFaults, IoWithAClearTextAndNothingLost) {
  const FaultCase& c = GetParam();
  const std::string prefix(c.name);
  const auto good = client_for(c.peer);
  // Only the wrong-secret case needs a second client; every other fault is queued on the peer, so
  // both stores share the good client.
  const auto faulty = c.fault == Fault::WrongSecret ? client_for(c.peer, kWrongSecret) : good;
  // setup uses the good client, so preconditions and read-backs are never hit by the fault aimed
  // at store.
  const RemoteObjectStore setup(prefix, good);
  const RemoteObjectStore store(prefix, faulty);
  const auto ttl = Duration::from_secs(600);
  const std::string lock_path = os::object_path(prefix, "locks/orders.lock");
  const std::string_view write_method = c.peer == PeerKind::S3 ? "PUT" : "POST";

  // Starts as success, and only a failed operation overwrites it.
  StorageResult<void> outcome;
  switch (c.operation) {
    case Operation::Acquire: {
      // Skip 0 aims the fault at the first write request, which is the one that creates the lock.
      inject(c.peer, c.fault, write_method, 0);
      auto taken = store.acquire("orders", ttl, "me");
      // Acquire's value is whether the lock was taken; on a free name with no error it must be
      // true. In the answer-lost rows the store created the lock but the reply was dropped, and
      // success is expected because acquire looks again.
      if (taken) EXPECT_TRUE(*taken) << "the one acquirer of a free name";
      else outcome = std::unexpected(taken.error());
      // Ours exactly when the acquisition said so.
      EXPECT_EQ(lock_owner(*good, lock_path), taken ? std::optional<std::string>("me") : std::nullopt);
      break;
    }
    case Operation::Release:
      // The lock is taken with the good client, so it exists with owner "me" before the fault
      // meets the release.
      ASSERT_EQ(setup.acquire("orders", ttl, "me"), true);
      // DELETE is the release's removal request on both peers.
      inject(c.peer, c.fault, "DELETE", 0);
      outcome = store.release("orders", "me");
      // Still ours exactly when the release failed.
      EXPECT_EQ(lock_owner(*good, lock_path), outcome ? std::nullopt : std::optional<std::string>("me"));
      break;
    case Operation::WriteAll: {
      ASSERT_TRUE(setup.write_all({{"before", true}}).has_value());
      // Skip 1 lets the first entry's write through and fails the second. The expected texts name
      // readiness/b.json, so "a" lands, "b" fails and "c" is never tried. A wrong secret already
      // fails on the first GET, hence the guard on "a" below.
      inject(c.peer, c.fault, write_method, 1);
      outcome = store.write_all({{"a", true}, {"b", false}, {"c", true}});
      // Clearing before the read-back keeps a leftover of a fault with "times":2 from hitting
      // read_all.
      clear_faults(c.peer);
      const auto read = setup.read_all();
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(read->at("before"), true) << "what an earlier call wrote stays";
      EXPECT_FALSE(read->contains("c")) << "nothing is written after the failure";
      if (c.fault != Fault::WrongSecret) EXPECT_EQ(read->at("a"), true) << "the entry written before the failure stays";
      break;
    }
  }

  // A case with no text expects success: only the answer-lost acquire and release rows.
  if (!c.text) {
    EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
    return;
  }
  // ASSERT, not EXPECT, because the lines below call error() on the outcome.
  ASSERT_FALSE(outcome.has_value()) << "the fault went unnoticed";
  const StorageError& error = outcome.error();
  EXPECT_EQ(error.kind, StorageError::Kind::Io);
  EXPECT_THAT(error.display(), StartsWith("I/O error: "));
  EXPECT_THAT(error.display(), HasSubstr(*c.text));
  EXPECT_THAT(error.display(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(error.display(), Not(HasSubstr(kWrongSecret)));
  // "Signature=" would be part of a SigV4 Authorization header; no piece of a signed request may
  // reach the display.
  EXPECT_THAT(error.display(), Not(HasSubstr("Signature=")));
}

// Held cases fail with this because the peer holds for 2.0 s while kShort allows 700 ms in total.
constexpr std::string_view kTimedOut = "timed out";
// The libcurl error text for a connection closed without any reply.
constexpr std::string_view kEmptyReply = "Empty reply from server";

// S3 wrong-secret rows fail on "GET <prefix>/", the first request each operation makes. GCS paths
// show the object name percent-encoded, '/' as %2F, in DELETE. An answer lost during write_all is
// reported as kEmptyReply instead of being looked up again, unlike acquire and release.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteStoreFaults,
    ::testing::Values(
        FaultCase{"s3_wrong_secret_acquire", PeerKind::S3, Fault::WrongSecret, Operation::Acquire,
                  "s3 GET s3_wrong_secret_acquire/: http status 403 SignatureDoesNotMatch"},
        FaultCase{"s3_wrong_secret_release", PeerKind::S3, Fault::WrongSecret, Operation::Release,
                  "s3 GET s3_wrong_secret_release/: http status 403 SignatureDoesNotMatch"},
        FaultCase{"s3_wrong_secret_write_all", PeerKind::S3, Fault::WrongSecret, Operation::WriteAll,
                  "s3 GET s3_wrong_secret_write_all/: http status 403 SignatureDoesNotMatch"},
        FaultCase{"s3_403_acquire", PeerKind::S3, Fault::Status403, Operation::Acquire,
                  "s3 PUT s3_403_acquire/locks/orders.lock: http status 403 AccessDenied"},
        FaultCase{"s3_403_release", PeerKind::S3, Fault::Status403, Operation::Release,
                  "s3 DELETE s3_403_release/locks/orders.lock: http status 403 AccessDenied"},
        FaultCase{"s3_403_write_all", PeerKind::S3, Fault::Status403, Operation::WriteAll,
                  "s3 PUT s3_403_write_all/readiness/b.json: http status 403 AccessDenied"},
        FaultCase{"s3_503_acquire", PeerKind::S3, Fault::Status503, Operation::Acquire,
                  "s3 PUT s3_503_acquire/locks/orders.lock: http status 503 SlowDown"},
        FaultCase{"s3_503_release", PeerKind::S3, Fault::Status503, Operation::Release,
                  "s3 DELETE s3_503_release/locks/orders.lock: http status 503 SlowDown"},
        FaultCase{"s3_503_write_all", PeerKind::S3, Fault::Status503, Operation::WriteAll,
                  "s3 PUT s3_503_write_all/readiness/b.json: http status 503 SlowDown"},
        FaultCase{"s3_held_acquire", PeerKind::S3, Fault::Held, Operation::Acquire, kTimedOut},
        FaultCase{"s3_held_release", PeerKind::S3, Fault::Held, Operation::Release, kTimedOut},
        FaultCase{"s3_held_write_all", PeerKind::S3, Fault::Held, Operation::WriteAll, kTimedOut},
        FaultCase{"s3_dropped_acquire", PeerKind::S3, Fault::Dropped, Operation::Acquire, kEmptyReply},
        FaultCase{"s3_dropped_release", PeerKind::S3, Fault::Dropped, Operation::Release, kEmptyReply},
        FaultCase{"s3_dropped_write_all", PeerKind::S3, Fault::Dropped, Operation::WriteAll, kEmptyReply},
        FaultCase{"s3_answer_lost_acquire", PeerKind::S3, Fault::AnswerLost, Operation::Acquire, std::nullopt},
        FaultCase{"s3_answer_lost_release", PeerKind::S3, Fault::AnswerLost, Operation::Release, std::nullopt},
        FaultCase{"s3_answer_lost_write_all", PeerKind::S3, Fault::AnswerLost, Operation::WriteAll, kEmptyReply},
        FaultCase{"gcs_403_acquire", PeerKind::Gcs, Fault::Status403, Operation::Acquire,
                  "gcs POST /upload/storage/v1/b/vesk-faults/o: http status 403 forbidden"},
        FaultCase{"gcs_403_release", PeerKind::Gcs, Fault::Status403, Operation::Release,
                  "gcs DELETE /storage/v1/b/vesk-faults/o/gcs_403_release%2Flocks%2Forders.lock: http status 403 forbidden"},
        FaultCase{"gcs_403_write_all", PeerKind::Gcs, Fault::Status403, Operation::WriteAll,
                  "gcs POST /upload/storage/v1/b/vesk-faults/o: http status 403 forbidden"},
        FaultCase{"gcs_503_acquire", PeerKind::Gcs, Fault::Status503, Operation::Acquire,
                  "gcs POST /upload/storage/v1/b/vesk-faults/o: http status 503 backendError"},
        FaultCase{"gcs_503_release", PeerKind::Gcs, Fault::Status503, Operation::Release,
                  "gcs DELETE /storage/v1/b/vesk-faults/o/gcs_503_release%2Flocks%2Forders.lock: http status 503 backendError"},
        FaultCase{"gcs_503_write_all", PeerKind::Gcs, Fault::Status503, Operation::WriteAll,
                  "gcs POST /upload/storage/v1/b/vesk-faults/o: http status 503 backendError"},
        FaultCase{"gcs_held_acquire", PeerKind::Gcs, Fault::Held, Operation::Acquire, kTimedOut},
        FaultCase{"gcs_held_release", PeerKind::Gcs, Fault::Held, Operation::Release, kTimedOut},
        FaultCase{"gcs_held_write_all", PeerKind::Gcs, Fault::Held, Operation::WriteAll, kTimedOut},
        FaultCase{"gcs_dropped_acquire", PeerKind::Gcs, Fault::Dropped, Operation::Acquire, kEmptyReply},
        FaultCase{"gcs_dropped_release", PeerKind::Gcs, Fault::Dropped, Operation::Release, kEmptyReply},
        FaultCase{"gcs_dropped_write_all", PeerKind::Gcs, Fault::Dropped, Operation::WriteAll, kEmptyReply},
        FaultCase{"gcs_answer_lost_acquire", PeerKind::Gcs, Fault::AnswerLost, Operation::Acquire, std::nullopt},
        FaultCase{"gcs_answer_lost_release", PeerKind::Gcs, Fault::AnswerLost, Operation::Release, std::nullopt},
        FaultCase{"gcs_answer_lost_write_all", PeerKind::Gcs, Fault::AnswerLost, Operation::WriteAll, kEmptyReply}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ every operation

// Each operation of the store, run once; what it needs is set up before.
enum class StoreOp { FirstLook, Acquire, Release, Write, Read, Exists, Remove, WriteAll, ReadAll, Upload };

// Every StoreOp, for the redirect combinations; FirstLook and ReadAll make the same call and
// differ only in whether the test reads once before.
constexpr StoreOp kEveryOp[] = {StoreOp::FirstLook, StoreOp::Acquire, StoreOp::Release, StoreOp::Write,
                                StoreOp::Read,      StoreOp::Exists,  StoreOp::Remove,  StoreOp::WriteAll,
                                StoreOp::ReadAll,   StoreOp::Upload};

// These names appear in test names, object prefixes and failure messages; "?" is reached only for
// a value outside the enum.
std::string_view op_name(StoreOp op) {
  switch (op) {
    case StoreOp::FirstLook: return "first_look";
    case StoreOp::Acquire: return "acquire";
    case StoreOp::Release: return "release";
    case StoreOp::Write: return "write";
    case StoreOp::Read: return "read";
    case StoreOp::Exists: return "exists";
    case StoreOp::Remove: return "remove";
    case StoreOp::WriteAll: return "write_all";
    case StoreOp::ReadAll: return "read_all";
    case StoreOp::Upload: return "upload";
  }
  return "?";
}

// Runs `op` on `store`, its outcome reduced to success or the error.
StorageResult<void> run_op(const RemoteObjectStore& store, StoreOp op, const std::filesystem::path& file) {
  const auto ttl = Duration::from_secs(600);
  // Drops the value of a result (bool, map or other) and keeps only its error.
  const auto done = [](const auto& result) -> StorageResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  switch (op) {
    case StoreOp::FirstLook:
    case StoreOp::ReadAll: return done(store.read_all());
    case StoreOp::Acquire: return done(store.acquire("orders", ttl, "me"));
    case StoreOp::Release: return store.release("orders", "me");
    case StoreOp::Write:
      // Writes the suspended flag for "orders" that Read, Exists and Remove look for.
      return store.write(serve::SuspendedInfo{"orders", "3 consecutive sync failures", "2024-01-01T00:00:00Z", {}});
    case StoreOp::Read: return done(store.read("orders"));
    case StoreOp::Exists: return done(store.exists("orders"));
    case StoreOp::Remove: return store.remove("orders");
    case StoreOp::WriteAll: return store.write_all({{"orders", true}});
    case StoreOp::Upload: return done(store.upload_file("logs/stage.jsonl", file));
  }
  // Reached only for a value outside the enum.
  return {};
}

using RedirectCase = std::tuple<PeerKind, int, StoreOp>;

std::string redirect_case_name(const RedirectCase& c) {
  // For example, (S3, 307, WriteAll) gives "s3_307_write_all".
  return fmt::format("{}_{}_{}", std::get<0>(c) == PeerKind::S3 ? "s3" : "gcs", std::get<1>(c), op_name(std::get<2>(c)));
}

class RemoteRedirects : public ::testing::TestWithParam<RedirectCase> {
 protected:
  void SetUp() override { require_peers(); }
  void TearDown() override {
    if (!Peers::get().unavailable()) clear_faults(std::get<0>(GetParam()));
  }
};

// Queues a redirect for the next request, whatever its method.
void inject_redirect(PeerKind peer, int status) {
  // The body has no "method", so the next request of any verb gets the redirect status with a
  // Location on loopback.
  const int port = peer == PeerKind::S3 ? Peers::get().s3_port() : Peers::get().gcs_port();
  auto sent = http::send(http::Request{
      .method = http::Method::Post,
      .url = fmt::format("http://127.0.0.1:{}/_control/fault", port),
      .body = fmt::format(R"({{"status":{},"location":"http://127.0.0.1:9/elsewhere","skip":0}})", status),
      .content_type = "application/json"});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
}

// A redirect answers no request: the operation that meets one fails with
// its status, and a lock it was taking is not ours.
TEST_P(RemoteRedirects, AreErrorsOfTheOperation) {
  const auto [peer, status, op] = GetParam();
  // The prefix is unique per case, so what one case left behind cannot satisfy another's
  // precondition.
  const std::string prefix = fmt::format("redirect-{}-{}-{}", peer == PeerKind::S3 ? "s3" : "gcs", status, op_name(op));
  const auto client = client_for(peer);
  const RemoteObjectStore store(prefix, client);
  vesk::testing::TestDir dir("redirect");
  const std::filesystem::path file = dir.path() / "stage.jsonl";
  vesk::testing::write_bytes(file, "{\"a\":1}\n");
  // Preconditions run before the redirect is queued, so the redirect meets the operation under
  // test; FirstLook skips the read so that its very first request is the redirected one.
  if (op != StoreOp::FirstLook) ASSERT_TRUE(store.read_all().has_value()) << "the bucket is looked at first";
  if (op == StoreOp::Release) ASSERT_EQ(store.acquire("orders", Duration::from_secs(600), "me"), true);
  if (op == StoreOp::Remove || op == StoreOp::Read || op == StoreOp::Exists)
    ASSERT_TRUE(store.write(serve::SuspendedInfo{"orders", "r", "2024-01-01T00:00:00Z", {}}).has_value());

  inject_redirect(peer, status);
  const auto outcome = run_op(store, op, file);
  // A failure of this ASSERT means the status was taken as an answer.
  ASSERT_FALSE(outcome.has_value()) << "a " << status << " was taken for success";
  EXPECT_EQ(outcome.error().kind, StorageError::Kind::Io);
  EXPECT_THAT(outcome.error().display(), HasSubstr(fmt::format("http status {}", status)));
  // Clearing before the checks keeps any queued redirect away from the requests made by these
  // checks.
  clear_faults(peer);
  const std::string lock_path = os::object_path(prefix, "locks/orders.lock");
  if (op == StoreOp::Acquire) EXPECT_EQ(lock_owner(*client, lock_path), std::nullopt) << "no lock was taken";
  // A failed release must leave the lock as it was.
  if (op == StoreOp::Release) EXPECT_EQ(lock_owner(*client, lock_path), "me") << "the lock is still ours";
  if (op == StoreOp::Remove) EXPECT_EQ(store.exists("orders"), true) << "the flag is still there";
}

INSTANTIATE_TEST_SUITE_P(Peers, RemoteRedirects,
                         ::testing::Combine(::testing::Values(PeerKind::S3, PeerKind::Gcs),
                                            ::testing::Values(301, 302, 307, 308), ::testing::ValuesIn(kEveryOp)),
                         [](const auto& info) { return redirect_case_name(info.param); });

// ------------------------------------------------------------ a missing bucket

using AbsentCase = std::tuple<PeerKind, StoreOp>;

std::string absent_case_name(const AbsentCase& c) {
  return fmt::format("{}_{}", std::get<0>(c) == PeerKind::S3 ? "s3" : "gcs", op_name(std::get<1>(c)));
}

class RemoteAbsentBucket : public ::testing::TestWithParam<AbsentCase> {
 protected:
  void SetUp() override { require_peers(); }
};

// Every operation on a bucket that does not exist fails, the first and every
// later one: no flag read as absent, no release or removal of nothing taken
// for done.
TEST_P(RemoteAbsentBucket, FailsEveryOperation) {
  const auto [peer, op] = GetParam();
  // kAbsentBucket is never created: require_peers creates only kBucket on S3, and the GCS peer was
  // started with kBucket alone.
  const RemoteObjectStore store("team", client_for(peer, kSecret, kAbsentBucket));
  vesk::testing::TestDir dir("absent");
  const std::filesystem::path file = dir.path() / "stage.jsonl";
  vesk::testing::write_bytes(file, "{}\n");
  // The 404 code each peer gives for a missing bucket.
  const std::string_view said = peer == PeerKind::S3 ? "http status 404 NoSuchBucket" : "http status 404 notFound";
  const auto first = run_op(store, op, file);
  ASSERT_FALSE(first.has_value()) << op_name(op) << " took a missing bucket for an empty one";
  EXPECT_EQ(first.error().kind, StorageError::Kind::Io);
  EXPECT_THAT(first.error().display(), HasSubstr(said));
  // The error must carry both the peer's code and the client's own sentence naming the bucket.
  EXPECT_THAT(first.error().display(), HasSubstr("the bucket vesk-absent does not exist"));
  // The same store must keep failing after the first error: no later Exists reads false, and no
  // Remove or Release of nothing passes for done.
  for (const StoreOp later : {StoreOp::Exists, StoreOp::Remove, StoreOp::Release, StoreOp::Read}) {
    const auto again = run_op(store, later, file);
    ASSERT_FALSE(again.has_value()) << op_name(later) << " after " << op_name(op);
    EXPECT_THAT(again.error().display(), HasSubstr("the bucket vesk-absent does not exist"));
  }
}

// FirstLook is left out; it makes the same read_all call as ReadAll.
INSTANTIATE_TEST_SUITE_P(Peers, RemoteAbsentBucket,
                         ::testing::Combine(::testing::Values(PeerKind::S3, PeerKind::Gcs),
                                            ::testing::Values(StoreOp::Exists, StoreOp::Remove, StoreOp::Release,
                                                              StoreOp::Read, StoreOp::Acquire, StoreOp::Write,
                                                              StoreOp::WriteAll, StoreOp::ReadAll, StoreOp::Upload)),
                         [](const auto& info) { return absent_case_name(info.param); });

// ------------------------------------------------------------ a body cut off

class RemoteCutBody : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override { require_peers(); }
  void TearDown() override {
    if (!Peers::get().unavailable()) clear_faults(GetParam());
  }
};

// An entry whose reply breaks off inside its body is no entry to pass over:
// read_all fails rather than answer without it. (A get that fails outright
// is passed over with a warning, as before.)
TEST_P(RemoteCutBody, FailsReadAll) {
  const PeerKind peer = GetParam();
  const std::string prefix = peer == PeerKind::S3 ? "cut-s3" : "cut-gcs";
  // A fresh store per peer, with its own prefix.
  const RemoteObjectStore store(prefix, client_for(peer));
  ASSERT_TRUE(store.write_all({{"a", true}, {"b", false}}).has_value());
  // After the listing: the first entry's get, cut on each of its 3 tries.
  const int port = peer == PeerKind::S3 ? Peers::get().s3_port() : Peers::get().gcs_port();
  // Skip 1 lets the listing GET through; the next three GETs, the first entry's get and its
  // retries, have their bodies cut off.
  auto sent = http::send(http::Request{.method = http::Method::Post,
                                       .url = fmt::format("http://127.0.0.1:{}/_control/fault", port),
                                       .body = R"({"cut":true,"method":"GET","skip":1,"times":3})",
                                       .content_type = "application/json"});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const auto read = store.read_all();
  // The message reads read->size() only when the check fails, which is when read holds a value.
  ASSERT_FALSE(read.has_value()) << "an entry was passed over: " << read->size() << " entries";
  EXPECT_EQ(read.error().kind, StorageError::Kind::Io);
  clear_faults(peer);
  // After clearing, both entries read back whole, so the failure above came from the cut replies
  // and not from lost data.
  EXPECT_EQ(store.read_all(), (ReadinessMap{{"a", true}, {"b", false}}));
}

INSTANTIATE_TEST_SUITE_P(Peers, RemoteCutBody, ::testing::Values(PeerKind::S3, PeerKind::Gcs),
                         [](const auto& info) { return std::string(info.param == PeerKind::S3 ? "s3" : "gcs"); });

}  // namespace
}  // namespace vesk::runtime::storage
