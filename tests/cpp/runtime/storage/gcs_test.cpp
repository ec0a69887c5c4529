// The Google Cloud Storage client against the local stand-in of its JSON API
// (tests/fakes/gcs_server.py), started as a child process.
#include "runtime/storage/object_store/gcs.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <source_location>
#include <thread>

#include "runtime/storage/remote.hpp"
#include "support/async.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::storage::object_store {
namespace {

using namespace std::chrono_literals;
using Kind = ObjectStoreError::Kind;
using ::testing::HasSubstr;
using ::testing::Not;

// A running stand-in, killed with its object.
class StandIn {
 public:
  // Creates a runtime, spawns python3 on the script VESK_GCS_STAND_IN with a port file in dir_,
  // then polls that file until the server has written its port. Any step that fails throws, so the
  // suite setup or the test that builds one stops there.
  explicit StandIn(std::vector<std::string> extra_args = {}) {
    // The runtime comes first because spawn needs its executor.
    auto made = rt::Runtime::create({1, 1});
    if (!made) throw std::runtime_error("no runtime");
    runtime_ = std::move(*made);
    const auto port_file = (dir_ / "port").string();
    // With OnAbandon::Kill the process is killed when child_ is destroyed. Its stderr is inherited
    // so the server's own errors appear in the test output, and its stdout is discarded.
    process::Command cmd{.program = "python3",
                         .args = {VESK_GCS_STAND_IN, "--port-file", port_file},
                         .stdout_mode = process::Stdio::Null,
                         .stderr_mode = process::Stdio::Inherit,
                         .on_abandon = process::OnAbandon::Kill};
    for (auto& arg : extra_args) cmd.args.push_back(std::move(arg));
    auto child = process::spawn(cmd, runtime_->executor());
    if (!child) throw std::runtime_error("cannot start the stand-in: " + child.error().display());
    child_.emplace(std::move(*child));
    // At most 200 tries 25 ms apart, about 5 s in all. The file may not exist yet or may be empty;
    // then the read fails and port_ is cleared, so the loop's emptiness test keeps going.
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) {
        port_.clear();
        std::this_thread::sleep_for(25ms);
      }
    }
    if (port_.empty()) throw std::runtime_error("the stand-in never told its port");
  }

  std::string host() const { return "127.0.0.1:" + port_; }

  // Answers the next `times` requests with `status`, or drops them unanswered.
  void fail_next(long status, int times = 1) const {
    // fail_next(429, 2) posts {"status":429,"times":2}; the doubled braces are fmt's escape for
    // literal braces.
    control(fmt::format(R"({{"status":{},"times":{}}})", status, times));
  }
  // drop_next(2) posts {"drop":2}.
  void drop_next(int times = 1) const { control(fmt::format(R"({{"drop":{}}})", times)); }

 private:
  // An ASSERT in a void helper records a fatal failure and returns from this helper only; the
  // calling test goes on.
  void control(std::string body) const {
    auto sent = http::send(http::Request{.method = http::Method::Post,
                                         .url = "http://" + host() + "/_control/fault",
                                         .body = std::move(body),
                                         .content_type = "application/json"});
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
  }

  // Declared first, so the port file's directory exists before the constructor body runs. It is
  // removed last, after the child has been killed and the runtime destroyed.
  vesk::testing::TestDir dir_{"gcs"};
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<process::Child> child_;  // destroyed (killed) before the runtime
  std::string port_;
};

// Settings for the stand-in: quick retries.
GcsSettings settings_for(const StandIn& server, GcsTokenProvider token = {}) {
  // A short retry_backoff keeps the retry tests quick. An empty token provider sends requests
  // without authorisation, which the token-checking server answers with 401.
  return GcsSettings{.base_url = gcs_base_url(server.host()), .token = std::move(token), .retry_backoff = 5ms};
}

// Each test gets its own bucket on the shared server, named after the test with '/' swapped for
// '-': the parametrized "PutGetHeadRemoveRoundTrip/0" becomes "b-PutGetHeadRemoveRoundTrip-0".
std::string bucket_name() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name)
    if (c == '/') c = '-';
  return "b-" + name;
}

