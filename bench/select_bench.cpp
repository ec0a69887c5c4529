// Selection and graph.json on generated graphs of 1,000, 10,000 and 100,000
// assets. Each asset has up to three upstreams among the 200 assets before
// it, the labels tier and team, and one in a hundred carries the label x.
// Times (best of several runs): `+label:x+` through select_assets (indexing
// the graph included), writing graph.json, reading it back. The budget:
// `+label:x+` on 100,000 assets within 50 ms. Exits with 1 when over budget.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/compile/graph.hpp"
#include "runtime/select.hpp"

namespace {

using vesk::runtime::compile::DependencyGraph;
using vesk::runtime::compile::GraphBuilder;
using vesk::runtime::compile::Labels;

DependencyGraph generate(std::size_t n) {
  std::mt19937_64 random(n);
  GraphBuilder builder;
  const char* tiers[] = {"gold", "silver", "bronze"};
  char name[32];
  for (std::size_t i = 0; i < n; ++i) {
    Labels labels{{"tier", tiers[random() % 3]}, {"team", "team" + std::to_string(random() % 50)}};
    if (random() % 100 == 0) labels.emplace("x", "");
    std::vector<std::string> upstreams;
    const std::size_t count = i == 0 ? 0 : random() % 4;
    for (std::size_t u = 0; u < count; ++u) {
      const std::size_t back = 1 + random() % std::min<std::size_t>(i, 200);
      std::snprintf(name, sizeof name, "asset_%07zu", i - back);
      upstreams.emplace_back(name);
    }
    std::snprintf(name, sizeof name, "asset_%07zu", i);
    builder.add_asset(name, labels, upstreams);
  }
  return std::move(builder).finish();
}

// Best of `runs` timings of `work`, in milliseconds.
double best_ms(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr double kBudgetMs = 50.0;
  bool over = false;
  std::printf("%9s %7s %9s %13s %13s %13s %13s\n", "assets", "edges", "selected", "+label:x+ ms", "write ms",
              "read ms", "json bytes");
  for (const std::size_t n : {std::size_t{1'000}, std::size_t{10'000}, std::size_t{100'000}}) {
    const DependencyGraph graph = generate(n);
    const std::vector<std::string> selectors{"+label:x+"};
    std::size_t selected = 0;
    const double select_ms = best_ms(7, [&] {
      auto result = vesk::runtime::select::select_assets(graph, selectors, {});
      if (!result) {
        std::fprintf(stderr, "selection failed: %s\n", result.error().display().c_str());
        std::exit(2);
      }
      selected = result->size();
    });
    std::string text;
    const double write_ms = best_ms(5, [&] { text = vesk::runtime::compile::graph_json_text(graph); });
    const double read_ms = best_ms(5, [&] {
      auto read = vesk::runtime::compile::read_graph_json(text);
      if (!read || read->nodes.size() != n) {
        std::fprintf(stderr, "reading graph.json failed\n");
        std::exit(2);
      }
    });
    std::printf("%9zu %7zu %9zu %13.2f %13.2f %13.2f %13zu\n", n, graph.edges.size(), selected, select_ms, write_ms,
                read_ms, text.size());
    if (n == 100'000 && select_ms > kBudgetMs) over = true;
  }
  if (over) {
    std::printf("over budget: +label:x+ on 100,000 assets took more than %.0f ms\n", kBudgetMs);
    return 1;
  }
  return 0;
}
