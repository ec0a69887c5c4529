// The long-running service: compile, start one controller per connected
// group of assets, run until SIGINT or SIGTERM, drain the controllers, export
// the log tables one last time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/config.hpp"
#include "runtime/compile/compiled_asset.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/serve/error.hpp"

namespace vesk::runtime::serve {

inline constexpr std::string_view kServeTarget = "vesk_core::runtime::serve";

struct ServeArgs {
  std::filesystem::path resources_dir;
  std::filesystem::path target_dir;
  std::vector<std::string> selectors;
  std::vector<std::string> excludes;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> project_dir;
};

// How a run that started its controllers ended: the signal that stopped it
// (SIGINT, SIGTERM or SIGHUP; the first SIGTERM or SIGHUP taken, when one
// came after a SIGINT), or 0 when it could not listen for one.
struct ServeEnd {
  int signal = 0;
  // A later signal ended the final export or the wait for notifications:
  // what still runs on the blocking pool is not waited for.
  bool interrupted = false;
};

// The whole run. SIGINT, SIGTERM and SIGHUP (unless the host ignores it) are
// listened for from the start (a Ctrl-C during compilation is not lost)
// until the run returns, when the host's own handling of each is back. A
// hang-up stops serve as SIGTERM does.
boost::asio::awaitable<ServeResult<ServeEnd>> serve(ServeArgs args);

// The controller inputs of the selected assets of a compilation's output,
// each what its written file would read back as; refused when there are
// more groups than `maxControllers`.
ServeResult<std::vector<ControllerInput>> controller_inputs_of(const compile::CompileOutput& compiled,
                                                               const std::vector<std::string>& selectors,
                                                               const std::vector<std::string>& excludes,
                                                               const VeskConfig& config,
                                                               const std::optional<std::filesystem::path>& cache_dir);

struct RunningControllers {
  ShutdownSignal shutdown;
  std::vector<ControllerHandle> handles;
  std::shared_ptr<notify::Notifier> notifier;
  // What the controllers hand their readiness in to as they stop; none
  // without controllers.
  std::shared_ptr<const ReadinessWriter> readiness;
};

// Waits for the controllers' ends (see await_controller_shutdown), then for
// the readiness they handed in to be written.
boost::asio::awaitable<void> stop_controllers(const RunningControllers& running,
                                              std::optional<std::chrono::seconds> grace);

// Builds the notifier and the shared stores, opens the log database the
// controllers share (not for zero controllers) and starts them. A log
// database that cannot be opened fails the call before any controller runs.
boost::asio::awaitable<ServeResult<RunningControllers>> spawn_controllers(
    std::vector<ControllerInput> inputs, const VeskConfig& config,
    std::optional<std::filesystem::path> project_dir);

// The export of all three log tables when the configuration has an export
// section; every problem is a warning.
boost::asio::awaitable<void> run_final_export(VeskConfig config, std::filesystem::path resources_dir);

}  // namespace vesk::runtime::serve
