// Random controllers: small DAGs, random limits and flags, and random event
// sequences (clock advances, firings, completions of what is in flight with
// any outcome, halts and resumes from outside, store faults). After every
// step the rules that must always hold are checked. A failing sequence is
// shrunk and printed with its seed.
//
// VESK_PROPERTY_SEQUENCES sets the number of sequences (10,000 by default),
// VESK_PROPERTY_SEED the first seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <map>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace vesk::runtime::serve::testing {
namespace {

// The event kinds that make_events draws. describe indexes its names by the numeric value of the
// kind, so the two orders must match.
enum class Kind { Advance, Fire, CompleteEval, CompleteSync, Halt, Resume, Fault, Heal };

// A kind and three random words. Each kind uses the words in its own way: to pick an asset, to
// pick an outcome, or to set the length of a clock advance.
struct Ev {
  Kind kind;
  std::uint32_t a, b, c;
};

std::string describe(const Ev& e) {
  static const char* names[] = {"advance", "fire", "complete-eval", "complete-sync", "halt", "resume", "fault", "heal"};
  return fmt::format("{}({},{},{})", names[static_cast<int>(e.kind)], e.a, e.b, e.c);
}

// One random setup: the assets, the dependency edges, the readiness restored at start, and the
// evaluate and sync limits.
struct Controller {
  std::vector<AssetEntry> assets;
  std::vector<compile::GraphEdge> graph;
  storage::ReadinessMap restored;
  Limits limits;
};

// Builds one to eight assets named a, b, c and so on. Each asset gets an interval from the table,
// where nullopt means no interval, and two flags that are each true four times in five.
Controller make_setup(std::mt19937_64& rng) {
  Controller s;
  const std::size_t n = 1 + rng() % 8;
  static const std::optional<std::uint64_t> intervals[] = {std::nullopt, 5, 10, 30, 60};
  for (std::size_t i = 0; i < n; ++i) {
    s.assets.push_back(asset(std::string(1, static_cast<char>('a' + i)), intervals[rng() % 5], rng() % 5 != 0,
                             rng() % 5 != 0));
    // An edge runs only from an earlier asset to a later one, so the graph can never form a cycle;
    // each such pair is linked with chance 3/10.
    for (std::size_t j = 0; j < i; ++j)
      if (rng() % 10 < 3) s.graph.push_back({s.assets[j].name, s.assets[i].name});
    // One asset in three has a readiness restored at start, Ready or not with even odds.
    if (rng() % 3 == 0) s.restored[s.assets[i].name] = rng() % 2 == 0;
  }
  // With chance 1/4 one asset gets the upstream "zz", which never appears among the assets.
  if (rng() % 4 == 0) s.graph.push_back({"zz", s.assets[rng() % n].name});  // an upstream not run here
  // A limit is either absent (no cap) or a number from 0 to 3. A limit of 0 lets nothing of that
  // kind run.
  static const Limit limits[] = {std::nullopt, 0, 1, 2, 3};
  s.limits = {limits[rng() % 5], limits[rng() % 5]};
  return s;
}

// Draws each kind with fixed weights out of 100: advance 20, fire 20, complete-eval 25,
// complete-sync 20, halt 5, resume 4, fault 3, heal 3.
std::vector<Ev> make_events(std::mt19937_64& rng, std::size_t count) {
  std::vector<Ev> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto r = rng() % 100;
    Kind k = r < 20 ? Kind::Advance
             : r < 40 ? Kind::Fire
             : r < 65 ? Kind::CompleteEval
             : r < 85 ? Kind::CompleteSync
             : r < 90 ? Kind::Halt
             : r < 94 ? Kind::Resume
             : r < 97 ? Kind::Fault
                      : Kind::Heal;
    out.push_back({k, static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                   static_cast<std::uint32_t>(rng())});
  }
  return out;
}

