// An object store in memory for tests: versions that change on every write,
// atomic creation, conditional replacement and deletion, listings, failures
// on demand and a hook before each get (to change the store between two
// readings).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/storage/object_store/client.hpp"

namespace vesk::runtime::storage::testing {

using object_store::ObjectStoreError;
using object_store::ObjectStoreResult;
using object_store::ObjectVersion;
using object_store::StoredObject;

// Each method is const yet changes state, so every member it touches is mutable and guarded by
// mu_.
class MemoryObjectStore final : public object_store::ObjectStoreClient {
 public:
  // Overwrites with no condition and gives the path a new version.
  ObjectStoreResult<void> put(std::string_view path, std::string_view body) const override {
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("put", path)) return std::unexpected(*fault);
    store(path, body);
    return {};
  }
  // The existence check and the write happen under one lock, so of two racing creates on a path
  // only one succeeds.
  ObjectStoreResult<void> create(std::string_view path, std::string_view body) const override {
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("create", path)) return std::unexpected(*fault);
    if (objects_.contains(std::string(path))) return std::unexpected(error(ObjectStoreError::Kind::AlreadyExists, path));
    store(path, body);
    return {};
  }
  // If a write after this caller's read moved the version from "3" to "4", a replace carrying "3"
  // gets PreconditionFailed.
  ObjectStoreResult<void> replace(std::string_view path, std::string_view body,
                                  const ObjectVersion& version) const override {
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("replace", path)) return std::unexpected(*fault);
    auto found = objects_.find(std::string(path));
    if (found == objects_.end()) return std::unexpected(error(ObjectStoreError::Kind::NotFound, path));
    if (!(found->second.version == version))
      return std::unexpected(error(ObjectStoreError::Kind::PreconditionFailed, path));
    store(path, body);
    return {};
  }
  // The hook is copied under the lock but run without it, so it may call set or fail on this store
  // without deadlocking. gets_ rises even when the get then fails.
  ObjectStoreResult<StoredObject> get(std::string_view path) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++gets_;
      if (before_get) hook = before_get;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("get", path)) return std::unexpected(*fault);
    auto found = objects_.find(std::string(path));
    if (found == objects_.end()) return std::unexpected(error(ObjectStoreError::Kind::NotFound, path));
    // This is checked only after NotFound, so a marked path that does not exist still answers
    // NotFound.
    if (body_faults_.contains(std::string(path))) {
      ObjectStoreError cut{ObjectStoreError::Kind::Other, "body cut off: " + std::string(path)};
      cut.reading_body = true;
      return std::unexpected(std::move(cut));
    }
    return found->second;
  }
  // Returns only the version, and it does not count as a get.
  ObjectStoreResult<ObjectVersion> head(std::string_view path) const override {
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("head", path)) return std::unexpected(*fault);
    auto found = objects_.find(std::string(path));
    if (found == objects_.end()) return std::unexpected(error(ObjectStoreError::Kind::NotFound, path));
    return found->second.version;
  }
  ObjectStoreResult<void> remove(std::string_view path, const ObjectVersion& version) const override {
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("remove", path)) return std::unexpected(*fault);
    auto found = objects_.find(std::string(path));
    if (found == objects_.end()) return std::unexpected(error(ObjectStoreError::Kind::NotFound, path));
    if (!(found->second.version == version))
      return std::unexpected(error(ObjectStoreError::Kind::PreconditionFailed, path));
    objects_.erase(found);
    return {};
  }
  // Shares the "remove" fault key with the conditional remove, so one fail() call breaks both.
  ObjectStoreResult<void> remove(std::string_view path) const override {
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("remove", path)) return std::unexpected(*fault);
    if (objects_.erase(std::string(path)) == 0) return std::unexpected(error(ObjectStoreError::Kind::NotFound, path));
    return {};
  }
  // Lists only direct children: prefix "a" yields "a/x" but neither "a/x/y" nor "ab/x". The map
  // keeps the result sorted.
  ObjectStoreResult<std::vector<std::string>> list(std::string_view prefix) const override {
    std::lock_guard lock(mu_);
    if (auto fault = fault_for("list", prefix)) return std::unexpected(*fault);
    std::vector<std::string> out;
    const std::string below = std::string(prefix) + "/";
    for (const auto& [path, object] : objects_)
      if (path.starts_with(below) && path.find('/', below.size()) == std::string::npos) out.push_back(path);
    return out;
  }

  ObjectStoreResult<void> check_bucket(std::string_view prefix) const override {
    std::lock_guard lock(mu_);
    // Counted before any fault check, so failed checks are counted too.
    ++bucket_checks_;
    if (auto fault = fault_for("check_bucket", prefix)) return std::unexpected(*fault);
    // An injected fault takes precedence over a missing bucket.
    if (bucket_missing_) return std::unexpected(error(ObjectStoreError::Kind::NotFound, "no bucket"));
    return {};
  }

  // Test controls.
  void set(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    // Goes through store, so the seeded object gets a fresh version just like a put.
    store(path, body);
  }
  std::optional<std::string> body(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto found = objects_.find(path);
    return found == objects_.end() ? std::nullopt : std::optional<std::string>(found->second.body);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, object] : objects_) out.push_back(path);
    return out;
  }
  // Every `operation` ("get", "put", ...) on `path` fails with Other.
  void fail(std::string operation, std::string path) {
    // Faults match the exact path; there is no prefix matching.
    std::lock_guard lock(mu_);
    faults_.insert({std::move(operation), std::move(path)});
  }
  void clear_faults() {
    std::lock_guard lock(mu_);
    // Body faults set by fail_body are kept.
    faults_.clear();
  }
  int gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }
  // check_bucket answers NotFound while `missing`.
  void set_bucket_missing(bool missing) {
    std::lock_guard lock(mu_);
    bucket_missing_ = missing;
  }
  int bucket_checks() const {
    std::lock_guard lock(mu_);
    return bucket_checks_;
  }
  // The next body read by get fails as a reply cut off inside its body.
  void fail_body(std::string path) {
    std::lock_guard lock(mu_);
    body_faults_.insert(std::move(path));
  }
  std::function<void()> before_get;  // set before use; called outside the store's lock

 private:
  static ObjectStoreError error(ObjectStoreError::Kind kind, std::string_view path) {
    return ObjectStoreError{kind, "memory store: " + std::string(path)};
  }
  // Callers must already hold mu_.
  std::optional<ObjectStoreError> fault_for(const char* operation, std::string_view path) const {
    if (faults_.contains({operation, std::string(path)}))
      return ObjectStoreError{ObjectStoreError::Kind::Other, std::string(operation) + " failed: " + std::string(path)};
    return std::nullopt;
  }
  void store(std::string_view path, std::string_view body) const {
    // The counter is shared by all paths and is pre-incremented, so the first version is "1" and
    // each write takes the next number.
    objects_[std::string(path)] = StoredObject{std::string(body), ObjectVersion{std::to_string(++next_version_)}};
  }

  mutable std::mutex mu_;
  mutable std::map<std::string, StoredObject> objects_;
  mutable std::set<std::pair<std::string, std::string>> faults_;
  mutable unsigned long next_version_ = 0;
  mutable int gets_ = 0;
  mutable int bucket_checks_ = 0;
  bool bucket_missing_ = false;
  std::set<std::string> body_faults_;
};

}  // namespace vesk::runtime::storage::testing
