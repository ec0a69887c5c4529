// Suspended flags and readiness as small files in one directory of the state
// directory (`suspended`, `readiness`). Files are replaced atomically, so a
// reader never sees a torn one.
#pragma once

#include <filesystem>

#include "runtime/storage/store.hpp"

namespace vesk::runtime::storage {

// "{asset}.json" holding a SuspendedInfo as pretty JSON.
class LocalSuspendedStore final : public SuspendedStore {
 public:
  explicit LocalSuspendedStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  std::string debug_description() const override;
  StorageResult<void> write(const serve::SuspendedInfo& info) const override;
  StorageResult<std::optional<serve::SuspendedInfo>> read(std::string_view asset_name) const override;
  StorageResult<void> remove(std::string_view asset_name) const override;
  StorageResult<bool> exists(std::string_view asset_name) const override;
  bool answers_at_once() const override { return true; }

 private:
  std::filesystem::path dir_;
};

// "{asset}.json" holding the bare literal "true" or "false". A stray entry
// (one that cannot be read, or is no regular file: a directory, a pipe, a
// device, a socket) counts as no entry, told by WARN "skipping readiness
// entry" (`path`, `error`); a write replaces it, except a directory, which
// is never removed nor written into (the entry is skipped with that WARN).
class LocalReadinessStore final : public ReadinessStore {
 public:
  explicit LocalReadinessStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  std::string debug_description() const override;
  StorageResult<void> write_all(const ReadinessMap& readiness) const override;
  StorageResult<ReadinessMap> read_all() const override;
  // Its entries are flushed together (local::write_state_files).
  std::unique_ptr<ReadinessBatch> begin_batch() const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace vesk::runtime::storage
