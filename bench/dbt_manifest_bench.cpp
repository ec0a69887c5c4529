// Reads one dbt manifest the way compilation does (the whole text, then the
// pruning reader into the manifest records) and reports the time taken and
// the peak resident set size of the process against the file's size.
//
//   dbt_manifest_bench MANIFEST [REPS]
//
// Prints one JSON line: {"bytes":..,"nodes":..,"sources":..,"read_ms":[..],
// "peak_rss_bytes":..,"rss_ratio":..}. bench/dbt_origin_bench.py generates a
// large manifest and runs this program in a process of its own, so nothing
// else weighs on the peak.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/kind/origin/dbt/manifest.hpp"
#include "support/fs.hpp"

// The peak resident set of this process image, from VmHWM. (getrusage's
// ru_maxrss survives exec on Linux: it would report the parent's size at the
// fork when that was larger.)
double peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MANIFEST [REPS]\n", argv[0]);
    return 2;
  }
  const int reps = argc > 2 ? std::atoi(argv[2]) : 1;
  std::vector<double> ms;
  std::size_t bytes = 0, nodes = 0, sources = 0;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto text = vesk::fs::read_file(argv[1]);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().display().c_str());
      return 1;
    }
    bytes = text->size();
    if (std::getenv("VESK_BENCH_STEPS")) std::fprintf(stderr, "peak after the read: %.0f bytes\n", peak_rss_bytes());
    const auto manifest = vesk::runtime::kind::origin::dbt::parse_manifest(*text);
    if (!manifest) {
      std::fprintf(stderr, "%s\n", manifest.error().display().c_str());
      return 1;
    }
    nodes = manifest->nodes.size();
    sources = manifest->sources.size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double peak = peak_rss_bytes();
  std::string list;
  for (double m : ms) list += (list.empty() ? "" : ",") + std::to_string(m);
  std::printf("{\"bytes\":%zu,\"nodes\":%zu,\"sources\":%zu,\"read_ms\":[%s],\"peak_rss_bytes\":%.0f,\"rss_ratio\":%.3f}\n",
              bytes, nodes, sources, list.c_str(), peak, peak / static_cast<double>(bytes));
  return 0;
}
