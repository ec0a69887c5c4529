// A reconciler on a fake clock, with its commands written as short texts so
// that an event sequence and what it led to read as a table:
//   "log-eval a", "log-sync a", "notify <message>", "eval a", "eval a post",
//   "sync a", "wake +30s" (from now), "wake none".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/serve/reconcile.hpp"
#include "serve_fixture.hpp"

namespace vesk::runtime::serve::testing {

using namespace std::chrono_literals;

// `interval` is set only when seconds are given; `auto_sync` and `has_on_drift` default to true.
inline AssetEntry asset(std::string name, std::optional<std::uint64_t> interval_secs = std::nullopt,
                        bool auto_sync = true, bool has_on_drift = true) {
  AssetEntry entry;
  entry.name = std::move(name);
  if (interval_secs) entry.interval = Duration::from_secs(*interval_secs);
  entry.auto_sync = auto_sync;
  entry.has_on_drift = has_on_drift;
  return entry;
}

// Turns pairs of C strings into graph edges, in the given order.
inline std::vector<compile::GraphEdge> edges(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<compile::GraphEdge> out;
  for (const auto& [from, to] : list) out.push_back({from, to});
  return out;
}

// Every event goes through `run`, which keeps the reconciler's commands in `last` and returns them
// as short texts. Tests can therefore compare whole steps against string lists.
class Harness {
 public:
  // The reconciler gets `clock` and `&sink`. Those members are declared before `reconciler`, so
  // they are already built when it is constructed.
  explicit Harness(std::vector<compile::GraphEdge> graph_edges = {}, Limits limits = {})
      : store(std::make_shared<MemorySuspendedStore>()),
        reconciler(graph_edges, store, clock, limits, EventLog(&sink)) {}

  using Texts = std::vector<std::string>;

  Texts start(std::vector<AssetEntry> assets, storage::ReadinessMap readiness = {}) {
    return run(event::Start{std::move(readiness), std::move(assets)});
  }
  // Fires the timer without moving the clock.
  Texts fire() { return run(event::TimerFired{}); }
  // Advances the clock, then the timer fires.
  Texts after(std::chrono::nanoseconds by) {
    clock.advance(by);
    return fire();
  }
  Texts evaluated(const std::string& name, unsigned ready, unsigned total) {
    // An evaluation result with `ready` of `total` conditions passing, using fixed "t0"/"t1"
    // texts. For example, (0, 1) is what `evaluated_drifted` sends.
    return run(event::EvaluateDone{name, {"t0", "t1", eval_result(name, ready, total)}});
  }
  // The same, with what became of its cache writes.
  Texts evaluated(const std::string& name, unsigned ready, unsigned total, CachesWritten caches) {
    return run(event::EvaluateDone{name, {"t0", "t1", eval_result(name, ready, total), std::move(caches)}});
  }
  Texts evaluated_ready(const std::string& name) { return evaluated(name, 1, 1); }
  Texts evaluated_drifted(const std::string& name) { return evaluated(name, 0, 1); }
  Texts evaluation_failed(const std::string& name, std::string text = "boom") {
    // An evaluation that failed as a command with the given text.
    return run(event::EvaluateDone{name, {"t0", "t1", std::unexpected(evaluate::EvaluateError::command(text))}});
  }
  Texts synced(const std::string& name, bool success = true, std::string execution_id = "exec-1") {
    return run(event::SyncDone{name, sync_result(name, success, std::move(execution_id))});
  }
  // The lock stayed held by another holder: the skip's result, nothing ran.
  Texts lock_skipped(const std::string& name) {
    // The trailing `true` marks the sync as skipped on the lock. The result carries "owner-1" as
    // its execution id.
    return run(event::SyncDone{name, sync_result(name, true, "owner-1"), true});
  }
  Texts sync_error(const std::string& name, std::string text = "no such program") {
    // A sync that never started, reported as a spawn error.
    return run(event::SyncDone{name, std::unexpected(sync::SyncError::spawn(std::move(text)))});
  }
  Texts lost(event::Lost::Task task, const std::string& name, std::string text = "task panicked",
             bool host_fault = false) {
    return run(event::Lost{task, name, std::move(text), host_fault});
  }

  Texts run(Event e) {
    last = reconciler.step(std::move(e));
    return texts(last);
  }

  // The last branch handles any remaining command type by its optional `at`. The wake time is
  // shown relative to the fake clock: 30s ahead gives "wake +30s", while 1500ms ahead gives "wake
  // +1500ms", with sub-millisecond parts truncated.
  std::string text(const Command& c) const {
    return std::visit(
        [&](const auto& cmd) -> std::string {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, command::WriteEvaluateLog>) {
            return "log-eval " + cmd.name;
          } else if constexpr (std::is_same_v<T, command::WriteSyncLog>) {
            return "log-sync " + cmd.name;
          } else if constexpr (std::is_same_v<T, command::Notify>) {
            return "notify " + cmd.event.display();
          } else if constexpr (std::is_same_v<T, command::StartEvaluate>) {
            return "eval " + cmd.name + (cmd.post_sync ? " post" : "");
          } else if constexpr (std::is_same_v<T, command::StartSync>) {
            return "sync " + cmd.name;
          } else {
            if (!cmd.at) return "wake none";
            const auto ahead = *cmd.at - clock.now();
            if (ahead % 1s == 0ns) return fmt::format("wake +{}s", ahead / 1s);
            return fmt::format("wake +{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count());
          }
        },
        c);
  }
  Texts texts(const std::vector<Command>& commands) const {
    Texts out;
    for (const auto& c : commands) out.push_back(text(c));
    return out;
  }

  const ServeState& state() const { return reconciler.state(); }
  // Time from the fake clock's now to the asset's backoff end. `at` throws std::out_of_range if
  // the asset has no backoff entry.
  std::chrono::nanoseconds backoff_left(const std::string& name) const {
    return state().guardrail().backoff_until().at(name) - clock.now();
  }

  // Keep these declarations before `reconciler`; members are built in declaration order, and the
  // reconciler is handed the clock and sink.
  FakeClock clock;
  std::shared_ptr<MemorySuspendedStore> store;
  RecordingSink sink;
  Reconciler reconciler;
  // The raw commands from the most recent step, for checks the text form cannot express.
  std::vector<Command> last;
};

}  // namespace vesk::runtime::serve::testing
