// The S3 client against a real peer: moto's S3 (served one request at a time)
// behind a proxy that checks every request's SigV4 signature with botocore.
// Skipped when python3 cannot import moto and botocore.
#include "runtime/storage/object_store/s3.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "runtime/storage/object_store/path.hpp"
#include "runtime/storage/remote.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/test_dir.hpp"
#include "support/python_fakes.hpp"

namespace vesk::runtime::storage::object_store {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;
using Kind = ObjectStoreError::Kind;

// Bucket, region and key pair that the signing proxy is started with and that each client signs
// with; a secret that does not match yields a 403.
constexpr std::string_view kBucket = "vesk-test";
constexpr std::string_view kRegion = "us-east-1";
constexpr std::string_view kKeyId = "AKIAVESKTEST";
constexpr std::string_view kSecret = "vesk-test-secret-0123456789";

template <class T>
T ok(ObjectStoreResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().text;
  // For void results nothing is returned, so ok(s3.put(...)) works as a bare success check; other
  // results are taken by value so the body can be moved out.
  if constexpr (!std::is_void_v<T>) return r.has_value() ? std::move(*r) : T{};
}

// moto behind the signature-checking proxy, started once for the whole suite.
class Peers {
 public:
  static Peers& get() {
    // Built on the first call and never deleted, so the peers start once per process;
    // function-local static initialization runs once even with concurrent callers.
    static Peers* peers = new Peers();
    return *peers;
  }

  // Holds the reason the peers cannot run; when set, each S3Peer test skips with it.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  int moto_port() const { return moto_port_; }
  int proxy_port() const { return proxy_port_; }
  int unavailable_port() const { return unavailable_port_; }

  ~Peers() = delete;  // lives as long as the process; the children die with it

 private:
  Peers() {
    const std::string fakes = VESK_TEST_FAKES_DIR;
    // Without both modules no peer is started, and the reason is recorded instead of failing.
    if (!vesk::testing::PythonFakes::can_import("moto.server, botocore.auth")) {
      unavailable_ = "python3 cannot import moto and botocore (pip install -r requirements-dev.txt)";
      return;
    }
    auto started = [&]() -> TextResult<void> {
      VESK_TRY(moto_port_, fakes_.start({fakes + "/moto_serial.py"}, "moto"));
      // The proxy gets moto's port as upstream plus the same key id, secret and region as
      // settings_for, so it can verify each request's signature.
      VESK_TRY(proxy_port_, fakes_.start({fakes + "/s3_sigv4_proxy.py", "--upstream", std::to_string(moto_port_),
                                          "--access-key-id", std::string(kKeyId), "--secret", std::string(kSecret),
                                          "--region", std::string(kRegion)},
                                         "proxy"));
      // The server that fails every request and counts requests at /__count, used by the retry
      // table.
      VESK_TRY(unavailable_port_, fakes_.start({fakes + "/s3_unavailable.py"}, "unavailable"));
      return {};
    }();
    // A failed start makes the whole suite skip with that error text.
    if (!started) unavailable_ = started.error().text;
  }

  // Owns the child processes; since Peers is never destroyed, they are not stopped before exit.
  vesk::testing::PythonFakes fakes_{"s3-peers"};
  std::optional<std::string> unavailable_;
  int moto_port_ = 0;
  int proxy_port_ = 0;
  int unavailable_port_ = 0;
};

// Plain http on loopback at the given port; passing another secret lets a test sign with the wrong
// key while the proxy checks against kSecret.
S3Settings settings_for(int port, std::string_view secret = kSecret) {
  return S3Settings{.credentials = {.access_key_id = std::string(kKeyId), .secret_access_key = std::string(secret), .session_token = std::nullopt},
                    .endpoint = fmt::format("http://127.0.0.1:{}", port)};
}

class S3Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    Peers& peers = Peers::get();
    // Skips rather than fails when the peers are unavailable.
    if (peers.unavailable()) GTEST_SKIP() << *peers.unavailable();
    // The bucket is created once through the proxy for the whole suite; each later SetUp only
    // re-reads the saved outcome.
    static const bool bucket_made = [] {
      auto made = S3Client(std::string(kBucket), std::string(kRegion), settings_for(Peers::get().proxy_port()))
                      .create_bucket();
      EXPECT_TRUE(made.has_value()) << made.error().text;
      return made.has_value();
    }();
    // If that single creation failed, every test stops here instead of producing unrelated object
    // errors.
    ASSERT_TRUE(bucket_made);
  }

  // Through the proxy, which checks every signature.
  S3Client client() const { return S3Client(std::string(kBucket), std::string(kRegion), settings_for(Peers::get().proxy_port())); }
};

