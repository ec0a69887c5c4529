// Where everything lives in the state directory. Every entry that needs a
// state path takes it from here; none spells a directory name of its own.
#pragma once

#include <filesystem>

namespace vesk::runtime::storage {

struct StatePaths {
  std::filesystem::path root;  // the state directory itself (`veskDir`)

  std::filesystem::path config_file() const { return root / "config.yaml"; }
  std::filesystem::path log_db() const { return root / "logs.db"; }
  std::filesystem::path stage_logs() const { return root / "logs"; }
  std::filesystem::path locks() const { return root / "locks"; }
  std::filesystem::path suspended() const { return root / "suspended"; }
  std::filesystem::path readiness() const { return root / "readiness"; }
  std::filesystem::path cache() const { return root / "cache"; }
  std::filesystem::path evaluation_cache() const { return cache() / "evaluate"; }
  std::filesystem::path watermarks() const { return root / "watermarks"; }
  std::filesystem::path inspections() const { return root / "inspections"; }
};

}  // namespace vesk::runtime::storage