// Records a non-fatal failure at the caller's location (source_location as a default argument) and
// returns a value-initialised T, so the test keeps going and later checks still report. gtest
// evaluates the streamed message only when the check fails, so error() is read only when there is
// no value.
template <class T>
T ok(ObjectStoreResult<T> r, std::source_location at = std::source_location::current()) {
  EXPECT_TRUE(r.has_value()) << r.error().display() << ", line " << at.line();
  return r.has_value() ? std::move(*r) : T{};
}

// The same check for results that carry no value.
void ok(const ObjectStoreResult<void>& r, std::source_location at = std::source_location::current()) {
  EXPECT_TRUE(r.has_value()) << r.error().display() << ", line " << at.line();
}

// Returns the error for chained checks such as .kind. On an unexpected success it gives a default
// ObjectStoreError, so those checks fail instead of reading an absent error.
template <class T>
ObjectStoreError fails(const ObjectStoreResult<T>& r, std::source_location at = std::source_location::current()) {
  EXPECT_FALSE(r.has_value()) << "succeeded where a failure was expected, line " << at.line();
  return r.has_value() ? ObjectStoreError{} : r.error();
}

// One server serves every Gcs and GcsPaths test of the suite. Each test gets a new client on its
// own bucket, so objects never pass between tests.
class Gcs : public ::testing::Test {
 protected:
  // The static pointer owns the server from here until TearDownTestSuite deletes it, which kills
  // the process.
  static void SetUpTestSuite() { server_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs after SetUpTestSuite, so server_ is already set.
  void SetUp() override { client_ = std::make_shared<GcsClient>(bucket_name(), settings_for(*server_)); }

  static StandIn* server_;
  std::shared_ptr<GcsClient> client_;
};

StandIn* Gcs::server_ = nullptr;

// ---------------------------------------------------------------- settings

struct BaseUrlCase {
  // Both nullopt and "" give the public endpoint.
  std::optional<std::string> host;
  std::string url;
};

class GcsBaseUrl : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(GcsBaseUrl, FromTheEmulatorHost) { EXPECT_EQ(gcs_base_url(GetParam().host), GetParam().url); }

INSTANTIATE_TEST_SUITE_P(Table, GcsBaseUrl,
                         ::testing::Values(BaseUrlCase{std::nullopt, "https://storage.googleapis.com"},
                                           BaseUrlCase{"", "https://storage.googleapis.com"},
                                           BaseUrlCase{"localhost:9023", "http://localhost:9023"},
                                           BaseUrlCase{"http://localhost:9023", "http://localhost:9023"},
                                           BaseUrlCase{"http://localhost:9023/", "http://localhost:9023"},
                                           BaseUrlCase{"https://gcs.test", "https://gcs.test"}));

// Clears the four variables and points HOME at an empty directory, so no credentials file,
// emulator or metadata host is found. The saved values are put back at the end.
TEST_F(Gcs, FromTheEnvironmentAnonymousUnderTheEmulatorElseNoCredentials) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"STORAGE_EMULATOR_HOST", "GOOGLE_APPLICATION_CREDENTIALS", "GCE_METADATA_HOST", "HOME"}) {
    const char* before = std::getenv(name);
    saved[name] = before ? std::optional<std::string>(before) : std::nullopt;
    ::unsetenv(name);
  }
  vesk::testing::TestDir home("home");
  ::setenv("HOME", home.path().c_str(), 1);

  // The error names each place that was looked at, including the full default file path under
  // HOME.
  const auto missing = gcs_client_from_env("b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "no Google Cloud Storage credentials found: GOOGLE_APPLICATION_CREDENTIALS is not set, there is no file " +
                (home.path() / ".config/gcloud/application_default_credentials.json").string() +
                ", and GCE_METADATA_HOST is not set; set GOOGLE_APPLICATION_CREDENTIALS to a credentials file, or "
                "STORAGE_EMULATOR_HOST for an emulator");

  ::setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1);
  // With STORAGE_EMULATOR_HOST set, the client is built with no token and talks plain http to that
  // host.
  const auto client = gcs_client_from_env(bucket_name());
  ASSERT_TRUE(client.has_value()) << client.error().display();
  EXPECT_EQ((*client)->settings().base_url, "http://" + server_->host());
  EXPECT_FALSE((*client)->settings().token);
  ok((*client)->put("x/y", "z"));
  EXPECT_EQ(ok((*client)->get("x/y")).body, "z");

  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// ---------------------------------------------------------------- round trips

