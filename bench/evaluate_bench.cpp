// The evaluation of a whole target directory: generated compiled assets with
// one Command condition each, evaluated through evaluate_all (runtime,
// loading, child processes, cache files, the sorted array).
//   - 200 assets running `true`: the per-asset overhead;
//   - 64 assets sleeping 0.5 s: all at once, so about 0.5 s in total;
//   - 128 assets sleeping 0.5 s: twice the concurrency bound, about 1 s;
//   - 1,000 assets running `true`, against spawning `true` 1,000 times by hand
//     with the same concurrency bound;
//   - 100 DuckDB SQL assets, each on its own database file, against running
//     the same `duckdb` command by hand as often;
//   - execute_sync_proposal of a no-op sync (`true`), per call.
// Also the value mappings of SQL and Freshness conditions, per call.
// Budget: the 64 sleeping assets within 1.5 s. Exits with 1 when over.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/evaluate/entry.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/evaluate/freshness.hpp"
#include "runtime/sync/proposal.hpp"
#include "support/process.hpp"

extern char** environ;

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

// `n` assets with one SQL condition each, each on its own DuckDB file.
fs::path make_sql_target(const fs::path& root, std::size_t n) {
  fs::remove_all(root);
  write(root / "graph.json", R"({"nodes":[],"edges":[]})");
  char name[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "asset_%05zu", i);
    write(root / "assets" / (std::string(name) + ".yaml"),
          std::string("apiVersion: \"vesk.dev/v1alpha1\"\nkind: \"Asset\"\nmetadata:\n  name: \"") + name +
              "\"\nspec:\n  onDrift:\n    - conditions:\n        - {type: \"SQL\", name: \"q\", query: \"SELECT TRUE\"}\n"
              "      conditionsRef: \"c\"\n      sync: {run: {type: Command, args: [\"true\"]}}\n"
              "      syncRefName: \"s\"\nconnection: {type: duckdb, name: wh, path: \"" +
              (root / (std::string(name) + ".duckdb")).string() + "\"}\n");
  }
  return root;
}

