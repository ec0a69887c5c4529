// Writing the readiness of N assets as serve does at its stop: once into an
// empty directory (every file new), once more with every value flipped
// (every file replaced), once unchanged (every file read and kept).
//   readiness_write_bench [N] [directory]   (default 10000, a fresh directory under /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "runtime/storage/local.hpp"

int main(int argc, char** argv) {
  namespace stdfs = std::filesystem;
  using namespace vesk::runtime::storage;
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const stdfs::path root =
      argc > 2 ? stdfs::path(argv[2]) : stdfs::temp_directory_path() / fmt::format("readiness_bench_{}", ::getpid());
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  const LocalReadinessStore store(root / "readiness");
  auto run = [&](const char* what, bool ready) {
    ReadinessMap map;
    for (int i = 0; i < n; ++i) map.emplace(fmt::format("a{:05}", i), ready);
    const auto t0 = std::chrono::steady_clock::now();
    const auto written = store.write_all(map);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!written) {
      std::fprintf(stderr, "%s: %s\n", what, written.error().display().c_str());
      std::exit(1);
    }
    std::printf("%-10s %d files: %.3f s (%.1f us per file)\n", what, n, s, s * 1e6 / n);
  };
  run("new", true);
  run("replaced", false);
  run("unchanged", false);
  stdfs::remove_all(root);
}
