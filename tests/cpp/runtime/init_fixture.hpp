// What the tests of workspace initialisation share: a current directory for
// the scope, an environment variable for the scope, and dbt project files.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/test_dir.hpp"

namespace vesk::testing {

// Runs the test inside `dir`, so relative project directories stay short and
// exact; the previous directory comes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// Sets or removes one environment variable for the scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A dbt project directory whose dbt_project.yml holds `text`.
inline void dbt_project(const std::filesystem::path& dir, std::string_view text) {
  write_bytes(dir / "dbt_project.yml", text);
}

// `name` as a JSON string, which YAML reads as the same text.
inline std::string named(std::string_view name) { return "name: " + nlohmann::json(std::string(name)).dump() + "\n"; }

}  // namespace vesk::testing