class GcsPaths : public Gcs, public ::testing::WithParamInterface<std::string> {};

TEST_P(GcsPaths, PutGetHeadRemoveRoundTrip) {
  const std::string& path = GetParam();
  // The explicit length of 13 keeps the NUL and the bytes after it; without it the text would end
  // at the NUL.
  const std::string body("bytes \0\xff\n end", 13);
  ok(client_->put(path, body));
  const auto got = ok(client_->get(path));
  EXPECT_EQ(got.body, body);
  EXPECT_FALSE(got.version.value.empty());
  // head returns the same generation that get reported.
  EXPECT_EQ(ok(client_->head(path)), got.version);

  ok(client_->put(path, "second"));
  const auto again = ok(client_->get(path));
  EXPECT_EQ(again.body, "second");
  EXPECT_NE(again.version, got.version) << "a new state has a new generation";

  // The object is listed under its parent, by its whole name.
  const auto slash = path.rfind('/');
  // Lists the parent prefix: "deep/er/still/deeper/o" is looked for in
  // list("deep/er/still/deeper"), and "x/?q#f" in list("x").
  const auto listed = ok(client_->list(path.substr(0, slash)));
  EXPECT_THAT(listed, ::testing::Contains(path));

  ok(client_->remove(path));
  EXPECT_EQ(fails(client_->get(path)).kind, Kind::NotFound);
  EXPECT_EQ(fails(client_->head(path)).kind, Kind::NotFound);
  // Removing a missing object is NotFound, not a silent success.
  EXPECT_EQ(fails(client_->remove(path)).kind, Kind::NotFound);
}

// Spaces, reserved and percent characters, already-encoded text, UTF-8, deep nesting, ".." and
// query or fragment signs must each come back unchanged as one object name.
INSTANTIATE_TEST_SUITE_P(Names, GcsPaths,
                         ::testing::Values("locks/plain.lock", "readiness/a b.json", "x/a+b=c&d", "x/100%",
                                           "x/%2F%20already-encoded", "x/caf\xc3\xa9 \xe2\x9c\x93",
                                           "deep/er/still/deeper/o", "x/..", "x/?q#f"));

TEST_F(Gcs, ObjectsAtNeighbouringNamesStayApart) {
  // If "/" were sent unencoded, or "+" as a space, these would collide.
  ok(client_->put("a/b c", "space"));
  ok(client_->put("a/b+c", "plus"));
  ok(client_->put("a%2Fb c", "encoded slash"));
  EXPECT_EQ(ok(client_->get("a/b c")).body, "space");
  EXPECT_EQ(ok(client_->get("a/b+c")).body, "plus");
  EXPECT_EQ(ok(client_->get("a%2Fb c")).body, "encoded slash");
}

TEST_F(Gcs, ANulByteIsRefusedBeforeAnythingIsSent) {
  // The explicit length keeps the NUL inside the name.
  const std::string path("x/a\0b", 5);
  EXPECT_THAT(fails(client_->put(path, "v")).text, HasSubstr("NUL"));
  EXPECT_THAT(fails(client_->get(path)).text, HasSubstr("NUL"));
  EXPECT_EQ(fails(client_->get("x/a")).kind, Kind::NotFound) << "nothing was stored under a cut name";
}

// ---------------------------------------------------------------- conditions

TEST_F(Gcs, CreateOnlyOnceThenAlreadyExists) {
  ok(client_->create("locks/a.lock", "first"));
  const auto second = fails(client_->create("locks/a.lock", "second"));
  EXPECT_EQ(second.kind, Kind::AlreadyExists);
  // The error keeps the server's 412 status and its reason.
  EXPECT_THAT(second.text, HasSubstr("http status 412 conditionNotMet"));
  EXPECT_EQ(ok(client_->get("locks/a.lock")).body, "first");
}

