// What flushing a replaced state file costs: 1,000 evaluation-cache files
// written through fs::write_atomic (temporary file, then rename), once
// created and once replaced, with Durability::Flush (an fsync per file) and
// with Durability::NoFlush, and through fs::write_swapping (a cache entry
// trading places with its staging file). The page cache is synced between
// the runs, so none pays for another's writes.
//   state_file_bench [directory...]    (default: a fresh directory under /tmp)
// Each directory given gets a fresh subdirectory, removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/evaluate/result.hpp"
#include "support/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vesk::runtime;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

stdfs::path fresh_dir(const stdfs::path& parent) {
  std::string tmpl = (parent / "vesk-state-file-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed in " + parent.string());
  return tmpl;
}

// One cache file's content: an evaluation of three conditions, written pretty.
std::string cache_content(int asset) {
  const auto result = evaluate::AssetEvalResult::from_conditions(
      fmt::format("asset_{}", asset),
      {{"fresh", "Freshness", evaluate::ConditionStatus::ready()},
       {"rows", "SQL", evaluate::ConditionStatus::drifted("0 rows, expected > 0")},
       {"check", "Command", evaluate::ConditionStatus::ready()}},
      fmt::format("eval-{}", asset));
  return evaluate::to_pretty_json(result);
}

// Seconds to write every file once.
double write_all(const stdfs::path& dir, const std::vector<std::string>& contents, vesk::fs::Durability durability) {
  const auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i)
    if (auto w = vesk::fs::write_atomic(dir / fmt::format("asset_{}.json", i), contents[i], durability); !w)
      die(w.error().display());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to write every file once through its staging file.
double write_all_swapping(const stdfs::path& dir, const std::vector<std::string>& contents) {
  const auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i)
    if (auto w = vesk::fs::write_swapping(dir / fmt::format("asset_{}.json", i), contents[i]); !w)
      die(w.error().display());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void print_row(const char* name, double created, double replaced) {
  std::printf("  %-8s %d files created in %7.1f ms (%6.1f us a file), replaced in %7.1f ms (%6.1f us a file)\n", name,
              kFiles, created * 1e3, created * 1e6 / kFiles, replaced * 1e3, replaced * 1e6 / kFiles);
}

void bench_dir(const stdfs::path& parent) {
  const stdfs::path dir = fresh_dir(parent);
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) contents.push_back(cache_content(i));
  std::printf("%s (%zu bytes a file):\n", dir.c_str(), contents[0].size());
  for (const auto& [durability, name] : {std::pair{vesk::fs::Durability::NoFlush, "NoFlush"},
                                         std::pair{vesk::fs::Durability::Flush, "Flush"}}) {
    const stdfs::path sub = dir / name;
    stdfs::create_directories(sub);
    ::sync();
    const double created = write_all(sub, contents, durability);
    ::sync();
    const double replaced = write_all(sub, contents, durability);
    print_row(name, created, replaced);
  }
  // A cache entry is replaced again and again: the first write creates it,
  // the second its staging file, and only later writes trade places.
  const stdfs::path sub = dir / "Swapping";
  stdfs::create_directories(sub);
  ::sync();
  const double created = write_all_swapping(sub, contents);
  write_all_swapping(sub, contents);
  ::sync();
  const double replaced = write_all_swapping(sub, contents);
  print_row("Swapping", created, replaced);
  stdfs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<stdfs::path> parents;
  for (int i = 1; i < argc; ++i) parents.emplace_back(argv[i]);
  if (parents.empty()) parents.push_back(stdfs::temp_directory_path());
  for (const auto& parent : parents) bench_dir(parent);
  return 0;
}
