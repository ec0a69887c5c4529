// What listing inspection records costs as an asset's directory grows: the
// list_inspections body (limit 5, no back-fill, compact JSON out) over 10^2,
// 10^3 and 10^4 record files, beside a bare readdir + sort of the same
// directory. Only `limit` files are read, so the listing should grow with the
// directory no faster than the bare listing does. Then the cost of one
// InspectionStore::write into the directory of 10^4 files (it reads the
// directory to remove the execution's older files, and flushes the new one).
//   inspect_bench [directory]    (default: a fresh directory under /tmp)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/inspect/list.hpp"
#include "runtime/inspect/store.hpp"
#include "support/time.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vesk::runtime::inspect;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

stdfs::path fresh_dir(const stdfs::path& parent) {
  std::string tmpl = (parent / "vesk-inspect-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed in " + parent.string());
  return tmpl;
}

SyncInspection sample(int i) {
  const int day = i / 86400, sec = i % 86400;
  SyncInspection r{.schema_version = 2,
                   .execution_id = fmt::format("{:08x}-0000-4000-8000-000000000000", i),
                   .asset_name = "orders",
                   .finished_at = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:{:02}.123+00:00", 1 + day / 28,
                                              1 + day % 28, sec / 3600, (sec / 60) % 60, sec % 60),
                   .comparisons = {ComparisonItem{"table row count", "orders", nlohmann::json(i),
                                                  nlohmann::json(i + (i % 2))}},
                   .jobs = {SyncJob{"job-" + std::to_string(i), "INSERT", {}}}};
  return r;
}

// Files written directly (no flush), named as the store names them.
void fill(const InspectionStore& store, int count) {
  const auto dir = store.asset_dir("orders");
  stdfs::create_directories(*dir);
  for (int i = 0; i < count; ++i) {
    const SyncInspection r = sample(i);
    const auto instant = vesk::parse_rfc3339(r.finished_at);
    const std::string name = fmt::format("{}_{}.{}.json", vesk::format_compact_millis(*instant),
                                         inspection_status(r), r.execution_id);
    std::ofstream(*dir / name) << inspection_to_json(r, vesk::JsonLayout::Pretty);
  }
}

std::vector<std::string> bare_listing(const stdfs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) die("opendir failed");
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

template <class F>
double median_us(int reps, F&& f) {
  std::vector<double> times;
  times.reserve(reps);
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path root = fresh_dir(argc > 1 ? argv[1] : stdfs::temp_directory_path());
  struct Row {
    int files;
    double list_us, bare_us;
  };
  std::vector<Row> rows;
  std::size_t sink = 0;
  for (const int files : {100, 1000, 10000}) {
    const stdfs::path vesk_dir = root / std::to_string(files);
    const InspectionStore store(vesk_dir / "inspections");
    fill(store, files);
    const int reps = files >= 10000 ? 50 : 300;
    const double list_us = median_us(reps, [&] {
      auto listed = entry::list_inspections("orders", 5, std::nullopt, false, vesk_dir.string(), nullptr);
      if (!listed) die(listed.error().display());
      sink += listed->size();
    });
    const double bare_us = median_us(reps, [&] { sink += bare_listing(*store.asset_dir("orders")).size(); });
    rows.push_back({files, list_us, bare_us});
  }
  std::printf("%8s  %14s  %14s  %8s\n", "files", "list (us)", "readdir+sort", "ratio");
  for (const Row& r : rows)
    std::printf("%8d  %14.1f  %14.1f  %8.2f\n", r.files, r.list_us, r.bare_us, r.list_us / r.bare_us);
  std::printf("t(10^4)/t(10^2): list %.1f, readdir+sort %.1f\n", rows[2].list_us / rows[0].list_us,
              rows[2].bare_us / rows[0].bare_us);

  // One write (a rewrite of an existing execution, and a new one) among 10^4 files.
  const InspectionStore big(root / "10000" / "inspections");
  SyncInspection again = sample(5000);
  int flip = 0;
  const double rewrite_us = median_us(50, [&] {
    again.comparisons[0].after = nlohmann::json(5000 + (flip++ % 2));
    if (!big.write(again)) die("write failed");
  });
  int next = 20000;
  const double new_us = median_us(50, [&] {
    if (!big.write(sample(next++))) die("write failed");
  });
  std::printf("write into 10^4 files: rewrite %.1f us, new record %.1f us (median of 50, flushed)\n", rewrite_us,
              new_us);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return sink == 0 ? 1 : 0;
}
