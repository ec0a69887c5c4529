// Compilation of generated projects of 1,000, 10,000 and 100,000 assets.
//
// Every asset has an onDrift entry (a Conditions resource of two conditions
// and a Sync, each shared by ten assets and expanded per asset), labels, a
// connection and upstreams. Each size compiles in a child process of its own
// so that its peak resident size (getrusage maxrss) is its own; the figures
// are wall time of the whole compile (load, resolve, write) and of its
// stages, and peak memory. Target: 10,000 assets in under 1 s.
//
//   compile_bench               the three sizes
//   compile_bench N             one size
//   compile_bench --generate N DIR      writes a project to DIR/resources
//   compile_bench --child RESOURCES TARGET  one compile (what perf should record)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/compile/compile.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/compile/output.hpp"
#include "support/async.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace compile = vesk::runtime::compile;

constexpr int kAssetsPerFile = 10;

// One file per ten assets: the group's Conditions and Sync, then its assets.
void generate(const stdfs::path& resources, int assets) {
  stdfs::create_directories(resources);
  {
    std::ofstream(resources / "connection.yaml")
        << "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: warehouse\n"
           "spec:\n  type: duckdb\n  path: /tmp/warehouse.duckdb\n";
  }
  std::string text;
  for (int group = 0; group * kAssetsPerFile < assets; ++group) {
    text.clear();
    text += fmt::format(
        "apiVersion: vesk.dev/v1alpha1\nkind: Conditions\nmetadata:\n  name: checks_{0}\nspec:\n"
        "  - name: fresh\n    type: Freshness\n    maxAge: 1h\n    column: updated_at\n    interval: 10m\n"
        "  - name: rows\n    type: Command\n    run: [duckdb, db.duckdb, \"SELECT count(*) FROM {{{{ asset.name }}}}\"]\n"
        "    interval: 5m\n---\n"
        "apiVersion: vesk.dev/v1alpha1\nkind: Sync\nmetadata:\n  name: sync_{0}\nspec:\n"
        "  run:\n    type: Command\n    args: [dbt, run, --select, \"{{{{ asset.modelName }}}}\", --vars, \"{{{{ sync.mode }}}}\"]\n"
        "    env: {{MODE: full}}\n  timeout: 10m\n",
        group);
    for (int i = group * kAssetsPerFile; i < std::min(assets, (group + 1) * kAssetsPerFile); ++i) {
      std::string upstreams;
      if (i > 0) upstreams = fmt::format("asset_{}", i - 1);
      if (i > 1) upstreams += fmt::format(", asset_{}", i / 2 - (i / 2 == i - 1 ? 1 : 0));
      text += fmt::format(
          "---\napiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: asset_{0}\n  labels:\n"
          "    team: t{1}\nspec:\n  connection: warehouse\n  modelName: model_{0}\n  upstreams: [{2}]\n"
          "  onDrift:\n    - conditions: checks_{3}\n      sync: sync_{3}\n      with: {{mode: incremental}}\n",
          i, i % 7, upstreams, group);
    }
    std::ofstream(resources / fmt::format("group_{:06}.yaml", group)) << text;
  }
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long max_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child: one compile, stage by stage, printing one line of figures.
int run_child(const stdfs::path& resources, const stdfs::path& target) {
  const long rss_before = max_rss_kb();
  const auto start = Clock::now();
  auto runtime = vesk::rt::Runtime::create();
  auto* pool = runtime ? &(*runtime)->blocking_pool() : nullptr;
  auto documents = compile::load_resources(resources, pool);
  if (!documents) {
    std::fprintf(stderr, "load failed: %s\n", documents.error().display().c_str());
    return 1;
  }
  const double load_s = since(start);
  const auto resolve_start = Clock::now();
  auto output = compile::resolve(std::move(*documents));
  if (!output) {
    std::fprintf(stderr, "resolve failed: %s\n", output.error().display().c_str());
    return 1;
  }
  const double resolve_s = since(resolve_start);
  const auto write_start = Clock::now();
  if (auto written = compile::write_output(*output, target, pool); !written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().display().c_str());
    return 1;
  }
  const double write_s = since(write_start);
  const double total_s = since(start);
  std::printf("%zu %zu %.3f %.3f %.3f %.3f %ld\n", output->graph.nodes.size(), output->graph.edges.size(), total_s,
              load_s, resolve_s, write_s, rss_before);
  return 0;
}

struct Figures {
  std::size_t nodes = 0, edges = 0;
  double total = 0, load = 0, resolve = 0, write = 0;
  long rss_before_kb = 0, peak_kb = 0;
};

// Runs this program as a child for one size; its own line and its peak RSS.
bool measure(const char* self, const stdfs::path& resources, const stdfs::path& target, Figures& out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string r = resources.string(), t = target.string();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(r.c_str()),
                  const_cast<char*>(t.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return false;
  }
  std::string line;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  out.peak_kb = usage.ru_maxrss;
  return std::sscanf(line.c_str(), "%zu %zu %lf %lf %lf %lf %ld", &out.nodes, &out.edges, &out.total, &out.load,
                     &out.resolve, &out.write, &out.rss_before_kb) == 7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return run_child(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--generate") {  // a project to profile: --generate N DIR
    generate(stdfs::path(argv[3]) / "resources", std::atoi(argv[2]));
    return 0;
  }

  const stdfs::path root = stdfs::temp_directory_path() / fmt::format("vesk-compile-bench-{}", ::getpid());
  std::vector<int> sizes = {1'000, 10'000, 100'000};
  if (argc == 2) sizes = {std::atoi(argv[1])};
  std::printf("%9s %9s %8s %8s %8s %8s %10s %10s %12s\n", "assets", "edges", "total_s", "load_s", "resolve_s",
              "write_s", "peak_MB", "base_MB", "us/asset");
  bool ten_thousand_ok = true;
  for (const int size : sizes) {
    const stdfs::path project = root / std::to_string(size);
    generate(project / "resources", size);
    Figures f;
    // Best of three runs (a fresh target each time: a first compile).
    Figures best;
    for (int round = 0; round < 3; ++round) {
      stdfs::remove_all(project / "target");
      if (!measure(argv[0], project / "resources", project / "target", f)) {
        std::fprintf(stderr, "compile of %d assets failed\n", size);
        stdfs::remove_all(root);
        return 1;
      }
      if (round == 0 || f.total < best.total) best = f;
    }
    std::printf("%9zu %9zu %8.3f %8.3f %8.3f %8.3f %10.1f %10.1f %12.1f\n", best.nodes, best.edges, best.total,
                best.load, best.resolve, best.write, static_cast<double>(best.peak_kb) / 1024.0,
                static_cast<double>(best.rss_before_kb) / 1024.0, best.total * 1e6 / static_cast<double>(size));
    if (size == 10'000 && best.total >= 1.0) ten_thousand_ok = false;
    stdfs::remove_all(project);
  }
  stdfs::remove_all(root);
  if (!ten_thousand_ok) std::printf("10,000 assets took 1 s or more\n");
  return ten_thousand_ok ? 0 : 1;
}
