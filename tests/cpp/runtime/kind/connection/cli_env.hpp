// What the connection tests share: the test directory, scoped changes to
// this process's environment (the DuckDB program inherits it whole), and the
// search path that finds the real `duckdb` program.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/process.hpp"
#include "support/async.hpp"
#include "support/proc_state.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::kind::connection::test {

namespace stdfs = std::filesystem;

using vesk::testing::TestDir;
using vesk::testing::write_bytes;

// Sets variables for the life of the object, then puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The directory of the real `duckdb` binary of the duckdb-cli package
// (VESK_DUCKDB_DIR when set); nullopt when it cannot be found, in which case
// whatever `duckdb` the search path holds is used.
inline const std::optional<std::string>& duckdb_dir() {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    if (const char* given = std::getenv("VESK_DUCKDB_DIR"); given && *given) return std::string(given);
    process::Command cmd{.program = "python3",
                         .args = {"-c", "import duckdb_cli, os; print(os.path.dirname(duckdb_cli.__file__))"},
                         .stderr_mode = process::Stdio::Null};
    auto out = process::run_blocking(cmd);
    if (!out || !out->status.success()) return std::nullopt;
    std::string path = out->out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (!stdfs::exists(stdfs::path(path) / "duckdb")) return std::nullopt;
    return path;
  }();
  return dir;
}

// The environment of a DuckDB test: HOME in a temporary directory (so no
// ~/.duckdbrc changes the output) and the real program first on the path.
inline void prepare_duckdb_env(ScopedEnv& env, const stdfs::path& home) {
  stdfs::create_directories(home);
  env.set("HOME", home.string());
  const char* path = std::getenv("PATH");
  if (const auto& dir = duckdb_dir()) env.set("PATH", *dir + ":" + (path ? path : ""));
}

// The pids of the live processes (zombies left out) whose command line
// holds `text`, this process left out.
inline std::vector<pid_t> running_with(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(text) == std::string::npos) continue;
    if (const auto state = vesk::testing::proc_state(pid); state && *state != 'Z') found.push_back(pid);
  }
  return found;
}

inline std::unique_ptr<rt::Runtime> make_runtime(unsigned workers = 2) {
  auto made = rt::Runtime::create({workers, 2});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

}  // namespace vesk::runtime::kind::connection::test
