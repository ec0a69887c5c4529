/*
 * Keeps sync locks, suspended flags and readiness entries as objects below an optional prefix,
 * over one shared object-store client. Each operation checks its name, builds the key through
 * path_of, makes sure the bucket has been seen once, then issues plain or version-conditioned
 * requests. Client errors become Io storage errors that carry only the client's text. Lock writes
 * and deletes whose answer is lost are settled by reading the object again. The bucket state is
 * shared by all threads through an atomic flag, a mutex and a cached missing-bucket error.
 */
#include "runtime/storage/remote.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/storage/lock.hpp"
#include "runtime/storage/names.hpp"
#include "runtime/storage/object_store/path.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/record.hpp"

namespace vesk::runtime::storage {
namespace {

using object_store::ObjectStoreError;
using object_store::StoredObject;
using Kind = ObjectStoreError::Kind;

// Log target for the warnings read_all writes about entries it skips.
constexpr std::string_view kTarget = "vesk_core::runtime::storage::remote";

// Every client error becomes an Io error with the client's text, so callers cannot tell its kind
// apart; code that needs the kind tests `e.is(...)` before converting.
StorageError remote_err(const ObjectStoreError& e) { return StorageError::io_text(e.text); }

// What a reading of a lock object says about its holder.
struct Reading {
  // An unparseable body still gives a Reading, so its version can condition a replace of that
  // garbage.
  std::optional<LockInfo> lock;  // none: the body is no lock record
  // The version that conditional replace and remove are tied to.
  object_store::ObjectVersion version;
};

Reading read_lock(const StoredObject& object) {
  auto parsed = read_json_record<LockInfo>(object.body);
  return Reading{parsed ? std::optional<LockInfo>(std::move(*parsed)) : std::nullopt, object.version};
}

// The same holder at both readings: both unreadable, or both naming one owner.
bool same_holder(const Reading& first, const Reading& second) {
  // Both unreadable counts as the same holder; one readable and one not counts as a change.
  if (!first.lock || !second.lock) return !first.lock && !second.lock;
  return first.lock->execution_id == second.lock->execution_id;
}

}  // namespace

// An empty clock falls back to now_utc; tests pass their own to control expiry.
RemoteObjectStore::RemoteObjectStore(std::optional<std::string> prefix,
                                     std::shared_ptr<const object_store::ObjectStoreClient> client, Clock clock)
    : prefix_(std::move(prefix)), client_(std::move(client)), clock_(clock ? std::move(clock) : Clock(now_utc)) {}

// Double-checked: the acquire load is the lock-free fast path once the bucket is seen, and the
// relaxed reload under the mutex catches another thread's success while this one waited.
StorageResult<void> RemoteObjectStore::check_bucket() const {
  if (bucket_seen_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(bucket_mu_);
  if (bucket_seen_.load(std::memory_order_relaxed)) return {};
  if (bucket_missing_) return std::unexpected(*bucket_missing_);
  auto checked = client_->check_bucket(path_of(""));
  if (checked) {
    bucket_seen_.store(true, std::memory_order_release);
    return {};
  }
  StorageError error = remote_err(checked.error());
  // Only NotFound is cached, so every later call fails at once without a request; a time-out or
  // 503 is not stored and the next call looks again.
  if (checked.error().is(Kind::NotFound)) bucket_missing_ = error;
  return std::unexpected(std::move(error));
}

std::string RemoteObjectStore::path_of(std::string_view key_text) const {
  return object_store::object_path(prefix_, key_text);
}

StorageResult<std::string> RemoteObjectStore::lock_path(std::string_view name) const {
  // The name is checked before any request, so a refused name costs no network call; "build"
  // becomes "locks/build.lock" below the prefix.
  VESK_CHECK(validate_filename(name));
  return path_of(fmt::format("locks/{}.lock", name));
}

StorageResult<std::string> RemoteObjectStore::flag_path(std::string_view asset_name) const {
  VESK_CHECK(validate_filename(asset_name));
  return path_of(fmt::format("suspended/{}.json", asset_name));
}

// Returns true when our body was created, false when any object was already there. Another failure
// counts as created only if the object now holds exactly our body.
StorageResult<bool> RemoteObjectStore::try_create(const std::string& path, const std::string& body) const {
  auto created = client_->create(path, body);
  if (created) return true;
  if (created.error().is(Kind::AlreadyExists)) return false;
  if (holds_body(path, body)) return true;
  return std::unexpected(remote_err(created.error()));
}

bool RemoteObjectStore::holds_body(const std::string& path, const std::string& body) const {
  // A write whose answer was lost (a dropped connection, a time-out, a 5xx
  // after the store acted) may have been stored all the same. A lock body
  // names its owner, unique to one acquisition, so finding exactly it means
  // the write took effect.
  auto got = client_->get(path);
  return got && got->body == body;
}

StorageResult<bool> RemoteObjectStore::acquire(std::string_view name, const Duration& ttl,
                                               std::string_view owner_id) const {
  rt::assert_not_io_thread("an object-store lock");
  VESK_TRY(const std::string path, lock_path(name));
  VESK_CHECK(check_bucket());
  // The body records owner, ttl seconds and the current time; holds_body relies on it being unique
  // to this acquisition.
  const std::string body =
      to_json_text(make_lock_info(std::string(owner_id), ttl.secs(), clock_()), JsonLayout::Compact);

  VESK_TRY(const bool created, try_create(path, body));
  if (created) return true;

  // Someone holds the key. Read it twice; a lock gone meanwhile is created
  // afresh (once), a live one stays, an expired or unreadable one is replaced
  // only while it is still the very version judged the second time.
  std::optional<Reading> readings[2];
  // Two readings: the first decides whether the lock is live; the second supplies the version that
  // the replace is conditioned on.
  for (auto& reading : readings) {
    auto got = client_->get(path);
    if (!got) {
      // The lock vanished between requests: create once, with no further loop, so a lost create
      // answers false.
      if (got.error().is(Kind::NotFound)) return try_create(path, body);
      return std::unexpected(remote_err(got.error()));
    }
    reading = read_lock(*got);
    // Only the first reading is judged for liveness; a live lock seen there ends the attempt
    // before the second GET.
    if (&reading == &readings[0] && reading->lock && !is_expired(*reading->lock, clock_())) return false;
  }
  // A different owner (or a change between readable and unreadable) between the readings means
  // another acquirer acted, so this one backs off.
  if (!same_holder(*readings[0], *readings[1])) return false;

  // The replace succeeds only if the object is still the version of the second reading, so two
  // acquirers cannot both take an expired lock.
  auto replaced = client_->replace(path, body, readings[1]->version);
  if (replaced) return true;
  // Another writer changed or recreated the object first: the race is lost.
  if (replaced.error().is(Kind::PreconditionFailed) || replaced.error().is(Kind::AlreadyExists)) return false;
  // The object was deleted after the second reading; creating it afresh keeps exclusivity through
  // try_create.
  if (replaced.error().is(Kind::NotFound)) return try_create(path, body);
  if (holds_body(path, body)) return true;
  return std::unexpected(remote_err(replaced.error()));
}

StorageResult<void> RemoteObjectStore::release(std::string_view name, std::string_view owner_id) const {
  rt::assert_not_io_thread("an object-store lock");
  VESK_TRY(const std::string path, lock_path(name));
  VESK_CHECK(check_bucket());
  auto got = client_->get(path);
  if (!got) {
    if (got.error().is(Kind::NotFound)) return {};
    return std::unexpected(remote_err(got.error()));
  }
  const Reading reading = read_lock(*got);
  // Another owner's lock (taken over after ours expired) is not ours to free.
  if (!reading.lock || reading.lock->execution_id != owner_id) return {};
  // Conditioned on the version just read, so a takeover between the GET and the DELETE is not
  // deleted; a version mismatch or an object already gone both count as released.
  auto removed = client_->remove(path, reading.version);
  if (removed || removed.error().is(Kind::NotFound) || removed.error().is(Kind::PreconditionFailed)) return {};
  // The delete may have taken effect though its answer was lost: released
  // when the lock no longer records us, else the failure stands (and the lock
  // is still ours).
  auto after = client_->get(path);
  // Gone means the delete took effect; a read that fails otherwise leaves the original error
  // standing.
  if (!after && after.error().is(Kind::NotFound)) return {};
  if (after) {
    const Reading now = read_lock(*after);
    if (!now.lock || now.lock->execution_id != owner_id) return {};
  }
  return std::unexpected(remote_err(removed.error()));
}

std::string RemoteObjectStore::debug_description() const {
  return fmt::format("RemoteObjectStore {{ prefix: {} }}",
                     prefix_ ? dump_json(nlohmann::json(*prefix_), JsonLayout::Compact) : std::string("None"));
}

StorageResult<void> RemoteObjectStore::write(const serve::SuspendedInfo& info) const {
  rt::assert_not_io_thread("an object-store flag");
  VESK_TRY(const std::string path, flag_path(info.asset_name));
  VESK_CHECK(check_bucket());
  // An unconditional put, so a later write of the same asset replaces the flag.
  VESK_CHECK(client_->put(path, to_json_text(info, JsonLayout::Compact)), remote_err);
  return {};
}

StorageResult<std::optional<serve::SuspendedInfo>> RemoteObjectStore::read(std::string_view asset_name) const {
  rt::assert_not_io_thread("an object-store flag");
  VESK_TRY(const std::string path, flag_path(asset_name));
  VESK_CHECK(check_bucket());
  auto got = client_->get(path);
  if (!got) {
    if (got.error().is(Kind::NotFound)) return std::optional<serve::SuspendedInfo>();
    return std::unexpected(remote_err(got.error()));
  }
  // A body that is not a SuspendedInfo is a Json error, not an absent flag.
  VESK_TRY(auto info, read_json_record<serve::SuspendedInfo>(got->body), StorageError::json);
  return std::optional<serve::SuspendedInfo>(std::move(info));
}

StorageResult<void> RemoteObjectStore::remove(std::string_view asset_name) const {
  rt::assert_not_io_thread("an object-store flag");
  VESK_TRY(const std::string path, flag_path(asset_name));
  VESK_CHECK(check_bucket());
  auto removed = client_->remove(path);
  if (removed || removed.error().is(Kind::NotFound)) return {};
  return std::unexpected(remote_err(removed.error()));
}

StorageResult<bool> RemoteObjectStore::exists(std::string_view asset_name) const {
  rt::assert_not_io_thread("an object-store flag");
  VESK_TRY(const std::string path, flag_path(asset_name));
  VESK_CHECK(check_bucket());
  // HEAD answers existence without fetching or parsing the body, so a corrupt flag still reads as
  // present.
  auto found = client_->head(path);
  if (found) return true;
  if (found.error().is(Kind::NotFound)) return false;
  return std::unexpected(remote_err(found.error()));
}

StorageResult<void> RemoteObjectStore::write_all(const ReadinessMap& readiness) const {
  rt::assert_not_io_thread("object-store readiness");
  for (const auto& [name, ready] : readiness) {
    VESK_CHECK(validate_filename(name));
    // Entries go in map order and the first refused name or failed put stops the call; entries
    // already written stay written.
    VESK_CHECK(check_bucket());
    VESK_CHECK(client_->put(path_of(fmt::format("readiness/{}.json", name)), ready ? "true" : "false"), remote_err);
  }
  return {};
}

StorageResult<ReadinessMap> RemoteObjectStore::read_all() const {
  rt::assert_not_io_thread("object-store readiness");
  VESK_CHECK(check_bucket());
  VESK_TRY(const auto paths, client_->list(path_of("readiness/")), remote_err);
  ReadinessMap out;
  for (const std::string& path : paths) {
    const auto segment = object_store::last_segment(path);
    // A segment of just ".json" would give an empty name and is skipped; "build.json" yields
    // "build".
    if (!segment || !segment->ends_with(".json") || segment->size() == 5) continue;
    auto got = client_->get(path);
    if (!got) {
      // An entry that answered and whose body could not be read is not
      // passed over: the whole call fails.
      if (got.error().reading_body) return std::unexpected(remote_err(got.error()));
      log::warn(kTarget, "failed to read readiness entry", {{"error", got.error().display()}});
      continue;
    }
    // Bodies that are not a JSON boolean are dropped without a warning.
    if (const auto value = parse_readiness_value(got->body)) out.insert_or_assign(segment->substr(0, segment->size() - 5), *value);
  }
  return out;
}

StorageResult<std::string> RemoteObjectStore::upload_file(std::string_view key,
                                                          const std::filesystem::path& local) const {
  rt::assert_not_io_thread("an object-store upload");
  // The key is checked for NUL before the file is read, so a bad key costs no disk read.
  VESK_CHECK(fs::refuse_nul(key, "object key"), StorageError::io);
  VESK_TRY(const std::string body, fs::read_file(local), StorageError::io);
  // Bucket errors are rewrapped so every upload failure starts with "upload failed:".
  VESK_CHECK(check_bucket(), [](const StorageError& e) {
    return StorageError::io_text(fmt::format("upload failed: {}", e.detail));
  });
  std::string path = path_of(key);
  auto put = client_->upload(path, body);
  if (!put) return std::unexpected(StorageError::io_text(fmt::format("upload failed: {}", put.error().text)));
  return path;
}

StorageResult<std::string> RemoteObjectStore::upload_bytes(std::string_view key, std::string_view body) const {
  rt::assert_not_io_thread("an object-store upload");
  // The key is checked before any request is made.
  VESK_CHECK(fs::refuse_nul(key, "object key"), StorageError::io);
  std::string path = path_of(key);
  auto put = client_->upload(path, body);
  if (!put) return std::unexpected(StorageError::io_text(fmt::format("upload failed: {}", put.error().text)));
  return path;
}

}  // namespace vesk::runtime::storage
