// The serve state machine on generated graphs of 1,000, 10,000 and 100,000
// assets, each with up to three upstreams among the 200 before it:
// - connected_components of the whole graph;
// - one controller over every asset (the worst case: one component), its
//   intervals spread over 60..119 s, driven for ten minutes of fake time:
//   fire at each WakeAt, complete every evaluation it hands out as Ready at
//   once. Reported: steps, the mean and the slowest step, and the first step
//   (start: registration of every asset).
// The suspended store answers from memory, so the figures are the state
// machine's own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/serve/graph.hpp"
#include "runtime/serve/reconcile.hpp"

namespace {

using namespace vesk::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoFlags final : public storage::SuspendedStore {
 public:
  std::string debug_description() const override { return "none"; }
  storage::StorageResult<void> write(const serve::SuspendedInfo&) const override { return {}; }
  storage::StorageResult<std::optional<serve::SuspendedInfo>> read(std::string_view) const override {
    return std::nullopt;
  }
  storage::StorageResult<void> remove(std::string_view) const override { return {}; }
  storage::StorageResult<bool> exists(std::string_view) const override { return false; }
};

std::string name_of(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "asset_%07zu", i);
  return name;
}

compile::DependencyGraph generate(std::size_t n) {
  std::mt19937_64 random(n);
  compile::DependencyGraph g;
  for (std::size_t i = 0; i < n; ++i) {
    g.nodes.push_back({name_of(i), "Asset", {}});
    const std::size_t count = i == 0 ? 0 : random() % 4;
    for (std::size_t u = 0; u < count; ++u) g.edges.push_back({name_of(i - 1 - random() % std::min<std::size_t>(i, 200)), name_of(i)});
  }
  return g;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void run(std::size_t n) {
  const auto graph = generate(n);
  auto t0 = Clock::now();
  const auto components = serve::connected_components(graph);
  const double components_ms = micros(Clock::now() - t0) / 1000;

  std::vector<serve::AssetEntry> assets;
  for (std::size_t i = 0; i < n; ++i) {
    serve::AssetEntry e;
    e.name = name_of(i);
    e.interval = Duration::from_secs(60 + i % 60);
    e.auto_sync = true;
    e.has_on_drift = true;
    assets.push_back(std::move(e));
  }
  serve::FakeClock clock;
  serve::Reconciler reconciler(graph.edges, std::make_shared<NoFlags>(), clock, {}, serve::EventLog());

  std::size_t steps = 0, evaluations = 0;
  double total_us = 0, slowest_us = 0;
  std::size_t slowest_commands = 0;
  auto step = [&](serve::Event e) {
    const auto start = Clock::now();
    auto out = reconciler.step(std::move(e));
    const double us = micros(Clock::now() - start);
    ++steps;
    total_us += us;
    if (us > slowest_us) {
      slowest_us = us;
      slowest_commands = out.size();
    }
    return out;
  };
  t0 = Clock::now();
  auto commands = reconciler.step(serve::event::Start{{}, assets});
  const double start_ms = micros(Clock::now() - t0) / 1000;
  const auto end = clock.now() + 600s;
  std::deque<std::string> to_complete;
  std::optional<serve::Instant> wake;
  for (;;) {
    for (auto& c : commands) {
      if (auto* s = std::get_if<serve::command::StartEvaluate>(&c)) to_complete.push_back(s->name);
      if (auto* w = std::get_if<serve::command::WakeAt>(&c)) wake = w->at;
    }
    if (!to_complete.empty()) {
      const std::string name = std::move(to_complete.front());
      to_complete.pop_front();
      commands = step(serve::event::EvaluateDone{name, {"t0", "t1", evaluate::AssetEvalResult::from_conditions(name, {})}});
      ++evaluations;
      continue;
    }
    if (!wake || *wake > end) break;
    clock.advance(*wake - clock.now());
    commands = step(serve::event::TimerFired{});
  }
  std::printf("%7zu assets: components %7.2f ms (%zu); start %8.2f ms; %zu steps, %zu evaluations, mean %.2f us, slowest %.1f us (%zu commands)\n",
              n, components_ms, components.size(), start_ms, steps, evaluations, total_us / static_cast<double>(steps),
              slowest_us, slowest_commands);
  std::fflush(stdout);
}

}  // namespace

int main() {
  for (std::size_t n : {1'000u, 10'000u, 100'000u}) run(n);
  return 0;
}