// The client as the environment describes it: endpoint and credentials from AWS_*.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::string> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // Records the old value, or its absence, before overwriting, so the destructor can restore
      // the exact prior state.
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    // Variables that were unset before are removed again rather than set to an empty value.
    for (const auto& [name, value] : saved_)
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keys that the path encoding and the signer must both get right.
class S3RoundTrip : public S3Peer, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(S3RoundTrip, PutGetHeadRemove) {
  // AWS_SESSION_TOKEN is set to empty, which the env table shows reads as no token; the endpoint's
  // trailing slash is accepted.
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", std::string(kKeyId)},
                 {"AWS_SECRET_ACCESS_KEY", std::string(kSecret)},
                 {"AWS_SESSION_TOKEN", ""},
                 {"AWS_ENDPOINT_URL_S3", fmt::format("http://127.0.0.1:{}/", Peers::get().proxy_port())}});
  auto made = s3_client_from_env(std::string(kBucket), std::string(kRegion));
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const S3Client& s3 = *made;
  // Each key goes under the "round trip" prefix, so it passes through the same percent-encoding as
  // stored paths before it is signed.
  const std::string path = object_path(std::string("round trip"), GetParam());
  const std::string body = fmt::format(R"({{"key":"{}"}})", GetParam());

  ok(s3.put(path, body));
  const StoredObject got = ok(s3.get(path));
  EXPECT_EQ(got.body, body);
  // The version is the tag returned with a get; head must report the same one for an unchanged
  // object.
  EXPECT_FALSE(got.version.value.empty());
  EXPECT_EQ(ok(s3.head(path)), got.version);
  // Listing the parent prefix, everything before the last slash, must contain the exact encoded
  // path that was put.
  EXPECT_THAT(ok(s3.list(path.substr(0, path.rfind('/')))), ::testing::Contains(path));

  ok(s3.put(path, "{}"));
  const StoredObject second = ok(s3.get(path));
  EXPECT_EQ(second.body, "{}");
  // Overwriting changes the version, which the conditional replace and remove depend on.
  EXPECT_NE(second.version, got.version);

  // Removal at the current version succeeds; afterwards get, head and an unconditional remove all
  // report NotFound.
  ok(s3.remove(path, second.version));
  auto after = s3.get(path);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, Kind::NotFound);
  // The text carries the method, the path, the status and the S3 error code from the reply body.
  EXPECT_EQ(after.error().text, fmt::format("s3 GET {}: http status 404 NoSuchKey", path));
  auto headed = s3.head(path);
  ASSERT_FALSE(headed.has_value());
  EXPECT_EQ(headed.error().kind, Kind::NotFound);
  auto removed = s3.remove(path);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, Kind::NotFound);
}

// Keys with a space, query-like characters, a slash, a dot segment and a literal percent, plus one
// given as raw non-ASCII bytes.
INSTANTIATE_TEST_SUITE_P(Keys, S3RoundTrip,
                         ::testing::Values("plain", "with space", "a+b", "k=v&x", "na\xC3\xAFve \xE2\x98\x83",
                                           "locks/orders.lock", "..", "100%"));