// Runs the sequence; the first broken rule, or nothing.
std::optional<std::string> run(const Controller& setup, const std::vector<Ev>& events) {
  Harness h(setup.graph, setup.limits);
  // These mirror the controller's view of what is in flight. A name is added when a start command
  // is seen and removed when the test completes it, and after every step both sets must equal the
  // state's own.
  std::set<std::string> evals, syncs;  // in flight, as the controller sees them
  // The instant asked for by the latest WakeAt; it has no value when the controller asked for no
  // wake-up.
  std::optional<Instant> wake;
  // Step numbers: when each asset's in-flight evaluation was handed out, and
  // when its latest sync completed.
  std::size_t step_number = 0;
  std::map<std::string, std::size_t> eval_started, sync_completed;
  const auto& names = setup.assets;

  // Checks one step's commands and the state after it. It takes the sync queue and the number of
  // store answers as they were before the step, and whether the step was a timer firing.
  auto check = [&](const std::vector<Command>& commands, const std::vector<std::string>& sync_queue_before,
                   std::size_t answers_before, bool fired) -> std::optional<std::string> {
    const auto& st = h.state();
    const Instant now = h.clock.now();
    std::set<std::string> started_syncs;
    for (const auto& c : commands) {
      if (const auto* e = std::get_if<command::StartEvaluate>(&c)) {
        // insert returns false when the name is already in the set, which means a second
        // evaluation was started while one was in flight.
        if (!evals.insert(e->name).second) return "two evaluations of " + e->name;
        if (syncs.contains(e->name)) return "an evaluation of " + e->name + " handed out while it syncs";
        eval_started[e->name] = step_number;
      } else if (const auto* s = std::get_if<command::StartSync>(&c)) {
        if (!syncs.insert(s->name).second) return "two syncs of " + s->name;
        started_syncs.insert(s->name);
        // Never built from an upstream that is not Ready, or about to change.
        if (const auto ups = st.upstream().find(s->name); ups != st.upstream().end()) {
          for (const auto& up : ups->second) {
            const auto r = st.readiness().find(up);
            // An upstream with no readiness entry counts as not Ready.
            if (r == st.readiness().end() || !r->second) return "sync of " + s->name + " while " + up + " is not Ready";
            if (evals.contains(up)) return "sync of " + s->name + " while " + up + " evaluates";
            if (syncs.contains(up)) return "sync of " + s->name + " while " + up + " syncs";
          }
        }
      } else if (const auto* w = std::get_if<command::WakeAt>(&c)) {
        wake = w->at;
        // A wake-up at or before the current instant would fire at once, so every wake-up must lie
        // strictly after now.
        if (w->at && *w->at <= now) return fired ? "a firing woke at or before now" : "a step woke at or before now";
      }
    }
    // Every step must end with a WakeAt.
    if (!std::holds_alternative<command::WakeAt>(commands.back())) return "the last command is no WakeAt";
    if (evals != st.evaluating()) return "evaluating differs from what was handed out";
    if (syncs != st.syncing()) return "syncing differs from what was handed out";
    if (setup.limits.evaluate && evals.size() > *setup.limits.evaluate) return "evaluations above the limit";
    if (setup.limits.sync && syncs.size() > *setup.limits.sync) return "syncs above the limit";
    for (const auto& [name, until] : st.guardrail().backoff_until())
      if (until - now > kMaxBackoff) return "back-off beyond 1800 s for " + name;
    for (const auto* q : {&st.eval_queue(), &st.sync_queue()}) {
      std::set<std::string> seen;
      for (const auto& name : q->items()) {
        if (!seen.insert(name).second) return "a queue holds " + name + " twice";
        if (!st.entry_flags().contains(name)) return "a queue holds the unregistered " + name;
      }
    }
    // A sync admitted in this step: the store's last answer for it in this
    // step must not have been "flagged".
    std::set<std::string> admitted = started_syncs;
    for (const auto& name : st.sync_queue().items()) admitted.insert(name);
    for (const auto& name : sync_queue_before) admitted.erase(name);
    for (const auto& name : admitted) {
      // The outer optional has no value if the store was never asked about the name in this step.
      // Only an inner value of true, meaning flagged, breaks the rule.
      std::optional<std::optional<bool>> last;
      for (std::size_t i = answers_before; i < h.store->exists_answers.size(); ++i)
        if (h.store->exists_answers[i].name == name) last = h.store->exists_answers[i].flagged;
      if (!last) return "sync of " + name + " admitted without asking the store";
      if (*last == std::optional<bool>(true)) return "sync of flagged " + name + " admitted";
    }
    // Due, idle, upstreams Ready: queued or evaluating by now.
    for (const auto& [name, due] : st.scheduler().next_due()) {
      // A syncing asset is checked once its sync has ended.
      if (due > now || !st.all_upstreams_ready(name) || st.syncing().contains(name)) continue;
      // An asset that is due and idle, and whose upstreams are all Ready, must be queued or
      // evaluating by the end of the step.
      if (!st.evaluating().contains(name) && !st.eval_queue().contains(name)) return "due " + name + " left idle";
    }
    return std::nullopt;
  };

  // Records the state before the step, runs one event through the reconciler, then applies the
  // store rule, the rule about stale evaluations, and check, in that order.
  auto step = [&](Event e, bool fired) -> std::optional<std::string> {
    ++step_number;
    const auto before = h.state().sync_queue().items();
    const auto post_sync_before = h.state().post_sync();
    const std::size_t answers = h.store->exists_answers.size();
    std::optional<std::string> completed;  // the evaluation this step completes
    if (const auto* done = std::get_if<event::EvaluateDone>(&e)) completed = done->name;
    // A sync ends either when it is done or when its task is lost, so both record the step it
    // ended in.
    if (const auto* done = std::get_if<event::SyncDone>(&e)) sync_completed[done->name] = step_number;
    if (const auto* lost = std::get_if<event::Lost>(&e); lost && lost->task == event::Lost::Task::Sync)
      sync_completed[lost->name] = step_number;
    // Step numbers start at 1, so 0 stands for an evaluation whose start was never seen.
    const std::size_t started = completed && eval_started.contains(*completed) ? eval_started.at(*completed) : 0;
    // A step said to touch no store runs on an io thread: a call to the
    // store there would block it.
    std::vector<Event> alone;
    alone.push_back(e);
    const bool quiet = !Reconciler::touches_store(alone);
    const int calls = h.store->calls;
    auto commands = h.reconciler.step(std::move(e));
    if (quiet && h.store->calls != calls) return "a step said to touch no store called it";
    // Judged as the check after a sync: it left the post-sync set. It must
    // have been handed out once that sync had ended.
    if (completed && post_sync_before.contains(*completed) && !h.state().post_sync().contains(*completed) &&
        started < sync_completed[*completed])
      return "an evaluation of " + *completed + " started before its sync ended was judged as its check";
    return check(commands, before, answers, fired);
  };

  // Every run starts with the Start event, carrying the restored readiness and the assets.
  if (auto broken = step(event::Start{setup.restored, setup.assets}, false)) return "start: " + *broken;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Ev& e = events[i];
    std::optional<std::string> broken;
    // The asset that halt, resume, fault and heal act on.
    const std::string& some = names[e.a % names.size()].name;
    switch (e.kind) {
      case Kind::Advance:
        // Advances the clock by 0 to 89 s plus 0 to 999 ms. No step runs, so nothing reacts until
        // the next event that does.
        h.clock.advance(std::chrono::seconds(e.a % 90) + std::chrono::milliseconds(e.b % 1000));
        break;
      case Kind::Fire:
        // Two firings in three first move the clock to the asked wake-up if it lies ahead. The
        // rest fire at the current instant, possibly before anything is due.
        if (wake && e.b % 3 != 0 && *wake > h.clock.now()) h.clock.advance(*wake - h.clock.now());
        broken = step(event::TimerFired{}, true);
        // One firing in four is repeated at the same instant.
        if (!broken && e.c % 4 == 0) broken = step(event::TimerFired{}, true);  // twice at one instant
        break;
      case Kind::CompleteEval: {
        if (evals.empty()) break;
        // Picks the in-flight evaluation by index into the ordered set, so the same words always
        // pick the same name.
        auto it = std::next(evals.begin(), static_cast<long>(e.a % evals.size()));
        const std::string name = *it;
        evals.erase(it);
        // Of ten outcomes, one is an evaluation error, one is a lost task, and the other eight
        // carry a result.
        if (e.b % 10 == 0) {
          broken = step(event::EvaluateDone{name, {"t0", "t1", std::unexpected(evaluate::EvaluateError::command("x"))}},
                        false);
        } else if (e.b % 10 == 1) {
          broken = step(event::Lost{event::Lost::Task::Evaluate, name, "lost"}, false);
        } else {
          broken = step(event::EvaluateDone{name, {"t0", "t1", eval_result(name, e.c % 4, 3)}}, false);
        }
        break;
      }
      case Kind::CompleteSync: {
        if (syncs.empty()) break;
        auto it = std::next(syncs.begin(), static_cast<long>(e.a % syncs.size()));
        const std::string name = *it;
        syncs.erase(it);
        // Of six outcomes, one is a spawn error, one is a lost task, one is a result with false,
        // and three are results with true. Each result gets a text unique to its event index.
        if (e.b % 6 == 0) {
          broken = step(event::SyncDone{name, std::unexpected(sync::SyncError::spawn("x"))}, false);
        } else if (e.b % 6 == 1) {
          broken = step(event::Lost{event::Lost::Task::Sync, name, "lost"}, false);
        } else {
          broken = step(event::SyncDone{name, sync_result(name, e.b % 6 != 2, "e" + std::to_string(i))}, false);
        }
        break;
      }
      case Kind::Halt:
        h.store->put(some);
        break;
      case Kind::Resume:
        h.store->drop(some);
        break;
      case Kind::Fault:
        (e.b % 3 == 0 ? h.store->fail_exists : e.b % 3 == 1 ? h.store->fail_write : h.store->fail_remove).insert(some);
        break;
      case Kind::Heal:
        h.store->fail_exists.erase(some);
        h.store->fail_write.erase(some);
        h.store->fail_remove.erase(some);
        break;
    }
    // Reports the first broken rule with the event's index and description.
    if (broken) return fmt::format("event {} ({}): {}", i, describe(e), *broken);
  }
  return std::nullopt;
}

