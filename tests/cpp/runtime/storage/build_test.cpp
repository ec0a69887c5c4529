/*
 * Tests the builders that turn a project's vesk.yaml, or a VeskConfig, into a sync lock with a TTL
 * and into the state stores. Without configuration they give a local lock under HOME's default
 * directory. A configured veskDir moves the local stores, and a gcs backend section makes
 * build_state_stores share one remote object store as lock, suspended store and readiness store.
 * The fixture points HOME at a test directory and puts it back afterwards, and the remote tests
 * set or unset credential variables through ScopedEnv. Tables check each refused configuration's
 * I/O error text, and that bad bucket or region names are refused before any HTTP request.
 */
#include "runtime/storage/build.hpp"

#include <gmock/gmock.h>

#include "runtime/kind/connection/cli_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "runtime/storage/local.hpp"
#include "runtime/storage/local_lock.hpp"
#include "support/http.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::storage {
namespace {

using vesk::testing::TestDir;
using vesk::testing::write_bytes;

class StorageBuild : public ::testing::Test {
 protected:
  // HOME is redirected so that the default state directory resolves inside root_ instead of the
  // real home.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  // HOME is restored, or unset if it was unset at SetUp, so later tests see the original
  // environment.
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  TestDir root_{"build"};
  std::filesystem::path project_ = root_ / "project";
  std::optional<std::string> old_home_;
};

TEST_F(StorageBuild, WithoutConfigurationALocalLockInTheDefaultStateDirectory) {
  std::filesystem::create_directories(project_);
  // The project holds no vesk.yaml, so the defaults apply: the lock directory is .vesk/locks under
  // HOME and the TTL is 3600 seconds.
  const auto built = build_sync_lock_from_project(project_);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const auto* local = dynamic_cast<const LocalSyncLock*>(built->lock.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->dir(), root_ / "home" / ".vesk" / "locks");
  EXPECT_EQ(built->ttl.secs(), 3600u);
  EXPECT_FALSE(std::filesystem::exists(local->dir()));  // not created here
}

TEST_F(StorageBuild, ConfiguredStateDirectoryAndTtl) {
  // veskDir replaces the default state directory, so the locks sit in state/locks. lockTtlSeconds:
  // 60 gives exactly 60 seconds with no fractional part.
  write_bytes(project_ / "vesk.yaml", "veskDir: " + (root_ / "state").string() + "\nlockTtlSeconds: 60\n");
  const auto built = build_sync_lock_from_project(project_);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  EXPECT_EQ(dynamic_cast<const LocalSyncLock&>(*built->lock).dir(), root_ / "state" / "locks");
  EXPECT_EQ(built->ttl.secs(), 60u);
  EXPECT_EQ(built->ttl.subsec_nanos(), 0u);
}

struct BackendCase {
  const char* yaml;
  const char* message;
};

// Printing the YAML lets a failing instance show its input instead of raw bytes.
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.yaml; }

class StorageBuildRefuses : public StorageBuild, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(StorageBuildRefuses, WithAnIoErrorText) {
  write_bytes(project_ / "vesk.yaml", GetParam().yaml);
  const auto built = build_sync_lock_from_project(project_);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, StorageError::Kind::Io);
  // Only a prefix is compared, since the yaml parse error's tail comes from the parser.
  EXPECT_TRUE(built.error().display().starts_with(GetParam().message)) << built.error().display();
}

// "S3" and "Local" are refused as unknown while "s3" and "gcs" reach later checks. A missing
// bucket is reported even when a region is given, so the bucket is checked first. A malformed or
// negative TTL fails as a parse error.
INSTANTIATE_TEST_SUITE_P(
    StorageBuildRefuses, StorageBuildRefuses,
    ::testing::Values(
        BackendCase{"backend:\n  type: S3\n", "I/O error: unknown backend type: S3"},
        BackendCase{"backend:\n  type: Local\n", "I/O error: unknown backend type: Local"},
        BackendCase{"backend:\n  type: azure\n  bucket: b\n", "I/O error: unknown backend type: azure"},
        BackendCase{"backend:\n  type: s3\n  region: r\n", "I/O error: backend.bucket is required for remote backends"},
        BackendCase{"backend:\n  type: gcs\n", "I/O error: backend.bucket is required for remote backends"},
        BackendCase{"backend:\n  type: s3\n  bucket: b\n", "I/O error: backend.region is required for s3 backend"},
        BackendCase{"lockTtlSeconds: [1\n", "I/O error: yaml parse error: "},
        BackendCase{"lockTtlSeconds: -1\n", "I/O error: yaml parse error: "}));

TEST_F(StorageBuild, UnreadableConfigurationIsAnIoErrorText) {
  // A directory at the vesk.yaml path makes the read fail; that failure is wrapped as an I/O error
  // around the io error text.
  std::filesystem::create_directories(project_ / "vesk.yaml");
  const auto built = build_sync_lock_from_project(project_);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().display().starts_with("I/O error: io error: ")) << built.error().display();
}

