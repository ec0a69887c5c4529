// The Python fakes and stand-ins of tests/fakes started as child processes:
// each is told a port file, and its port is read from there. The children
// are killed when the object goes.
//
//   testing::PythonFakes fakes("s3-peers");
//   auto port = fakes.start({dir + "/moto_serial.py"}, "moto");   // the port, or why not
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/async.hpp"
#include "support/process.hpp"
#include "support/result.hpp"
#include "support/test_dir.hpp"

namespace vesk::testing {

class PythonFakes {
 public:
  explicit PythonFakes(std::string_view name) : dir_(std::string(name)) {}

  // Whether python3 can import `modules` ("moto.server, botocore.auth").
  static bool can_import(std::string_view modules) {
    auto probe = process::run_blocking(
        process::Command{.program = "python3", .args = {"-c", fmt::format("import {}", modules)}});
    return probe && probe->status.success();
  }

  // Starts `python3 {args} --port-file F` and waits up to 30 s for the port.
  TextResult<int> start(std::vector<std::string> args, std::string_view name) {
    using namespace std::chrono_literals;
    if (!runtime_) {
      auto made = rt::Runtime::create({1, 1});
      if (!made) return std::unexpected(TextError{"no runtime for the fakes"});
      runtime_ = std::move(*made);
    }
    const auto port_file = (dir_ / fmt::format("{}.port", name)).string();
    args.push_back("--port-file");
    args.push_back(port_file);
    auto child = process::spawn(process::Command{.program = "python3", .args = std::move(args),
                                                 .stdout_mode = process::Stdio::Null,
                                                 .stderr_mode = process::Stdio::Inherit,
                                                 .on_abandon = process::OnAbandon::Kill},
                                runtime_->executor());
    if (!child) return std::unexpected(TextError{fmt::format("cannot start {}: {}", name, child.error().display())});
    children_.push_back(std::move(*child));
    for (auto waited = 0ms; waited < 30s; waited += 50ms) {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port && port > 0) return port;
      std::this_thread::sleep_for(50ms);
    }
    return std::unexpected(TextError{fmt::format("{} wrote no port within 30 s", name)});
  }

 private:
  TestDir dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::vector<process::Child> children_;  // destroyed (killed) before the runtime
};

}  // namespace vesk::testing