// Eight threads race create on one name. An error of any kind other than AlreadyExists counts
// toward neither total, so it shows up as won plus lost falling below 8.
TEST_F(Gcs, OfConcurrentCreatorsExactlyOneWins) {
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const auto made = client_->create("locks/race.lock", std::to_string(i));
      if (made)
        ++won;
      else if (made.error().is(Kind::AlreadyExists))
        ++lost;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 7);
}

TEST_F(Gcs, ReplaceAndRemoveHoldOnlyAtTheGivenGeneration) {
  ok(client_->put("locks/r.lock", "v1"));
  const auto v1 = ok(client_->get("locks/r.lock")).version;
  // replace takes the generation the object must still have.
  ok(client_->replace("locks/r.lock", "v2", v1));
  const auto v2 = ok(client_->get("locks/r.lock"));
  EXPECT_EQ(v2.body, "v2");

  // Stale generation: the object is there at another one.
  const auto stale = fails(client_->replace("locks/r.lock", "v3", v1));
  EXPECT_EQ(stale.kind, Kind::PreconditionFailed);
  EXPECT_THAT(stale.text, HasSubstr("http status 412"));
  // A remove at a stale generation is refused the same way and changes nothing.
  EXPECT_EQ(fails(client_->remove("locks/r.lock", v1)).kind, Kind::PreconditionFailed);
  EXPECT_EQ(ok(client_->get("locks/r.lock")).body, "v2") << "nothing changed";

  // Vanished: the object is gone.
  ok(client_->remove("locks/r.lock", v2.version));
  // Once the object is gone, a conditional replace or remove is NotFound rather than
  // PreconditionFailed.
  EXPECT_EQ(fails(client_->replace("locks/r.lock", "v4", v2.version)).kind, Kind::NotFound);
  EXPECT_EQ(fails(client_->remove("locks/r.lock", v2.version)).kind, Kind::NotFound);
  EXPECT_EQ(fails(client_->get("locks/r.lock")).kind, Kind::NotFound) << "the replace created nothing";
}

// ---------------------------------------------------------------- listings

TEST_F(Gcs, AListingFollowsEveryPage) {
  // Eight writer threads each take every eighth index (thread 3 writes 3, 11, 19, ...). {:04} pads
  // to four digits, so index 7 gives "many/obj-0007".
  constexpr int kCount = 1234;
  std::set<std::string> expected;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = w; i < kCount; i += 8)
        if (!client_->put(fmt::format("many/obj-{:04}", i), "x")) ++failures;
    });
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);
  for (int i = 0; i < kCount; ++i) expected.insert(fmt::format("many/obj-{:04}", i));
  // Neither deeper objects nor a neighbouring prefix belong to the listing.
  ok(client_->put("many/sub/deeper", "x"));
  ok(client_->put("many-more/obj", "x"));
  ok(client_->put("many", "x"));

  const auto listed = ok(client_->list("many"));
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kCount)) << "no name twice, none missing";
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  // An unknown prefix lists as an empty vector, not an error.
  EXPECT_TRUE(ok(client_->list("nothing-here")).empty());
}

// ---------------------------------------------------------------- failures

TEST_F(Gcs, AReadIsTriedAgainOnATransientStatus) {
  ok(client_->put("x/r", "v"));
  // One 503 costs one retry. The next checks use 429 twice, which takes three attempts, and 500
  // once, for a head and for a listing.
  server_->fail_next(503);
  EXPECT_EQ(ok(client_->get("x/r")).body, "v");
  server_->fail_next(429, 2);
  EXPECT_FALSE(ok(client_->head("x/r")).value.empty());
  server_->fail_next(500);
  EXPECT_THAT(ok(client_->list("x")), ::testing::ElementsAre("x/r"));
}

TEST_F(Gcs, AReadGivesUpAfterThreeAttempts) {
  ok(client_->put("x/r", "v"));
  server_->fail_next(503, 4);
  const auto failed = fails(client_->get("x/r"));
  EXPECT_EQ(failed.kind, Kind::Other);
  EXPECT_THAT(failed.text, HasSubstr("gcs GET /storage/v1/b/"));
  // The error names the method and the path with the object's '/' encoded, so "x/r" appears as
  // "x%2Fr".
  EXPECT_THAT(failed.text, HasSubstr("/o/x%2Fr: http status 503 backendError"));
  // Three attempts took three of the four failures: one is left for the next request.
  EXPECT_THAT(fails(client_->put("x/r", "w")).text, HasSubstr("http status 503"));
  EXPECT_EQ(ok(client_->get("x/r")).body, "v");
}