TEST_F(StorageBuild, StateStoresOverTheStateDirectory) {
  VeskConfig config = VeskConfig::defaults();
  // Only vesk_dir is changed from the defaults, so each local store gets its own subdirectory of
  // state.
  config.vesk_dir = root_ / "state";
  const auto stores = build_state_stores(config);
  ASSERT_TRUE(stores.has_value()) << stores.error().display();
  EXPECT_EQ(dynamic_cast<const LocalSyncLock&>(*stores->lock).dir(), root_ / "state" / "locks");
  EXPECT_EQ(stores->suspended->debug_description(),
            "LocalSuspendedStore { dir: \"" + (root_ / "state" / "suspended").string() + "\" }");
  // Its calls are file system calls: serve runs a few steps that make them
  // on one thread.
  EXPECT_TRUE(stores->suspended->answers_at_once());
  EXPECT_EQ(dynamic_cast<const LocalReadinessStore&>(*stores->readiness).dir(), root_ / "state" / "readiness");
  // A gcs backend without a bucket makes the whole build fail.
  config.backend.type = "gcs";
  EXPECT_FALSE(build_state_stores(config).has_value()) << "no bucket";
}

// The object-store back ends are built from the section and the environment;
// building makes no request.
TEST_F(StorageBuild, RemoteStoresFromTheSectionAndTheEnvironment) {
  kind::connection::test::ScopedEnv env;
  // Unsetting these through env keeps the host's credentials, profile, endpoints and emulator out
  // of the lookups below.
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                           "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "STORAGE_EMULATOR_HOST",
                           "GOOGLE_APPLICATION_CREDENTIALS", "GCE_METADATA_HOST"})
    env.unset(name);
  env.set("HOME", (root_ / "home").string());
  // With HOME in the test directory and a credentials file that does not exist, no AWS credentials
  // are found, so the first build fails.
  env.set("AWS_SHARED_CREDENTIALS_FILE", (root_ / "no-such-file").string());

  BackendConfig s3{.type = "s3", .prefix = "team/", .bucket = "b", .region = "eu-west-1"};
  const auto without = create_remote_store(s3);
  ASSERT_FALSE(without);
  EXPECT_THAT(without.error().display(), ::testing::StartsWith("I/O error: no AWS credentials found"));

  // With the two key variables set, the same section builds, and its description shows only the
  // prefix.
  env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  env.set("AWS_SECRET_ACCESS_KEY", "secret");
  const auto with = create_remote_store(s3);
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ((*with)->debug_description(), R"(RemoteObjectStore { prefix: "team/" })");
  // Each call a request: serve spreads the steps that make them.
  EXPECT_FALSE((*with)->answers_at_once());

  BackendConfig gcs{.type = "gcs", .bucket = "b", .region = "ignored"};
  const auto no_credentials = create_remote_store(gcs);
  ASSERT_FALSE(no_credentials);
  EXPECT_THAT(no_credentials.error().display(),
              ::testing::StartsWith("I/O error: no Google Cloud Storage credentials found: "));
  // Pointing the emulator variable at a local address is enough for gcs to build without
  // credentials.
  env.set("STORAGE_EMULATOR_HOST", "127.0.0.1:9");
  EXPECT_TRUE(create_remote_store(gcs).has_value());

  VeskConfig config = VeskConfig::defaults();
  config.backend = gcs;
  const auto stores = build_state_stores(config);
  ASSERT_TRUE(stores) << stores.error().display();
  // Comparing the dynamic_cast pointers compares whole objects, so equal addresses show that the
  // three roles share one store.
  const auto* as_lock = dynamic_cast<const RemoteObjectStore*>(stores->lock.get());
  ASSERT_NE(as_lock, nullptr);
  EXPECT_EQ(as_lock, dynamic_cast<const RemoteObjectStore*>(stores->suspended.get())) << "one object plays every role";
  EXPECT_EQ(as_lock, dynamic_cast<const RemoteObjectStore*>(stores->readiness.get()));

  // A backend section in vesk.yaml reaches the lock builder too, and lockTtlSeconds still applies.
  // The emulator variable set above is what lets gcs build here.
  write_bytes(project_ / "vesk.yaml", "backend:\n  type: gcs\n  bucket: b\nlockTtlSeconds: 7\n");
  const auto lock = build_sync_lock_from_project(project_);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_TRUE(dynamic_cast<const RemoteObjectStore*>(lock->lock.get()));
  EXPECT_EQ(lock->ttl.secs(), 7u);
}

// ---------------------------------------------------------------- bucket and region texts

struct NameCase {
  std::string_view type;  // "s3" or "gcs"
  std::string bucket;
  std::string region;
  std::optional<std::string_view> refused;  // the setting the refusal names; nullopt: built
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.type << " bucket=" << c.bucket << " region=" << c.region; }