// Spawns the command `make_argv(i)` for i < n by hand, at most `width` at
// once, output to /dev/null, and waits for all.
template <class MakeArgv>
double spawn_by_hand(std::size_t n, std::size_t width, MakeArgv make_argv) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  std::size_t running = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (running == width) {
      int status = 0;
      ::wait(&status);
      --running;
    }
    std::vector<std::string> argv_text = make_argv(i);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(3);
    ++running;
  }
  while (running > 0) {
    int status = 0;
    ::wait(&status);
    --running;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(Clock::now() - start).count();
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

// `--scale N`: one evaluate_all over N `true` assets in this process alone;
// prints the seconds it took and the process's peak resident size in KiB.
int scale(std::size_t n) {
  std::string pattern = (fs::temp_directory_path() / "vesk-evaluate-scale-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path target = make_target(root / "t", n, "[\"true\"]");
  const double secs = run_all(target, root / "c");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %ld\n", secs, usage.ru_maxrss);
  fs::remove_all(root);
  return 0;
}

struct Scaled {
  double secs = 0;
  long rss_kib = 0;
};

// Runs `--scale n` in a child process of its own, so each figure starts clean.
Scaled scaled_run(std::size_t n) {
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --scale " + std::to_string(n);
  FILE* out = ::popen(command.c_str(), "r");
  Scaled got;
  if (out == nullptr || std::fscanf(out, "%lf %ld", &got.secs, &got.rss_kib) != 2) std::exit(4);
  ::pclose(out);
  return got;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scale") return scale(std::stoul(argv[2]));
  std::string pattern = (fs::temp_directory_path() / "vesk-evaluate-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());

  const double quick = run_all(make_target(root / "t1", 200, "[\"true\"]"), root / "c1");
  std::printf("200 assets, `true`:            %8.3f s (%.2f ms per asset)\n", quick, quick * 1000 / 200);
  const double bound = run_all(make_target(root / "t2", 64, "[\"sleep\", \"0.5\"]"), root / "c2");
  std::printf("64 assets, sleep 0.5 s:        %8.3f s\n", bound);
  const double twice = run_all(make_target(root / "t3", 128, "[\"sleep\", \"0.5\"]"), root / "c3");
  std::printf("128 assets, sleep 0.5 s:       %8.3f s (room %zu)\n", twice,
              vesk::process::child_room());

  const double many = run_all(make_target(root / "t4", 1000, "[\"true\"]"), root / "c4");
  const double many_bare = spawn_by_hand(1000, vesk::process::child_room(),
                                         [](std::size_t) { return std::vector<std::string>{"true"}; });
  std::printf("1,000 assets, `true`:          %8.3f s (%.2f ms per asset; spawning by hand %.3f s, %.2f ms): %.2fx\n",
              many, many * 1000 / 1000, many_bare, many_bare * 1000 / 1000, many / many_bare);

  // Growth from 1,000 to 10,000 assets, each run in a fresh process.
  const Scaled small = scaled_run(1000);
  const Scaled large = scaled_run(10000);
  std::printf("1,000 -> 10,000 assets:        %.3f s -> %.3f s (%.2fx), peak RSS %ld -> %ld KiB (%.2fx)\n", small.secs,
              large.secs, large.secs / small.secs, small.rss_kib, large.rss_kib,
              static_cast<double>(large.rss_kib) / static_cast<double>(small.rss_kib));

  const fs::path sql_target = make_sql_target(root / "t5", 100);
  const double sql = run_all(sql_target, root / "c5");
  const double sql_bare =
      spawn_by_hand(100, vesk::process::child_room(), [&](std::size_t i) {
        return std::vector<std::string>{"duckdb", "-json", (root / "t5" / ("bare" + std::to_string(i) + ".duckdb")).string(),
                                        "SELECT TRUE"};
      });
  std::printf("100 DuckDB SQL assets:         %8.3f s (%.2f ms per asset; the same duckdb runs by hand %.3f s)\n",
              sql, sql * 1000 / 100, sql_bare);

  {
    // A no-op sync through execute_sync_proposal, its lock in a state directory of its own.
    const fs::path project = root / "sync";
    fs::create_directories(project);
    write(project / "vesk.yaml", "veskDir: " + (project / "state").string() + "\n");
    const auto previous = fs::current_path();
    fs::current_path(project);
    const std::string yaml =
        "apiVersion: \"vesk.dev/v1alpha1\"\nkind: \"Asset\"\nmetadata:\n  name: \"noop\"\nspec:\n  onDrift:\n"
        "    - conditions: []\n      conditionsRef: \"c\"\n      sync: {run: {type: Command, args: [\"true\"]}}\n"
        "      syncRefName: \"s\"\n";
    const std::string proposal = nlohmann::json{{"_yaml", yaml}, {"asset", "noop"}, {"syncType", "sync"}}.dump();
    constexpr int kSyncs = 50;
    const auto sync_start = Clock::now();
    for (int i = 0; i < kSyncs; ++i) {
      auto r = vesk::runtime::sync::entry::execute_sync_proposal(**vesk::rt::shared_runtime(), proposal, "sync",
                                                                  std::nullopt, project / "cache", false);
      if (!r) {
        std::fprintf(stderr, "sync failed: %s\n", r.error().display().c_str());
        std::exit(2);
      }
    }
    const double per_sync = std::chrono::duration<double>(Clock::now() - sync_start).count() / kSyncs;
    const double one_true = spawn_by_hand(kSyncs, 1, [](std::size_t) { return std::vector<std::string>{"true"}; }) / kSyncs;
    std::printf("execute_sync_proposal, no-op:  %8.2f ms per call (one `true` spawned by hand: %.2f ms)\n",
                per_sync * 1000, one_true * 1000);
    fs::current_path(previous);
  }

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