TEST_F(Gcs, AnUploadOrDeletionIsNeverRepeated) {
  // Each write below meets one 503 and is not retried. The put leaves nothing stored and the
  // remove leaves the object in place. The create fails once with Other and then succeeds, which
  // shows the first attempt stored nothing.
  server_->fail_next(503);
  const auto put = fails(client_->put("x/u", "v"));
  EXPECT_EQ(put.kind, Kind::Other);
  EXPECT_THAT(put.text, HasSubstr("gcs POST /upload/storage/v1/b/"));
  EXPECT_THAT(put.text, HasSubstr("http status 503"));
  EXPECT_EQ(fails(client_->get("x/u")).kind, Kind::NotFound) << "the upload was tried again";

  ok(client_->put("x/u", "v"));
  server_->fail_next(503);
  EXPECT_THAT(fails(client_->remove("x/u")).text, HasSubstr("gcs DELETE /storage/v1/b/"));
  EXPECT_EQ(ok(client_->get("x/u")).body, "v") << "the deletion was tried again";

  server_->fail_next(503);
  EXPECT_EQ(fails(client_->create("x/c", "v")).kind, Kind::Other);
  ok(client_->create("x/c", "v"));
}

TEST_F(Gcs, ADroppedConnectionOnAReadIsTriedAgain) {
  // Two drops: the transport itself sends a request once more when a reused
  // connection turns out dead, so one drop alone may never reach the client.
  ok(client_->put("x/d", "v"));
  server_->drop_next(2);
  EXPECT_EQ(ok(client_->get("x/d")).body, "v");
  server_->drop_next(2);
  EXPECT_THAT(ok(client_->list("x")), ::testing::ElementsAre("x/d"));
  server_->drop_next(2);
  EXPECT_FALSE(ok(client_->head("x/d")).value.empty());
}

TEST_F(Gcs, ATransportFailureNamesTheRequest) {
  GcsClient unreachable("b", GcsSettings{.base_url = "http://127.0.0.1:1", .retry_backoff = 1ms});
  const auto failed = fails(unreachable.get("x/a b"));
  EXPECT_EQ(failed.kind, Kind::Other);
  // The space is sent as %20 and the slash as %2F.
  EXPECT_THAT(failed.text, HasSubstr("gcs GET /storage/v1/b/b/o/x%2Fa%20b: "));
  EXPECT_THAT(failed.text, Not(HasSubstr("http status")));
}

TEST(GcsWithoutGenerationHeader, GetReadsTheGenerationFromTheMetadata) {
  // This test starts its own server, whose responses lack the generation header. get must still
  // report a version that equals head's and works for replace.
  StandIn server({"--no-generation-header"});
  GcsClient client("b", settings_for(server));
  ok(client.put("x/g", "one"));
  const auto got = ok(client.get("x/g"));
  EXPECT_EQ(got.body, "one");
  EXPECT_EQ(got.version, ok(client.head("x/g")));
  ok(client.replace("x/g", "two", got.version));
  EXPECT_EQ(ok(client.get("x/g")).body, "two");
  EXPECT_EQ(fails(client.replace("x/g", "three", got.version)).kind, Kind::PreconditionFailed);
  ok(client.remove("x/g"));
  EXPECT_EQ(fails(client.get("x/g")).kind, Kind::NotFound);
}

// ---------------------------------------------------------------- authorisation

