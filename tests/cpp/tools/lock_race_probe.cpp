// One contender of the sync-lock race test:
//   vesk_lock_race_probe local <lock dir> <marker dir> <rounds> <id>
//   vesk_lock_race_probe s3|gcs <bucket> <marker dir> <rounds> <id>
// The object-store clients take their settings from the environment as the
// back end's builder does (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_ENDPOINT_URL_S3, ...; STORAGE_EMULATOR_HOST), the S3 region from
// AWS_REGION ("us-east-1" when unset).
//
// Each round takes the lock "race" (retrying until it wins), proves it holds
// it alone by creating the marker file exclusively and by reading its own
// owner id back from the lock, then gives it up in one of three ways: a
// release, or leaving behind an expired or an unparsable lock as a crashed
// holder would, so the next acquirers must judge and replace a stale lock.
// The clock is frozen, so a lock with a time to live of 0 is live while held.
// Exit 0 when every round held alone; 1 with a message otherwise (also when
// one acquisition has waited 60 s: a holder died holding the lock).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/storage/local_lock.hpp"
#include "runtime/storage/lock.hpp"
#include "runtime/storage/object_store/gcs.hpp"
#include "runtime/storage/object_store/path.hpp"
#include "runtime/storage/object_store/s3.hpp"
#include "runtime/storage/remote.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

namespace storage = vesk::runtime::storage;
namespace object_store = vesk::runtime::storage::object_store;

namespace {

constexpr std::int64_t kFrozenSecs = 1'700'000'000;

vesk::SystemTime frozen() { return vesk::SystemTime(std::chrono::seconds(kFrozenSecs)); }

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// What the race needs of one back end: the lock itself, and the lock's raw
// body read and overwritten behind the lock's back.
struct Backend {
  std::shared_ptr<const storage::SyncLock> lock;
  std::function<vesk::Result<std::string, std::string>()> read_raw;
  std::function<vesk::Result<void, std::string>(const std::string&)> write_raw;
};

Backend local_backend(const std::filesystem::path& lock_dir) {
  const std::filesystem::path file = lock_dir / "race.lock";
  return Backend{
      std::make_shared<const storage::LocalSyncLock>(lock_dir, frozen),
      [file]() -> vesk::Result<std::string, std::string> {
        auto text = vesk::fs::read_file(file);
        if (!text) return std::unexpected(text.error().display());
        return std::move(*text);
      },
      [file](const std::string& body) -> vesk::Result<void, std::string> {
        auto written = vesk::fs::write_atomic(file, body, vesk::fs::Durability::Flush);
        if (!written) return std::unexpected(written.error().display());
        return {};
      }};
}

Backend remote_backend(std::shared_ptr<const object_store::ObjectStoreClient> client) {
  const std::string path = object_store::object_path(std::nullopt, "locks/race.lock");
  return Backend{
      std::make_shared<const storage::RemoteObjectStore>(std::nullopt, client, frozen),
      [client, path]() -> vesk::Result<std::string, std::string> {
        auto got = client->get(path);
        if (!got) return std::unexpected(got.error().display());
        return std::move(got->body);
      },
      [client, path](const std::string& body) -> vesk::Result<void, std::string> {
        auto put = client->put(path, body);
        if (!put) return std::unexpected(put.error().display());
        return {};
      }};
}

vesk::Result<Backend, std::string> make_backend(std::string_view kind, const std::string& where) {
  if (kind == "local") return local_backend(where);
  if (kind == "s3") {
    const char* region = std::getenv("AWS_REGION");
    auto client = object_store::s3_client_from_env(where, region && *region ? region : "us-east-1");
    if (!client) return std::unexpected(client.error().display());
    return remote_backend(std::make_shared<const object_store::S3Client>(std::move(*client)));
  }
  if (kind == "gcs") {
    auto client = object_store::gcs_client_from_env(where);
    if (!client) return std::unexpected(client.error().display());
    return remote_backend(std::move(*client));
  }
  return std::unexpected("unknown back end " + std::string(kind) + " (local, s3 or gcs)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: vesk_lock_race_probe local|s3|gcs <lock dir|bucket> <marker dir> <rounds> <id>");
  const std::string_view kind = argv[1];
  const std::filesystem::path marker = std::filesystem::path(argv[3]) / "holder";
  const int rounds = std::atoi(argv[4]);
  const std::string id = argv[5];
  auto made = make_backend(kind, argv[2]);
  if (!made) return fail(id + ": " + made.error());
  const Backend& backend = *made;
  const auto ttl = vesk::runtime::Duration::from_secs(0);
  const std::string expired = vesk::to_json_text(storage::LockInfo{"crashed", kFrozenSecs - 1, 0}, vesk::JsonLayout::Pretty);
  // Remote contenders pause between tries, so the holder's own requests are
  // not starved by the others' in a store that serves one at a time.
  const bool remote = kind != "local";

  for (int round = 0; round < rounds; ++round) {
    const std::string owner = id + "-" + std::to_string(round);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (std::chrono::steady_clock::now() > give_up) return fail(owner + ": starved: the lock stayed held");
      auto got = backend.lock->acquire("race", ttl, owner);
      if (!got) return fail(owner + ": acquire failed: " + got.error().display());
      if (*got) break;
      if (remote) ::usleep(2000);
      else sched_yield();
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(owner + ": another holder's marker is present (errno " + std::to_string(errno) + ")");
    ::close(fd);
    auto text = backend.read_raw();
    if (!text) return fail(owner + ": cannot read the held lock: " + text.error());
    auto info = vesk::read_json_record<storage::LockInfo>(*text);
    if (!info || info->execution_id != owner) return fail(owner + ": the lock records another holder: " + *text);
    sched_yield();
    if (::unlink(marker.c_str()) != 0) return fail(owner + ": marker vanished while held");
    switch (round % 3) {
      case 0:
        if (auto r = backend.lock->release("race", owner); !r)
          return fail(owner + ": release failed: " + r.error().display());
        break;
      case 1:
        if (auto r = backend.write_raw(expired); !r) return fail(owner + ": " + r.error());
        break;
      default:
        if (auto r = backend.write_raw("{\"execution_id\":"); !r) return fail(owner + ": " + r.error());
        break;
    }
  }
  return 0;
}