TEST_F(S3Peer, CreateOnlyRefusesASecondCreate) {
  const S3Client s3 = client();
  const std::string path = object_path(std::nullopt, "create/once.json");
  // create succeeds only while the path is absent; a second create fails with AlreadyExists and
  // the first body stays.
  ok(s3.create(path, "1"));
  auto again = s3.create(path, "2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Kind::AlreadyExists) << again.error().text;
  EXPECT_EQ(ok(s3.get(path)).body, "1");
}

TEST_F(S3Peer, ReplaceAndRemoveHoldOnlyAtTheVersionGiven) {
  const S3Client s3 = client();
  const std::string path = object_path(std::nullopt, "replace/it.json");
  ok(s3.create(path, "1"));
  const ObjectVersion first = ok(s3.get(path)).version;
  // replace succeeds when given the current version, and it produces a new one.
  ok(s3.replace(path, "2", first));
  const ObjectVersion second = ok(s3.head(path));
  ASSERT_NE(second, first);

  // After that replace the first version is stale: both replace and versioned remove fail with
  // PreconditionFailed, and the body stays "2".
  auto stale = s3.replace(path, "3", first);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, Kind::PreconditionFailed) << stale.error().text;
  auto stale_remove = s3.remove(path, first);
  ASSERT_FALSE(stale_remove.has_value());
  EXPECT_EQ(stale_remove.error().kind, Kind::PreconditionFailed) << stale_remove.error().text;
  EXPECT_EQ(ok(s3.get(path)).body, "2");

  ok(s3.remove(path, second));
  // Once the object is gone, a conditional replace reports NotFound rather than
  // PreconditionFailed.
  auto gone = s3.replace(path, "4", second);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, Kind::NotFound) << gone.error().text;
}

TEST_F(S3Peer, ListReadsEveryPageAndOnlyTheLevelBelow) {
  // Filled straight into moto (the proxy's checks are not under test here), listed through the proxy.
  const S3Client direct(std::string(kBucket), std::string(kRegion), settings_for(Peers::get().moto_port()));
  std::vector<std::string> expected;
  // 1234 objects at a page size of 100 take 13 pages, so list must follow every continuation to
  // return them all.
  for (int i = 0; i < 1234; ++i) {
    expected.push_back(object_path(std::string("listing"), fmt::format("item {:04}.json", i)));
    ok(direct.put(expected.back(), "{}"));
  }
  // An object one level deeper and one under a prefix that only begins with "listing" must both be
  // left out.
  ok(direct.put(object_path(std::string("listing"), "deeper/not-listed.json"), "{}"));
  ok(direct.put(object_path(std::string("listing-sibling"), "not-listed.json"), "{}"));

  S3Settings paged = settings_for(Peers::get().proxy_port());
  paged.list_page_size = 100;
  const S3Client s3(std::string(kBucket), std::string(kRegion), paged);
  EXPECT_THAT(ok(s3.list("listing")), UnorderedElementsAreArray(expected));
  // A client with its default page size must return the same set.
  EXPECT_THAT(ok(client().list("listing")), UnorderedElementsAreArray(expected)) << "the store's own page size";
  // An unknown prefix lists as empty, not as an error.
  EXPECT_THAT(ok(s3.list("nothing-here")), ::testing::IsEmpty());
}

