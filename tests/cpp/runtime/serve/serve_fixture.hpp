// What the serve tests share: an in-memory suspended store whose calls can be
// made to fail per name, a sink that records log events, and makers of
// evaluation and sync outcomes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/serve/clock.hpp"
#include "runtime/storage/store.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "support/log.hpp"

namespace vesk::runtime::serve::testing {

// An in-memory SuspendedStore for tests. Each override takes the one mutex and counts itself in
// `calls`. For any name a test has put in the matching fail set, it answers with an I/O error.
// Tests read and set the public fields directly.
class MemorySuspendedStore final : public storage::SuspendedStore {
 public:
  std::string debug_description() const override { return "memory"; }
  // A refused write leaves `flags` unchanged and is not counted in `writes`. A successful one
  // replaces any earlier flag under the same asset name.
  storage::StorageResult<void> write(const SuspendedInfo& info) const override {
    std::lock_guard lock(mutex_);
    ++calls;
    if (fail_write.contains(info.asset_name)) return std::unexpected(storage::StorageError::io_text("write refused"));
    flags[info.asset_name] = info;
    ++writes;
    return {};
  }
  // There is no fail set for reads, so an unknown name is a successful read of nullopt rather than
  // an error.
  storage::StorageResult<std::optional<SuspendedInfo>> read(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    ++calls;
    const auto found = flags.find(std::string(name));
    if (found == flags.end()) return std::nullopt;
    return found->second;
  }
  // Removing a name that has no flag still succeeds, because erasing an absent key does nothing.
  storage::StorageResult<void> remove(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    ++calls;
    if (fail_remove.contains(std::string(name))) return std::unexpected(storage::StorageError::io_text("remove refused"));
    flags.erase(std::string(name));
    return {};
  }
  // Every call, failed or not, appends one Answer to `exists_answers`, so a test can check which
  // names were asked about, in what order and with what outcome.
  storage::StorageResult<bool> exists(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    ++calls;
    const std::string key(name);
    if (fail_exists.contains(key)) {
      exists_answers.push_back({key, std::nullopt});
      return std::unexpected(storage::StorageError::io_text("exists refused"));
    }
    const bool there = flags.contains(key);
    exists_answers.push_back({key, there});
    return there;
  }

  // What a call from outside does: a flag written or removed by halt/resume.
  void put(const std::string& name, std::string reason = "manual halt") {
    std::lock_guard lock(mutex_);
    // Overwrites any flag already stored under the name, with a fixed time stamp, so tests can
    // compare whole SuspendedInfo values.
    flags[name] = SuspendedInfo{name, std::move(reason), "2026-01-01T00:00:00+00:00", std::nullopt};
  }
  void drop(const std::string& name) {
    // Like put, this skips `calls` and the fail sets, so a test can change the state from outside
    // without it counting as store traffic.
    std::lock_guard lock(mutex_);
    flags.erase(name);
  }

  // Mutable because the overridden store methods are const and still update it.
  mutable std::map<std::string, SuspendedInfo> flags;
  // Not mutable: tests fill these before the calls, and the store methods only read them.
  std::set<std::string> fail_exists, fail_write, fail_remove;
  mutable int writes = 0;
  mutable int calls = 0;  // of the four above, however they ended
  struct Answer {
    std::string name;
    std::optional<bool> flagged;  // nullopt: the call failed
  };
  mutable std::vector<Answer> exists_answers;

 private:
  mutable std::mutex mutex_;
};

struct LoggedEvent {
  vesk::log::Level level;
  std::string target;
  std::string message;
  vesk::log::Fields fields;

  // Returns the value of the first field with this name, or "<missing>". An absent field then
  // simply compares unequal to an expected value.
  std::string field(std::string_view name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<missing>";
  }
};

// Accepts every level and target, and keeps each event in arrival order under a mutex so worker
// threads can log concurrently.
class RecordingSink final : public vesk::log::Sink {
 public:
  bool enabled(vesk::log::Level, std::string_view) const override { return true; }
  void write(vesk::log::Level level, std::string_view target, std::string_view message, const vesk::log::Fields& fields) override {
    std::lock_guard lock(mutex_);
    events_.push_back({level, std::string(target), std::string(message), fields});
  }
  // Returns a copy, so callers can iterate while other threads keep writing.
  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters a snapshot taken by events(), so events written during the scan are not seen.
  std::vector<LoggedEvent> with_message(std::string_view message) const {
    std::vector<LoggedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

// An evaluation with `ready_count` Ready conditions out of `total`.
inline evaluate::AssetEvalResult eval_result(const std::string& name, unsigned ready_count, unsigned total) {
  std::vector<evaluate::ConditionResult> conditions;
  // For example, ready_count 2 and total 3 give c0 and c1 Ready and c2 drifted. A ready_count at
  // or above total makes every condition Ready.
  for (unsigned i = 0; i < total; ++i) {
    conditions.push_back({"c" + std::to_string(i), "Command",
                          i < ready_count ? evaluate::ConditionStatus::ready()
                                          : evaluate::ConditionStatus::drifted("not yet")});
  }
  return evaluate::AssetEvalResult::from_conditions(name, std::move(conditions));
}

inline sync::SyncExecutionResult sync_result(const std::string& name, bool success, std::string execution_id = "exec-1") {
  // The stages list is left empty, so only the execution id, name and success flag vary between
  // results.
  return sync::SyncExecutionResult{std::move(execution_id), name, sync::SyncType::Sync, {}, success};
}

}  // namespace vesk::runtime::serve::testing