class StorageBuildNames : public StorageBuild, public ::testing::WithParamInterface<NameCase> {};

// A bucket or region that could change where the signed request goes is
// refused before any client is made, so no request is sent (not even the
// metadata server's token probe of the GCS client); every other name an
// S3-compatible store may use is built.
TEST_P(StorageBuildNames, RefusedBeforeAnyRequest) {
  const NameCase& c = GetParam();
  kind::connection::test::ScopedEnv env;
  // Credentials are present and the endpoint and metadata host point at a local address, so the
  // build depends on the names alone.
  for (const char* name : {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_ENDPOINT_URL", "GOOGLE_APPLICATION_CREDENTIALS",
                           "STORAGE_EMULATOR_HOST"})
    env.unset(name);
  env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  env.set("AWS_SECRET_ACCESS_KEY", "secret");
  env.set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9");
  env.set("HOME", (root_ / "home").string());
  env.set("GCE_METADATA_HOST", "127.0.0.1:9");
  int requests = 0;
  // Every request is counted and answered with a valid token, so a probe would succeed instead of
  // ending the build early; requests then shows whether any was sent.
  http::ScopedTransport transport([&](const http::Request&) -> http::HttpResult<http::Response> {
    ++requests;
    return http::Response{.status = 200, .body = R"({"access_token":"t","expires_in":3600,"token_type":"Bearer"})"};
  });

  const BackendConfig backend{.type = std::string(c.type), .bucket = c.bucket, .region = c.region};
  const auto built = create_remote_store(backend);
  // Accepted names only need to build; the request count is checked for refusals alone.
  if (!c.refused) {
    ASSERT_TRUE(built.has_value()) << built.error().display();
    return;
  }
  ASSERT_FALSE(built.has_value()) << "built";
  EXPECT_EQ(built.error().kind, StorageError::Kind::Io);
  // The message starts with the refused setting, for example "I/O error: backend.bucket " for the
  // bucket "a/b".
  EXPECT_THAT(built.error().display(), ::testing::StartsWith(fmt::format("I/O error: {} ", *c.refused)));
  EXPECT_EQ(requests, 0);
}

// Refused buckets contain URL delimiters, percent escapes, whitespace or control characters
// (including non-ASCII ones), or are "." or "..". Refused regions contain uppercase letters,
// spaces, slashes or a newline, or are empty. The accepted names show that underscores, dots,
// doubled dots and non-ASCII letters pass, as do the s3 regions "garage" and "auto" and a spaced,
// capitalised region for gcs.
INSTANTIATE_TEST_SUITE_P(
    Table, StorageBuildNames,
    ::testing::Values(
        NameCase{"s3", "127.0.0.1:9/x?", "us-east-1", "backend.bucket"},
        NameCase{"gcs", "127.0.0.1:9/x?", "", "backend.bucket"},
        NameCase{"s3", "a/b", "us-east-1", "backend.bucket"},
        NameCase{"s3", "a?b", "us-east-1", "backend.bucket"},
        NameCase{"s3", "a#b", "us-east-1", "backend.bucket"},
        NameCase{"s3", "user@evil", "us-east-1", "backend.bucket"},
        NameCase{"s3", "a%2Fb", "us-east-1", "backend.bucket"},
        NameCase{"gcs", "a b", "", "backend.bucket"},
        NameCase{"s3", "a\tb", "us-east-1", "backend.bucket"},
        NameCase{"s3", "a\r\nHost: x", "us-east-1", "backend.bucket"},
        NameCase{"gcs", "a\x7f", "", "backend.bucket"},
        NameCase{"s3", "a\u0085b", "us-east-1", "backend.bucket"},  // NEL, a C1 control
        NameCase{"s3", "a\u00a0b", "us-east-1", "backend.bucket"},  // no-break space
        NameCase{"gcs", "a\u2028b", "", "backend.bucket"},          // line separator
        NameCase{"s3", "..", "us-east-1", "backend.bucket"},
        NameCase{"gcs", ".", "", "backend.bucket"},
        NameCase{"s3", "b", "127.0.0.1:9/x?", "backend.region"},
        NameCase{"s3", "b", "eu-west-1/x", "backend.region"},
        NameCase{"s3", "b", "EU-WEST-1", "backend.region"},
        NameCase{"s3", "b", "us east", "backend.region"},
        NameCase{"s3", "b", "", "backend.region"},
        NameCase{"s3", "b", "r\n", "backend.region"},
        NameCase{"s3", "vesk-state", "eu-west-1", std::nullopt},
        NameCase{"s3", "My_Bucket.v2", "garage", std::nullopt},
        NameCase{"s3", "a..b", "auto", std::nullopt},
        NameCase{"s3", "\u00e9t\u00e9", "us-east-1", std::nullopt},
        NameCase{"gcs", "my_bucket.example.com", "Not A Region", std::nullopt}));

}  // namespace
}  // namespace vesk::runtime::storage