TEST_F(S3Peer, AWrongSecretIsRefusedWithoutShowingIt) {
  constexpr std::string_view wrong = "not-the-secret-98765";
  const S3Client s3(std::string(kBucket), std::string(kRegion), settings_for(Peers::get().proxy_port(), wrong));
  const std::string path = object_path(std::nullopt, "secret/probe.json");
  std::vector<ObjectStoreError> errors;
  // put and create are checked through their errors alike; each call here must fail.
  for (auto r : {s3.put(path, "{}"), s3.create(path, "{}")}) errors.push_back(r.error());
  errors.push_back(s3.get(path).error());
  errors.push_back(s3.list("secret").error());
  // Every error keeps the status and S3 code but contains neither secret nor the Signature= part
  // of the request.
  for (const ObjectStoreError& e : errors) {
    EXPECT_EQ(e.kind, Kind::Other);
    EXPECT_THAT(e.text, HasSubstr("http status 403 SignatureDoesNotMatch"));
    EXPECT_THAT(e.text, Not(HasSubstr(wrong)));
    EXPECT_THAT(e.text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(e.text, Not(HasSubstr("Signature=")));
  }
  auto unsigned_head = s3.head(path);
  ASSERT_FALSE(unsigned_head.has_value());
  // A HEAD reply has no body, so no S3 error code follows the status.
  EXPECT_EQ(unsigned_head.error().text, fmt::format("s3 HEAD {}: http status 403", path)) << "a HEAD reply has no body";
}

TEST_F(S3Peer, AMissingBucketIsNoMissingObject) {
  // A missing bucket answers 404 NoSuchBucket, which must map to Other, not NotFound, so it is
  // never read as a missing object.
  const S3Client s3("vesk-no-such-bucket", std::string(kRegion), settings_for(Peers::get().proxy_port()));
  auto got = s3.get("a/b");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Other);
  EXPECT_EQ(got.error().text, "s3 GET a/b: http status 404 NoSuchBucket");
  auto removed = s3.remove("a/b", ObjectVersion{"\"0123\""});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, Kind::Other);
  EXPECT_EQ(removed.error().text, "s3 DELETE a/b: http status 404 NoSuchBucket");
  // The look the store takes first: a missing bucket is told apart there.
  auto looked = s3.check_bucket("team");
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().kind, Kind::NotFound);
  // check_bucket requests the prefix with a trailing slash and, only there, maps NoSuchBucket to
  // NotFound with a note naming the bucket.
  EXPECT_EQ(looked.error().text,
            "s3 GET team/: http status 404 NoSuchBucket (the bucket vesk-no-such-bucket does not exist)");
  EXPECT_TRUE(client().check_bucket("team").has_value()) << "an existing bucket, with or without keys";
  // An empty prefix is checked too.
  EXPECT_TRUE(client().check_bucket("").has_value());
}

