// parse_kinds over a generated stream of Asset, Conditions and Sync documents.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "runtime/kind/kind.hpp"

namespace {

// Each triple appends an Asset, its Conditions and its Sync document, each ended by "---\n";
// argument {1} spreads teams over t0..t6 and {2} names the previous asset as upstream.
std::string generate(int triples) {
  std::string out;
  out.reserve(static_cast<std::size_t>(triples) * 900);
  for (int i = 0; i < triples; ++i) {
    out += fmt::format(
        "apiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: asset_{0}\n  labels:\n    team: t{1}\n"
        "spec:\n  connection: warehouse\n  upstreams: [asset_{2}]\n  onDrift:\n    - conditions: checks_{0}\n"
        "      sync: sync_{0}\n---\n"
        "apiVersion: vesk.dev/v1alpha1\nkind: Conditions\nmetadata:\n  name: checks_{0}\nspec:\n"
        "  - name: fresh\n    type: Freshness\n    maxAge: 1h\n    column: updated_at\n    interval: 10m\n"
        "  - name: rows\n    type: SQL\n    query: SELECT count(*) > 0 FROM t_{0}\n    interval: 5m\n---\n"
        "apiVersion: vesk.dev/v1alpha1\nkind: Sync\nmetadata:\n  name: sync_{0}\nspec:\n"
        "  run:\n    type: Command\n    args: [duckdb, db.duckdb, \"INSERT INTO t_{0} SELECT 1\"]\n"
        "    env: {{MODE: full}}\n  timeout: 10m\n---\n",
        i, i % 7, i > 0 ? i - 1 : 0);
  }
  // Drops the final "---\n" (four bytes), so at least one triple is needed.
  out.resize(out.size() - 4);  // no empty document after the last separator
  return out;
}

}  // namespace

int main() {
  // 3334 triples make 10,002 documents.
  constexpr int kTriples = 3334;  // ~10,000 documents
  const std::string text = generate(kTriples);
  double best = 1e9;
  std::size_t documents = 0;
  // Parses the same text five times and keeps the fastest, so a single slow run does not set the
  // figure.
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto kinds = vesk::runtime::kind::parse_kinds(text);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!kinds) {
      std::fprintf(stderr, "parse failed: %s\n", kinds.error().display().c_str());
      return 1;
    }
    // Every round parses the same text, so the last count stands for all.
    documents = kinds->size();
    best = std::min(best, secs);
  }
  std::printf("parse_kinds: %zu documents (%.1f MB) in %.3f s best of 5 (%.0f documents/s)\n", documents,
              static_cast<double>(text.size()) / 1e6, best, static_cast<double>(documents) / best);
  // The exit status acts as a budget: 1 when even the best parse took a second or more.
  return best < 1.0 ? 0 : 1;
}