TEST(GcsToken, IsRequiredSentAndNeverShown) {
  const std::string token = "ya29.secret-token-value";
  // This server refuses requests whose token is not the given one.
  StandIn server({"--token", token});

  GcsClient anonymous("b", settings_for(server));
  const auto refused = fails(anonymous.put("x/t", "v"));
  EXPECT_THAT(refused.text, HasSubstr("http status 401"));

  int calls = 0;
  // The provider counts its calls. It is asked before each request, so a put and a get take at
  // least two.
  GcsClient authorised("b", settings_for(server, [&]() -> TextResult<std::string> {
                         ++calls;
                         return token;
                       }));
  ok(authorised.put("x/t", "v"));
  EXPECT_EQ(ok(authorised.get("x/t")).body, "v");
  EXPECT_GE(calls, 2) << "the provider is asked before every request";

  // Each failure below that could carry the token, whether an HTTP error, exhausted read retries,
  // a transport failure or a malformed token, is checked not to contain it.
  server.fail_next(503);
  const auto failed = fails(authorised.put("x/t", "w"));
  EXPECT_THAT(failed.text, HasSubstr("http status 503"));
  EXPECT_THAT(failed.text, Not(HasSubstr("secret")));
  // Three 503s take every attempt of the read.
  server.fail_next(503, 3);
  const auto read = fails(authorised.get("x/t"));
  EXPECT_THAT(read.text, HasSubstr("http status 503"));
  EXPECT_THAT(read.text, Not(HasSubstr("secret")));
  GcsClient unreachable("b", GcsSettings{.base_url = "http://127.0.0.1:1",
                                         .token = [&]() -> TextResult<std::string> { return token; },
                                         .retry_backoff = 1ms});
  EXPECT_THAT(fails(unreachable.put("x/t", "v")).text, Not(HasSubstr("secret")));

  GcsClient wrong("b", settings_for(server, []() -> TextResult<std::string> { return std::string("other"); }));
  // A token the server does not expect gets 401 with the reason "required".
  EXPECT_THAT(fails(wrong.get("x/t")).text, HasSubstr("http status 401 required"));

  GcsClient no_token("b", settings_for(server, []() -> TextResult<std::string> {
                       return std::unexpected(TextError{"no credentials file"});
                     }));
  // The provider's own error text is passed through into the client's error.
  EXPECT_THAT(fails(no_token.get("x/t")).text, HasSubstr("no credentials file"));

  // A token containing CR LF would add a header line. The client refuses it, and its error does
  // not echo the token.
  GcsClient broken("b", settings_for(server, [&]() -> TextResult<std::string> { return token + "\r\nX: y"; }));
  const auto unfit = fails(broken.get("x/t"));
  EXPECT_THAT(unfit.text, HasSubstr("unfit for a header"));
  EXPECT_THAT(unfit.text, Not(HasSubstr("secret")));
}

// ---------------------------------------------------------------- the remote store over it

TEST_F(Gcs, RemoteStoreLocksAndReadinessOverTheClient) {
  // now is captured by reference, so the test can move the store's clock forward.
  SystemTime now = SystemTime(std::chrono::seconds(1'000'000));
  // Objects go under the prefix "team"; the lock "orders" is the object "team/locks/orders.lock".
  RemoteObjectStore store("team", client_, [&] { return now; });

  // A 60 s lease held by "me" refuses "other" until the clock passes it. 61 s later, "other"
  // replaces the expired lock.
  EXPECT_EQ(store.acquire("orders", Duration::from_secs(60), "me"), true);
  EXPECT_EQ(store.acquire("orders", Duration::from_secs(60), "other"), false);
  now += std::chrono::seconds(61);
  EXPECT_EQ(store.acquire("orders", Duration::from_secs(60), "other"), true) << "the expired lock is replaced";
  EXPECT_THAT(ok(client_->get("team/locks/orders.lock")).body, HasSubstr(R"("execution_id":"other")"));
  // Releasing deletes the lock object, so a third owner acquires it at once.
  ASSERT_TRUE(store.release("orders", "other").has_value());
  EXPECT_EQ(fails(client_->head("team/locks/orders.lock")).kind, Kind::NotFound);
  EXPECT_EQ(store.acquire("orders", Duration::from_secs(60), "third"), true);

  // Names with a space and with UTF-8 must round-trip through write_all and read_all.
  const ReadinessMap readiness{{"a b", true}, {"orders", false}, {"caf\xc3\xa9", true}};
  ASSERT_TRUE(store.write_all(readiness).has_value());
  const auto read = store.read_all();
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, readiness);
}

}  // namespace
}  // namespace vesk::runtime::storage::object_store
