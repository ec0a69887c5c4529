// Helpers for tests that run sync steps as real processes: a runtime, the
// test directory and file helpers, and looks at processes by pid.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "runtime/duration.hpp"
#include "runtime/kind/sync.hpp"
#include "support/async.hpp"
#include "support/proc_state.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::sync::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::unique_ptr<rt::Runtime> make_runtime() {
  auto made = rt::Runtime::create({2, 2});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

inline Duration duration(std::string_view text) { return *Duration::parse(text); }

// A Command step: the program, its arguments, and its `env`.
inline kind::SyncStep make_step(std::vector<std::string> args, subprocess::EnvMap env = {}) {
  kind::SyncStep step;
  step.args = std::move(args);
  step.env = std::move(env);
  return step;
}

using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

using vesk::testing::proc_state;

// No longer running: kill(pid, 0) finds nothing, or only a zombie (a
// grandchild is reaped by whoever adopts it, which in a container may be
// nobody).
inline bool dead(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto state = proc_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

inline bool running(pid_t pid) { return !dead(pid); }

using vesk::testing::eventually;

// The pid a step wrote into `file` (waits briefly for it to appear).
inline pid_t pid_from(const fs::path& file) {
  std::string text;
  eventually([&] {
    text = read_bytes(file);
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

}  // namespace vesk::runtime::sync::testing
