/*
 * Makes the state stores for the configured back end. "local" gives lock, suspended and readiness
 * stores over sub-directories of the state directory. "s3" and "gcs" go through
 * create_remote_store, which checks the bucket and the region before building a client from the
 * environment and wrapping it in one RemoteObjectStore under the configured prefix. Each failure
 * made here is an Io StorageError carrying text, with os_code 0. The evaluation caches and the
 * suspended store that status uses are local whatever the back end.
 */
#include "runtime/storage/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/storage/local.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/storage/local_lock.hpp"
#include "runtime/storage/object_store/gcs.hpp"
#include "runtime/storage/object_store/s3.hpp"
#include "support/json_tree.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::storage {
namespace {

StorageError unknown_type(const BackendConfig& backend) {
  return StorageError::io_text(fmt::format("unknown backend type: {}", backend.type));
}

// Type names are compared exactly, so "S3" is not remote and ends as an unknown type.
bool is_remote(const BackendConfig& backend) { return backend.type == "s3" || backend.type == "gcs"; }

StorageError client_failure(const object_store::ObjectStoreError& e) { return StorageError::io_text(e.display()); }

// Puts the name in JSON quotes with escapes, so quotes or control characters in a bucket show
// unambiguously in the message; for example a"b becomes "a\"b".
std::string quoted(std::string_view text) { return dump_json(nlohmann::json(std::string(text)), JsonLayout::Compact); }

// A control character: C0, DEL, or C1 (U+0080..U+009F, "\xC2\x80".."\xC2\x9F").
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8 a C1 control is the lead byte 0xC2 followed by a byte up to 0x9F; for example
    // "\xC2\x85" counts and "\xC2\xA0" does not.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// The bucket becomes part of the request's host name (AWS) or of its path (a
// custom endpoint, GCS), so nothing in it may end that part or start another:
// "/", "?", "#", "@", ":", "%", white space and control characters are
// refused, as are "." and "..", which a path resolves. Everything else that
// stores speaking the S3 API accept (capitals, "_", dots) stays accepted.
StorageResult<void> check_bucket_name(std::string_view bucket) {
  const auto pieces = split_unicode_whitespace(bucket);
  // The bucket counts as spaced unless splitting on Unicode white space gives exactly one piece as
  // long as the whole. For example, "a b" gives two pieces, and " ab" gives one piece of length 2
  // against 3.
  const bool spaced = pieces.size() != 1 || pieces.front().size() != bucket.size();
  if (bucket.find_first_of("/?#@:%") != std::string_view::npos || spaced || holds_control(bucket) ||
      bucket == "." || bucket == "..")
    return std::unexpected(StorageError::io_text(fmt::format(
        "backend.bucket {} is no bucket name: it must not be \".\" or \"..\" nor hold \"/\", \"?\", \"#\", "
        "\"@\", \":\", \"%\", white space or control characters",
        quoted(bucket))));
  return {};
}

// The region names the host (s3.{region}.amazonaws.com) and the signature's scope.
StorageResult<void> check_region(std::string_view region) {
  // An empty region fails, as does any capital, underscore or dot; for example "us-east-1" fits
  // and "US-EAST-1" does not.
  const bool fits = !region.empty() && std::ranges::all_of(region, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!fits)
    return std::unexpected(
        StorageError::io_text(fmt::format("backend.region {} must match [a-z0-9-]+", quoted(region))));
  return {};
}

}  // namespace

StorageResult<std::shared_ptr<const RemoteObjectStore>> create_remote_store(const BackendConfig& backend) {
  // The bucket is checked before the type, so an unknown type without a bucket reports the missing
  // bucket.
  if (!backend.bucket) return std::unexpected(StorageError::io_text("backend.bucket is required for remote backends"));
  std::shared_ptr<const object_store::ObjectStoreClient> client;
  if (backend.type == "s3") {
    if (!backend.region) return std::unexpected(StorageError::io_text("backend.region is required for s3 backend"));
    // The region's presence, then the bucket name, then the region's form are each checked before
    // any client is made from the environment.
    VESK_CHECK(check_bucket_name(*backend.bucket));
    VESK_CHECK(check_region(*backend.region));
    VESK_TRY(auto s3, object_store::s3_client_from_env(*backend.bucket, *backend.region), client_failure);
    client = std::make_shared<const object_store::S3Client>(std::move(s3));
  } else if (backend.type == "gcs") {
    VESK_CHECK(check_bucket_name(*backend.bucket));
    // The GCS client comes back already shared and is stored in client as it is; the S3 client is
    // moved into a new shared object.
    VESK_TRY(client, object_store::gcs_client_from_env(*backend.bucket), client_failure);
  } else {
    return std::unexpected(unknown_type(backend));
  }
  // Both object-store types end in the same RemoteObjectStore, with the configured prefix passed
  // as it stands.
  return std::make_shared<const RemoteObjectStore>(backend.prefix, std::move(client));
}

StorageResult<ProjectSyncLock> build_sync_lock_from_project(const std::filesystem::path& project_dir) {
  VESK_TRY(const VeskConfig config, load_config(project_dir),
           [](const ConfigError& e) { return StorageError::io_text(e.display()); });
  const Duration ttl = Duration::from_secs(config.lock_ttl_seconds);
  // The local lock gets the locks path of the state directory; that directory is not created here.
  if (config.backend.type == "local")
    return ProjectSyncLock{std::make_shared<const LocalSyncLock>(state_paths(config).locks()), ttl};
  if (!is_remote(config.backend)) return std::unexpected(unknown_type(config.backend));
  VESK_TRY(auto remote, create_remote_store(config.backend));
  return ProjectSyncLock{std::move(remote), ttl};
}

StorageResult<StateStores> build_state_stores(const VeskConfig& config) {
  if (is_remote(config.backend)) {
    VESK_TRY(auto remote, create_remote_store(config.backend));
    // The one remote store serves as lock, suspended and readiness store, shared by all three
    // pointers.
    return StateStores{remote, remote, remote};
  }
  // The remote types are tested first, so only a type that is none of "s3", "gcs" or "local"
  // reaches this error.
  if (config.backend.type != "local") return std::unexpected(unknown_type(config.backend));
  const StatePaths paths = state_paths(config);
  return StateStores{std::make_shared<const LocalSyncLock>(paths.locks()),
                     std::make_shared<const LocalSuspendedStore>(paths.suspended()),
                     std::make_shared<const LocalReadinessStore>(paths.readiness())};
}

StatePaths state_paths(const VeskConfig& config) { return StatePaths{config.vesk_dir}; }

std::shared_ptr<const Cache> build_evaluation_cache(const std::filesystem::path& dir) {
  // Each call makes a new cache object over dir; nothing is shared between callers.
  return std::make_shared<const LocalCache>(dir);
}

std::shared_ptr<const ConditionCache> build_condition_cache(const std::filesystem::path& dir) {
  return std::make_shared<const LocalConditionCache>(dir);
}

std::shared_ptr<const SuspendedStore> build_local_suspended_store(const std::filesystem::path& dir) {
  return std::make_shared<const LocalSuspendedStore>(dir);
}

}  // namespace vesk::runtime::storage