TEST_F(S3Peer, ConcurrentCreatorsOneWins) {
  const S3Client s3 = client();
  const std::string path = object_path(std::nullopt, "create/race.json");
  constexpr int kCreators = 8;
  std::vector<std::optional<ObjectStoreResult<void>>> results(kCreators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i)
    threads.emplace_back([&, i] { results[i] = s3.create(path, std::to_string(i)); });
  for (std::thread& t : threads) t.join();
  int won = -1;
  for (int i = 0; i < kCreators; ++i) {
    // Exactly one create may succeed and every other must report AlreadyExists; the stored body
    // then names the winner.
    if (results[i]->has_value()) {
      EXPECT_EQ(won, -1) << "two creators both succeeded";
      won = i;
    } else {
      EXPECT_EQ(results[i]->error().kind, Kind::AlreadyExists) << results[i]->error().text;
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(ok(s3.get(path)).body, std::to_string(won));
}

// Against a store that answers 503 to everything: reads are tried three
// times, writes once.
struct RetryCase {
  // Row name; call makes one request and returns its error; attempts is the request count the
  // server must report; text is the exact message, or a fragment when it does not start with "s3
  // ".
  std::string_view name;
  std::function<ObjectStoreError(const S3Client&)> call;
  int attempts;
  std::string_view text;
};

class S3Retry : public S3Peer, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(S3Retry, ReadsAreRetriedWritesAreNot) {
  const RetryCase& c = GetParam();
  S3Settings settings = settings_for(Peers::get().unavailable_port());
  // A 1 ms backoff keeps the three read attempts from slowing the suite.
  settings.retry_backoff = 1ms;
  const S3Client s3(std::string(kBucket), std::string(kRegion), settings);
  const ObjectStoreError error = c.call(s3);
  EXPECT_EQ(error.kind, Kind::Other);
  // Rows for dropped connections do not start with "s3 " and match only a substring.
  if (c.text.starts_with("s3 ")) EXPECT_EQ(error.text, c.text);
  else EXPECT_THAT(error.text, HasSubstr(c.text));
  // Asks the failing server how many requests it received; that must equal the expected attempts.
  auto count = http::send(http::Request{.url = fmt::format("http://127.0.0.1:{}/__count", Peers::get().unavailable_port())});
  ASSERT_TRUE(count.has_value()) << count.error().text;
  EXPECT_EQ(count->body, std::to_string(c.attempts));
}

// Any quoted version works here; neither the failing server nor the NUL-byte check makes use of
// it.
const ObjectVersion kSomeVersion{"\"0123\""};

// drop/ paths make the server close the connection without a reply; reads and writes keep the same
// attempt counts as for a 503.
INSTANTIATE_TEST_SUITE_P(
    Table, S3Retry,
    ::testing::Values(
        RetryCase{"get", [](const S3Client& s) { return s.get("a/b").error(); }, 3, "s3 GET a/b: http status 503 SlowDown"},
        RetryCase{"head", [](const S3Client& s) { return s.head("a/b").error(); }, 3, "s3 HEAD a/b: http status 503"},
        RetryCase{"list", [](const S3Client& s) { return s.list("a").error(); }, 3, "s3 GET a: http status 503 SlowDown"},
        RetryCase{"put", [](const S3Client& s) { return s.put("a/b", "{}").error(); }, 1,
                  "s3 PUT a/b: http status 503 SlowDown"},
        RetryCase{"create", [](const S3Client& s) { return s.create("a/b", "{}").error(); }, 1,
                  "s3 PUT a/b: http status 503 SlowDown"},
        RetryCase{"replace", [](const S3Client& s) { return s.replace("a/b", "{}", kSomeVersion).error(); }, 1,
                  "s3 PUT a/b: http status 503 SlowDown"},
        RetryCase{"remove_version", [](const S3Client& s) { return s.remove("a/b", kSomeVersion).error(); }, 1,
                  "s3 DELETE a/b: http status 503 SlowDown"},
        // A connection closed without an answer is a transport failure.
        RetryCase{"get_dropped", [](const S3Client& s) { return s.get("drop/x").error(); }, 3,
                  "/vesk-test/drop/x: Empty reply from server"},
        RetryCase{"put_dropped", [](const S3Client& s) { return s.put("drop/x", "{}").error(); }, 1,
                  "/vesk-test/drop/x: Empty reply from server"},
        // The unconditional delete looks first; that look is a read.
        RetryCase{"remove", [](const S3Client& s) { return s.remove("a/b").error(); }, 3, "s3 HEAD a/b: http status 503"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(S3Peer, RemoteObjectStoreRunsOverIt) {
  // The lock and readiness store over the real client under the prefix "remote".
  const RemoteObjectStore store(std::string("remote"), std::make_shared<const S3Client>(client()));
  const auto ttl = Duration::from_secs(60);
  // The lock is refused to a second owner while held and won by that owner after release.
  auto taken = store.acquire("orders", ttl, "me");
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_TRUE(*taken);
  auto contended = store.acquire("orders", ttl, "other");
  ASSERT_TRUE(contended.has_value()) << contended.error().display();
  EXPECT_FALSE(*contended);
  ASSERT_TRUE(store.release("orders", "me").has_value());
  auto retaken = store.acquire("orders", ttl, "other");
  ASSERT_TRUE(retaken.has_value()) << retaken.error().display();
  EXPECT_TRUE(*retaken);

  // A name with a space and a plus sign must survive encoding, listing and decoding unchanged.
  const ReadinessMap readiness{{"orders", true}, {"customers", false}, {"odd name+1", true}};
  ASSERT_TRUE(store.write_all(readiness).has_value());
  auto read = store.read_all();
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, readiness);
}

TEST(S3Client, APathWithANulByteIsRefusedBeforeSending) {
  // Nothing listens on port 1: a request that was sent would fail differently.
  const S3Client s3(std::string(kBucket), std::string(kRegion), settings_for(1));
  // A three-byte path with a NUL in the middle; each method refuses it with its own HTTP method in
  // the text.
  const std::string path("a\0b", 3);
  const std::vector<std::pair<ObjectStoreError, std::string_view>> refused{
      {s3.put(path, "{}").error(), "PUT"}, {s3.get(path).error(), "GET"}, {s3.head(path).error(), "HEAD"},
      {s3.remove(path, kSomeVersion).error(), "DELETE"}, {s3.list(path).error(), "GET"}};
  for (const auto& [error, method] : refused) {
    EXPECT_EQ(error.kind, Kind::Other);
    EXPECT_EQ(error.text, fmt::format("s3 {}: the object path contains a NUL byte", method));
  }
}

// Settings from the environment, over a table of variables.
struct EnvCase {
  std::string_view name;
  std::map<std::string, std::string> env;
  std::optional<std::string> endpoint;       // expected, when the settings are made
  std::optional<std::string> token;
  std::optional<std::string_view> error;     // expected text, when they are not
};

class S3Env : public ::testing::TestWithParam<EnvCase> {};

TEST_P(S3Env, ReadsTheAwsVariables) {
  const EnvCase& c = GetParam();
  // The reader takes a lookup function, so the cases never touch the real process environment.
  auto settings = s3_settings_from_env([&](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  });
  if (c.error) {
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().text, *c.error);
    // An error text must never repeat the secret given in the case.
    for (const auto& [name, value] : c.env)
      if (name == "AWS_SECRET_ACCESS_KEY") EXPECT_THAT(settings.error().text, Not(HasSubstr(value)));
    return;
  }
  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  EXPECT_EQ(settings->credentials.access_key_id, c.env.at("AWS_ACCESS_KEY_ID"));
  EXPECT_EQ(settings->credentials.secret_access_key, c.env.at("AWS_SECRET_ACCESS_KEY"));
  EXPECT_EQ(settings->credentials.session_token, c.token);
  EXPECT_EQ(settings->endpoint, c.endpoint);
}

// The minimal key pair; creds_and adds it to each case's other variables.
const std::map<std::string, std::string> kCreds{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "sekrit"}};

std::map<std::string, std::string> creds_and(std::map<std::string, std::string> more) {
  // insert keeps keys that are already present, so a case's own credential entries win over
  // kCreds.
  more.insert(kCreds.begin(), kCreds.end());
  return more;
}

constexpr std::string_view kNoCredentials = "no AWS credentials found (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY)";

// AWS_ENDPOINT_URL_S3 beats AWS_ENDPOINT_URL, but an empty one falls back; a trailing slash is
// dropped; an empty token counts as none; and endpoints without an http(s) scheme, with user
// information or with a NUL are refused, naming the variable.
INSTANTIATE_TEST_SUITE_P(
    Table, S3Env,
    ::testing::Values(
        EnvCase{"nothing", {}, {}, {}, kNoCredentials},
        EnvCase{"no_secret", {{"AWS_ACCESS_KEY_ID", "AKID"}}, {}, {}, kNoCredentials},
        EnvCase{"empty_key_id", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "sekrit"}}, {}, {}, kNoCredentials},
        EnvCase{"aws_itself", kCreds, std::nullopt, std::nullopt, {}},
        EnvCase{"session_token", creds_and({{"AWS_SESSION_TOKEN", "tok"}}), std::nullopt, "tok", {}},
        EnvCase{"empty_token", creds_and({{"AWS_SESSION_TOKEN", ""}}), std::nullopt, std::nullopt, {}},
        EnvCase{"s3_endpoint_first",
                creds_and({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000/"}, {"AWS_ENDPOINT_URL", "http://other:1"}}),
                "http://127.0.0.1:9000", std::nullopt, {}},
        EnvCase{"general_endpoint", creds_and({{"AWS_ENDPOINT_URL", "https://minio.local"}}), "https://minio.local",
                std::nullopt, {}},
        EnvCase{"empty_s3_endpoint",
                creds_and({{"AWS_ENDPOINT_URL_S3", ""}, {"AWS_ENDPOINT_URL", "http://fallback:1"}}),
                "http://fallback:1", std::nullopt, {}},
        EnvCase{"endpoint_without_scheme", creds_and({{"AWS_ENDPOINT_URL_S3", "127.0.0.1:9000"}}), {}, {},
                "AWS_ENDPOINT_URL_S3 is no http:// or https:// URL"},
        EnvCase{"endpoint_with_user", creds_and({{"AWS_ENDPOINT_URL", "http://u:p@host"}}), {}, {},
                "AWS_ENDPOINT_URL must hold no query, fragment or user information"},
        EnvCase{"endpoint_with_nul", creds_and({{"AWS_ENDPOINT_URL_S3", std::string("http://a\0b", 10)}}), {}, {},
                "AWS_ENDPOINT_URL_S3 contains a NUL byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// Credentials from the shared credentials file when the environment has no key pair.
struct ProfileCase {
  std::string_view name;
  std::map<std::string, std::string> env;  // "{dir}" stands for the test directory
  std::optional<std::string> key_id;       // nullopt: no credentials found
  std::optional<std::string> secret;
  std::optional<std::string> token;
};

class S3Profile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(S3Profile, ReadsTheProfileOfTheSharedFile) {
  const ProfileCase& c = GetParam();
  testing::TestDir dir;
  std::filesystem::create_directories(dir / ".aws");
  // The file has comments, a CRLF line, padded and unpadded "=", a section name with spaces, a
  // token containing "=" and a profile holding only a key id.
  std::ofstream(dir / ".aws" / "credentials") << "# made by the test\n"
                                                 "[default]\n"
                                                 "aws_access_key_id = AKDEF\n"
                                                 "aws_secret_access_key = sec def\r\n"
                                                 "\n"
                                                 "[ work ]\n"
                                                 "; another comment\n"
                                                 "aws_access_key_id=AKWORK\n"
                                                 "aws_secret_access_key  =  secwork\n"
                                                 "aws_session_token = tok=work\n"
                                                 "[half]\n"
                                                 "aws_access_key_id = AKHALF\n";
  auto settings = s3_settings_from_env([&](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    std::string value = it->second;
    // Only the first {dir} is replaced, which is all any case uses.
    if (auto at = value.find("{dir}"); at != std::string::npos) value.replace(at, 5, dir.path().string());
    return value;
  });
  // A row without key_id expects the same no-credentials text as the environment table.
  if (!c.key_id) {
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().text, kNoCredentials);
    return;
  }
  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  EXPECT_EQ(settings->credentials.access_key_id, *c.key_id);
  EXPECT_EQ(settings->credentials.secret_access_key, c.secret);
  EXPECT_EQ(settings->credentials.session_token, c.token);
}

// The default profile is used when AWS_PROFILE is unset, the secret keeps its inner space and
// loses the CR, "[ work ]" is trimmed, and only the first "=" splits a line; a full environment
// pair wins over the file, while half a pair falls back to the file.
INSTANTIATE_TEST_SUITE_P(
    Table, S3Profile,
    ::testing::Values(
        ProfileCase{"default_in_home", {{"HOME", "{dir}"}}, "AKDEF", "sec def", std::nullopt},
        ProfileCase{"named_profile", {{"HOME", "{dir}"}, {"AWS_PROFILE", "work"}}, "AKWORK", "secwork", "tok=work"},
        ProfileCase{"file_variable_first",
                    {{"HOME", "/nonexistent"}, {"AWS_SHARED_CREDENTIALS_FILE", "{dir}/.aws/credentials"}}, "AKDEF",
                    "sec def", std::nullopt},
        ProfileCase{"half_a_pair", {{"HOME", "{dir}"}, {"AWS_PROFILE", "half"}}, {}, {}, {}},
        ProfileCase{"unknown_profile", {{"HOME", "{dir}"}, {"AWS_PROFILE", "nope"}}, {}, {}, {}},
        ProfileCase{"missing_file", {{"AWS_SHARED_CREDENTIALS_FILE", "{dir}/absent"}}, {}, {}, {}},
        ProfileCase{"environment_wins",
                    {{"HOME", "{dir}"}, {"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "secenv"}}, "AKENV",
                    "secenv", std::nullopt},
        ProfileCase{"half_environment_uses_the_file", {{"HOME", "{dir}"}, {"AWS_ACCESS_KEY_ID", "AKENV"}}, "AKDEF",
                    "sec def", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::runtime::storage::object_store