// Drops events one at a time while the sequence still fails.
std::vector<Ev> shrink(const Controller& setup, std::vector<Ev> events) {
  // Passes repeat until a whole pass drops nothing, so at the end removing any single event makes
  // the sequence pass. Each pass walks from the end, so an erase never shifts an index still to be
  // visited.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = events.size(); i-- > 0;) {
      auto shorter = events;
      shorter.erase(shorter.begin() + static_cast<long>(i));
      if (run(setup, shorter)) {
        events = std::move(shorter);
        changed = true;
      }
    }
  }
  return events;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  // strtoull returns 0 for a text with no leading digits, so such a value runs no sequences or
  // starts from seed 0.
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(ReconcileProperty, RulesHoldAfterEveryStep) {
  const std::uint64_t sequences = env_number("VESK_PROPERTY_SEQUENCES", 10'000);
  const std::uint64_t first = env_number("VESK_PROPERTY_SEED", 1);
  // The setup and its 200 events come from the same generator, so the seed alone reproduces a
  // failing sequence.
  for (std::uint64_t seed = first; seed < first + sequences; ++seed) {
    std::mt19937_64 rng(seed);
    const Controller setup = make_setup(rng);
    const auto events = make_events(rng, 200);
    if (auto broken = run(setup, events)) {
      const auto small = shrink(setup, events);
      std::ostringstream text;
      // shrink keeps only sequences that still fail, and it starts from one that fails, so run on
      // the shrunk sequence has a message to print.
      text << "seed " << seed << ": " << *run(setup, small) << "\nassets:";
      // Each asset is printed with its interval after a slash, and "noauto" or "nodrift" when the
      // matching flag is false.
      for (const auto& a : setup.assets)
        text << " " << a.name << (a.interval ? "/" + a.interval->text() : "") << (a.auto_sync ? "" : " noauto")
             << (a.has_on_drift ? "" : " nodrift");
      text << "\nedges:";
      for (const auto& e : setup.graph) text << " " << e.from << "->" << e.to;
      text << "\nshrunk events:";
      for (const auto& e : small) text << " " << describe(e);
      FAIL() << text.str();
    }
  }
}

}  // namespace
}  // namespace vesk::runtime::serve::testing
