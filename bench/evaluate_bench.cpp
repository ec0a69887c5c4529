// The evaluation of a whole target directory: generated compiled assets with
// one Command condition each, evaluated through evaluate_all (runtime,
// loading, child processes, cache files, the sorted array).
//   - 200 assets running `true`: the per-asset overhead;
//   - 64 assets sleeping 0.5 s: all at once, so about 0.5 s in total;
//   - 128 assets sleeping 0.5 s: twice the concurrency bound, about 1 s.
// Also the value mappings of SQL and Freshness conditions, per call.
// Budget: the 64 sleeping assets within 1.5 s. Exits with 1 when over.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/evaluate/entry.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/evaluate/freshness.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh target directory of `n` assets whose condition runs `run` (a YAML flow list).
fs::path make_target(const fs::path& root, std::size_t n, const std::string& run) {
  fs::remove_all(root);
  write(root / "graph.json", R"({"nodes":[],"edges":[]})");
  char name[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "asset_%05zu", i);
    write(root / "assets" / (std::string(name) + ".yaml"),
          std::string("apiVersion: \"vesk.dev/v1alpha1\"\nkind: \"Asset\"\nmetadata:\n  name: \"") + name +
              "\"\nspec:\n  onDrift:\n    - conditions:\n        - {type: \"Command\", name: \"c\", run: " + run +
              ", env: {}}\n      conditionsRef: \"c\"\n      sync: {run: {type: Command, args: [\"true\"]}}\n"
              "      syncRefName: \"s\"\n");
  }
  return root;
}

double run_all(const fs::path& target, const fs::path& cache) {
  const auto start = Clock::now();
  auto got = vesk::runtime::evaluate::evaluate_all(target, {}, {}, cache, false);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got) {
    std::fprintf(stderr, "evaluation failed: %s\n", got.error().display().c_str());
    std::exit(2);
  }
  return secs;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vesk-evaluate-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());

  const double quick = run_all(make_target(root / "t1", 200, "[\"true\"]"), root / "c1");
  std::printf("200 assets, `true`:            %8.3f s (%.2f ms per asset)\n", quick, quick * 1000 / 200);
  const double bound = run_all(make_target(root / "t2", 64, "[\"sleep\", \"0.5\"]"), root / "c2");
  std::printf("64 assets, sleep 0.5 s:        %8.3f s\n", bound);
  const double twice = run_all(make_target(root / "t3", 128, "[\"sleep\", \"0.5\"]"), root / "c3");
  std::printf("128 assets, sleep 0.5 s:       %8.3f s (bound %u)\n", twice,
              vesk::runtime::evaluate::kMaxConcurrentAssets);

  constexpr int kCalls = 200'000;
  const nlohmann::json text_true = "TRUE";
  const nlohmann::json stamp = "2024-01-01T00:00:00.900+02:00";
  auto start = Clock::now();
  int ready = 0;
  for (int i = 0; i < kCalls; ++i) ready += vesk::runtime::evaluate::evaluate_boolean(text_true)->is_ready();
  const double boolean_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
  start = Clock::now();
  for (int i = 0; i < kCalls; ++i)
    ready += vesk::runtime::evaluate::freshness::evaluate_freshness(stamp, {1, 0}).has_value();
  const double fresh_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
  std::printf("evaluate_boolean:              %8.1f ns per call\n", boolean_ns);
  std::printf("evaluate_freshness (RFC 3339): %8.1f ns per call (%d)\n", fresh_ns, ready > 0);

  std::error_code ec;
  fs::remove_all(root, ec);
  if (bound > 1.5) {
    std::fprintf(stderr, "over budget: 64 sleeping assets took %.3f s (budget 1.5 s)\n", bound);
    return 1;
  }
  return 0;
}
