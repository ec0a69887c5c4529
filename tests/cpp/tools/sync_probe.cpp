// Runs the sync of one compiled asset the way the host's one-shot sync does,
// but with a state directory, so the inspection record the workflow writes
// can be read back by the Python tests. Logging goes to standard error
// (VESK_LOG_LEVEL, else info); the outcome is one line on standard output:
// "OK {sync result JSON}" or "ERR {error text}".
//   vesk_sync_probe COMPILED_YAML_FILE [--vesk-dir DIR] [--stages LIST] [--no-lock]
// Without --vesk-dir no state directory is given (as from the host).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/config.hpp"
#include "runtime/log/subscriber.hpp"
#include "runtime/sync/proposal.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"

namespace vsync = vesk::runtime::sync;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vesk::runtime::log::init_log();
  auto yaml = vesk::fs::read_file(argv[1]);
  if (!yaml) {
    std::printf("ERR %s\n", yaml.error().display().c_str());
    return 1;
  }
  vsync::SyncFromCompiledOptions options{.project_dir = std::filesystem::path(".")};
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--vesk-dir" && i + 1 < argc) options.vesk_dir = std::filesystem::path(argv[++i]);
    else if (arg == "--stages" && i + 1 < argc) options.stages = argv[++i];
    else if (arg == "--no-lock") options.project_dir.reset();
    else return 2;
  }
  auto runtime = vesk::rt::call_runtime();
  if (!runtime) return 3;
  auto result = (*runtime)->block_on(
      vsync::sync_from_compiled(std::move(*yaml), "sync", std::move(options), vesk::runtime::resolve_default_timeout()));
  (*runtime)->shutdown();
  if (!result) {
    std::printf("ERR %s\n", result.error().display().c_str());
    return 0;
  }
  std::printf("OK %s\n", vsync::to_compact_json(*result).c_str());
  return 0;
}
