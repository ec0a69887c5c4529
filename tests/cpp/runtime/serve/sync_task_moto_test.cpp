// The sync task's held-lock table once more with the lock in an S3 bucket:
// moto behind the signature-checking proxy. Skipped when python3 cannot
// import moto and botocore.
#include <fmt/format.h>

#include "runtime/storage/object_store/s3.hpp"
#include "runtime/storage/remote.hpp"
#include "support/python_fakes.hpp"
#include "sync_task_fixture.hpp"

namespace vesk::runtime::serve::testing {
namespace {

namespace os = storage::object_store;

// The bucket, region and credentials are shared by the signing proxy and the client, so the
// client's signed requests match what the proxy checks.
constexpr std::string_view kBucket = "vesk-serve-locks";
constexpr std::string_view kRegion = "us-east-1";
constexpr std::string_view kKeyId = "AKIAVESKSERVE";
constexpr std::string_view kSecret = "vesk-serve-secret-0123456789";

// moto and the proxy, started once and alive until the process ends.
class MotoPeer {
 public:
  static MotoPeer& get() {
    // The peer is allocated once and never deleted, so its destructor never runs during static
    // destruction.
    static MotoPeer* peer = new MotoPeer();
    return *peer;
  }
  // A set value is the reason to skip. nullopt means the bucket was created and is ready.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

  // Makes a new client on each call, pointing at the proxy's local port rather than at moto
  // directly.
  std::shared_ptr<const os::ObjectStoreClient> client() const {
    os::S3Settings settings{
        .credentials = {.access_key_id = std::string(kKeyId), .secret_access_key = std::string(kSecret),
                        .session_token = std::nullopt},
        .endpoint = fmt::format("http://127.0.0.1:{}", port_)};
    return std::make_shared<const os::S3Client>(std::string(kBucket), std::string(kRegion), std::move(settings));
  }

 private:
  MotoPeer() {
    const std::string fakes = VESK_TEST_FAKES_DIR;
    // The import is checked before any process starts, so a machine without moto skips these tests
    // rather than failing them.
    if (!vesk::testing::PythonFakes::can_import("moto.server, botocore.auth")) {
      unavailable_ = "python3 cannot import moto and botocore (pip install -r requirements-dev.txt)";
      return;
    }
    auto started = [&]() -> TextResult<void> {
      // moto is started before the proxy because the proxy is given moto's port as its upstream.
      VESK_TRY(const int moto, fakes_.start({fakes + "/moto_serial.py"}, "moto"));
      VESK_TRY(port_, fakes_.start({fakes + "/s3_sigv4_proxy.py", "--upstream", std::to_string(moto),
                                    "--access-key-id", std::string(kKeyId), "--secret", std::string(kSecret),
                                    "--region", std::string(kRegion)},
                                   "proxy"));
      return {};
    }();
    if (!started) {
      unavailable_ = started.error().text;
      return;
    }
    auto client = this->client();
    // create_bucket belongs to S3Client, not to the interface, hence the cast. Its failure is kept
    // as the reason to skip.
    auto made = static_cast<const os::S3Client&>(*client).create_bucket();
    if (!made) unavailable_ = made.error().text;
  }

  vesk::testing::PythonFakes fakes_{"serve-moto"};
  std::optional<std::string> unavailable_;
  int port_ = 0;
};

class SyncTaskMoto : public SyncTask, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(SyncTaskMoto, WaitsRecordsSkipsNotifiesAndReportsSuccess) {
  // Checked in every test, since the peer is built on the first call to get() and may have failed
  // to start.
  if (MotoPeer::get().unavailable()) GTEST_SKIP() << *MotoPeer::get().unavailable();
  // Each row under a prefix of its own in the one bucket.
  lock_ = std::make_shared<storage::RemoteObjectStore>("row-" + GetParam().name, MotoPeer::get().client());
  check_held(*this, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SyncTaskMoto, ::testing::ValuesIn(held_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::runtime::serve::testing
