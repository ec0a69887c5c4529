// What every store of sync locks, suspended flags and readiness offers. The
// stores are shared between tasks and threads as `std::shared_ptr<const X>`;
// every operation is a blocking call that returns when the work is done.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/duration.hpp"
#include "runtime/serve/suspended.hpp"
#include "runtime/storage/error.hpp"

namespace vesk::runtime::storage {

// A per-name advisory lock with a time to live.
class SyncLock {
 public:
  virtual ~SyncLock() = default;

  // True when the caller now holds the lock; false when a live lock exists
  // (whatever owner id it records: the lock is not re-entrant) or another
  // acquirer won the race. An expired lock, or one whose content is not a
  // lock record, is replaced. Whole seconds of `ttl` are recorded.
  virtual StorageResult<bool> acquire(std::string_view name, const Duration& ttl, std::string_view owner_id) const = 0;

  // Removes the lock if it still records `owner_id`; a lock that is missing,
  // or that another acquirer has taken over since, is left alone and the
  // call succeeds.
  virtual StorageResult<void> release(std::string_view name, std::string_view owner_id) const = 0;
};

// Suspended flags by asset name.
class SuspendedStore {
 public:
  virtual ~SuspendedStore() = default;

  // The implementation and where it keeps its flags.
  virtual std::string debug_description() const = 0;
  // Stores the flag under its asset name, replacing an earlier one.
  virtual StorageResult<void> write(const serve::SuspendedInfo& info) const = 0;
  // The flag, or nullopt when there is none.
  virtual StorageResult<std::optional<serve::SuspendedInfo>> read(std::string_view asset_name) const = 0;
  // A missing flag is success.
  virtual StorageResult<void> remove(std::string_view asset_name) const = 0;
  virtual StorageResult<bool> exists(std::string_view asset_name) const = 0;
  // True when its calls are answered by this machine's file system, not
  // across a network: quick enough that callers need not spread a few of
  // them over threads.
  virtual bool answers_at_once() const { return false; }
};

using ReadinessMap = std::map<std::string, bool>;

// The value of one stored readiness entry: a JSON boolean, JSON white space
// around it allowed; nullopt for anything else.
inline std::optional<bool> parse_readiness_value(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Readiness entries handed in part by part and written together: each part is
// prepared as it comes, and nothing of it is in the store before `commit`.
// Parts are applied in order (a later entry for a name wins).
class ReadinessBatch {
 public:
  virtual ~ReadinessBatch() = default;
  // As write_all does: entries in order up to a name the store refuses.
  virtual StorageResult<void> add(const ReadinessMap& readiness) = 0;
  // Writes everything added so far; the batch is empty afterwards.
  virtual StorageResult<void> commit() = 0;
  // Whether work done ahead shortens the commit (`flush_ahead`).
  virtual bool flushes_ahead() const { return false; }
  // Writes back early what the commit would otherwise wait for, besides the
  // entries themselves. Runs on another thread beside `add`; it changes
  // nothing that is stored, and its failure is left to the commit to see.
  virtual void flush_ahead() const {}
};

// The readiness of all assets, kept across serve runs.
class ReadinessStore {
 public:
  virtual ~ReadinessStore() = default;

  virtual std::string debug_description() const = 0;
  // One entry per map entry; entries of names not in the map stay as they
  // are. An entry that cannot be written where it stands (in the state
  // directory: a directory at its file's name) is passed over with a WARN
  // and costs no other.
  virtual StorageResult<void> write_all(const ReadinessMap& readiness) const = 0;
  // A batch, for a store where writing many entries together costs about
  // what one does (the local store flushes them together), so callers gather
  // theirs; none (the default) where each write stands alone.
  virtual std::unique_ptr<ReadinessBatch> begin_batch() const { return nullptr; }
  // Every stored entry; entries whose content is not a JSON boolean are
  // skipped, and so is, with a WARN, an entry that cannot be read (in the
  // state directory also one that is no regular file): none costs another.
  virtual StorageResult<ReadinessMap> read_all() const = 0;
};

}  // namespace vesk::runtime::storage
