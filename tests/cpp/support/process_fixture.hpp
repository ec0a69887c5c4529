// What the tests of the process runner share: their includes and names, a
// runtime (with children of the test's own when given), shell commands, and
// what /proc says about a process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/subprocess.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/proc_state.hpp"
#include "support/process_spawn.hpp"
#include "support/test_dir.hpp"
#include "support/test_sinks.hpp"

namespace vesk::process::fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = ProcessError::Kind;
using ::testing::HasSubstr;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

// A runtime; its children are `children` when given, else the process's own.
inline std::unique_ptr<rt::Runtime> make_runtime(unsigned workers = 2, Children* children = nullptr) {
  auto made = rt::Runtime::create({.workers = workers, .blocking_threads = 2, .children = children});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

inline Command sh(std::string script, std::vector<std::string> params = {}) {
  Command cmd{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  for (auto& p : params) cmd.args.push_back(std::move(p));
  return cmd;
}

inline ProcessResult<Output> run_on(rt::Runtime& rt, Command cmd, std::optional<std::chrono::nanoseconds> timeout = 60s) {
  return rt.block_on(run(std::move(cmd), timeout));
}

using vesk::testing::proc_state;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  return vesk::testing::eventually(pred, limit);
}

inline bool gone(pid_t pid) { return !proc_state(pid).has_value(); }
// A grandchild is reaped by whoever adopts it, which may not reap at all in a
// container; dead is enough there.
inline bool dead(pid_t pid) {
  const auto state = proc_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

class Spawner : public ::testing::Test {
 protected:
  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
};

}  // namespace vesk::process::fixture
