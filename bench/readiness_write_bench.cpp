// Writing the readiness of N assets: once into an empty directory (every
// file new), once more with every value flipped (every file replaced), once
// unchanged (every file read and kept); first in one write_all call, then as
// serve does at its stop with one controller per asset: a batch that is
// handed one entry at a time, then committed (its flush ahead on another
// thread once it is large, as serve's writer does).
//   readiness_write_bench [N] [directory]   (default 10000, a fresh directory under /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

  const auto batch = store.begin_batch();
  auto run_batch = [&](const char* what, bool ready) {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread ahead;
    for (int i = 0; i < n; ++i) {
      if (const auto added = batch->add({{fmt::format("a{:05}", i), ready}}); !added) {
        std::fprintf(stderr, "%s: %s\n", what, added.error().display().c_str());
        std::exit(1);
      }
      if (!ahead.joinable() && batch->flushes_ahead()) ahead = std::thread([&] { batch->flush_ahead(); });
    }
    const auto t1 = std::chrono::steady_clock::now();
    const auto committed = batch->commit();
    const auto t2 = std::chrono::steady_clock::now();
    if (ahead.joinable()) ahead.join();
    if (!committed) {
      std::fprintf(stderr, "%s: %s\n", what, committed.error().display().c_str());
      std::exit(1);
    }
    const double staged = std::chrono::duration<double>(t1 - t0).count();
    const double commit = std::chrono::duration<double>(t2 - t1).count();
    std::printf("batch %-10s %d parts: %.3f s (%.1f us per file; staged %.3f s, commit %.3f s)\n", what, n,
                staged + commit, (staged + commit) * 1e6 / n, staged, commit);
  };
  run_batch("new", true);
  run_batch("replaced", false);
  run_batch("unchanged", false);
  stdfs::remove_all(root);
}
