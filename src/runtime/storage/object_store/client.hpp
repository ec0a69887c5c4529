// What the object-store back end needs of an object store (S3, GCS): whole
// objects put, got, headed and deleted by path, creation that fails when the
// object exists, replacement and deletion conditional on the version a get
// returned, the listing of the objects directly below a prefix (every
// page of it), and a look at whether the bucket is there. Every operation
// blocks until the store has answered; callers run them on the blocking pool.
// Only a 2xx answer is success: a redirect (3xx), which the store sends for
// a bucket in another region or behind another host, is an error like any
// other status the operation does not name.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vesk::runtime::storage::object_store {

// The store's own version of one state of an object: S3's ETag, GCS's
// generation. Only compared by the store.
struct ObjectVersion {
  std::string value;
  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

// The HTTP time-outs of each request a client sends: connecting, and the
// whole exchange. A transfer that stalls below 1 byte/s for 60 s is aborted
// as well. Tests shorten them to see a held reply fail quickly.
struct RequestTimeouts {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds total = std::chrono::seconds(60);
};

struct StoredObject {
  std::string body;
  ObjectVersion version;
};

struct ObjectStoreError {
  enum class Kind {
    NotFound,            // no object at the path
    AlreadyExists,       // a create found an object at the path
    PreconditionFailed,  // the object is no longer at the version given
    Other,               // anything else: transport, authorisation, the store's own failures
  };
  Kind kind = Kind::Other;
  std::string text;  // never holds a secret
  // The store answered, and its reply's body could not be read whole (the
  // connection broke or stalled in it, or it passed the size limit).
  bool reading_body = false;
  const std::string& display() const { return text; }

  bool is(Kind k) const { return kind == k; }
};

template <class T>
using ObjectStoreResult = Result<T, ObjectStoreError>;

class ObjectStoreClient {
 public:
  virtual ~ObjectStoreClient() = default;

  // Stores `body` at `path`, replacing what is there.
  virtual ObjectStoreResult<void> put(std::string_view path, std::string_view body) const = 0;
  // Stores a file's `body` at `path` as `put` does, without a limit on the
  // whole exchange (a large file takes as long as it takes); a transfer that
  // stalls is still aborted. Stores in memory need nothing else than `put`.
  virtual ObjectStoreResult<void> upload(std::string_view path, std::string_view body) const {
    return put(path, body);
  }
  // Stores `body` only when nothing is at `path`; AlreadyExists otherwise.
  // Of two concurrent creators exactly one succeeds.
  virtual ObjectStoreResult<void> create(std::string_view path, std::string_view body) const = 0;
  // Replaces the object only while it is at `version`: PreconditionFailed
  // when it has changed, NotFound when it is gone.
  virtual ObjectStoreResult<void> replace(std::string_view path, std::string_view body,
                                          const ObjectVersion& version) const = 0;
  virtual ObjectStoreResult<StoredObject> get(std::string_view path) const = 0;
  virtual ObjectStoreResult<ObjectVersion> head(std::string_view path) const = 0;
  // Deletes the object only while it is at `version` (PreconditionFailed,
  // NotFound otherwise).
  virtual ObjectStoreResult<void> remove(std::string_view path, const ObjectVersion& version) const = 0;
  // Deletes whatever is at `path` (NotFound when nothing is).
  virtual ObjectStoreResult<void> remove(std::string_view path) const = 0;
  // The paths of the objects directly below `prefix` (a path without a
  // final "/"), from every page of the listing.
  virtual ObjectStoreResult<std::vector<std::string>> list(std::string_view prefix) const = 0;
  // Lists at most one object below `prefix` (the same permission as `list`),
  // to learn that the bucket is there: NotFound when the store says the
  // bucket does not exist, another error when the listing fails otherwise.
  virtual ObjectStoreResult<void> check_bucket(std::string_view prefix) const = 0;
};

}  // namespace vesk::runtime::storage::object_store
