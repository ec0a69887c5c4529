#include "runtime/serve/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/serve/graph.hpp"

namespace vesk::runtime::serve {

namespace {

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

template <class T>
const T& none() {
  static const T empty;
  return empty;
}

const GuardrailState& no_guardrail() {
  // Without entries it never reads its clock.
  static const SystemClock clock;
  static const GuardrailState empty(clock);
  return empty;
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& ServeState::downstream() const {
  return edges_ ? edges_->downstream : none<std::map<std::string, std::vector<std::string>>>();
}
const std::map<std::string, std::vector<std::string>>& ServeState::upstream() const {
  return edges_ ? edges_->upstream : none<std::map<std::string, std::vector<std::string>>>();
}
std::map<std::string, std::pair<bool, bool>> ServeState::entry_flags() const {
  std::map<std::string, std::pair<bool, bool>> out;
  for (const auto& [name, asset] : assets_)
    if (asset.registered) out.emplace_hint(out.end(), name, std::pair{asset.auto_sync, asset.has_on_drift});
  return out;
}

std::map<std::string, std::uint32_t> ServeState::ready_counts() const {
  std::map<std::string, std::uint32_t> out;
  for (const auto& [name, asset] : assets_)
    if (asset.ready_count) out.emplace_hint(out.end(), name, *asset.ready_count);
  return out;
}

const WorkQueue& ServeState::sync_queue() const { return book_ ? book_->sync_queue : none<WorkQueue>(); }
const std::set<std::string>& ServeState::syncing() const { return book_ ? book_->syncing : none<std::set<std::string>>(); }
const GuardrailState& ServeState::guardrail() const { return book_ ? book_->guardrail : no_guardrail(); }
const std::set<std::string>& ServeState::post_sync() const {
  return book_ ? book_->post_sync : none<std::set<std::string>>();
}
const std::set<std::string>& ServeState::waiting_for_upstreams() const {
  return book_ ? book_->parked : none<std::set<std::string>>();
}
const std::set<std::string>& ServeState::stale() const { return book_ ? book_->stale : none<std::set<std::string>>(); }
const std::map<std::string, std::set<std::string>>& ServeState::held_for_downstream() const {
  return book_ ? book_->held : none<std::map<std::string, std::set<std::string>>>();
}

ServeState::SyncBook& ServeState::book() {
  if (!book_) book_ = std::make_unique<SyncBook>(*clock_);
  return *book_;
}

ServeState::ServeState(const std::vector<compile::GraphEdge>& edges,
                       std::shared_ptr<const storage::SuspendedStore> suspended_store, const Clock& clock, EventLog log,
                       std::chrono::nanoseconds lock_retry)
    : clock_(&clock),
      log_(log),
      lock_retry_(std::max<std::chrono::nanoseconds>(lock_retry, kLeastLockRetry)),
      scheduler_(clock),
      suspended_store_(std::move(suspended_store)) {
  if (!edges.empty()) edges_ = std::make_unique<const EdgeMaps>(build_edge_maps(edges));
}

void ServeState::register_assets(const std::vector<AssetEntry>& entries) {
  for (const auto& entry : entries) {
    const auto restored = readiness_.find(entry.name);
    const bool restored_ready = restored != readiness_.end() && restored->second;
    if (!restored_ready && all_upstreams_ready(entry.name)) eval_queue_.enqueue(entry.name);
    if (entry.interval) scheduler_.register_asset(entry.name, *entry.interval);
    AssetBook& asset = assets_[entry.name];
    asset.registered = true;
    asset.auto_sync = entry.auto_sync;
    asset.has_on_drift = entry.has_on_drift;
  }
}

void ServeState::restore_readiness(const storage::ReadinessMap& readiness) {
  for (const auto& [name, ready] : readiness) readiness_.insert_or_assign(name, ready);
  recheck_waiting();
}

bool ServeState::all_upstreams_ready(const std::string& name) const {
  const auto& upstream = this->upstream();
  const auto ups = upstream.find(name);
  if (ups == upstream.end()) return true;
  return std::ranges::all_of(ups->second, [&](const std::string& up) {
    const auto r = readiness_.find(up);
    return r != readiness_.end() && r->second;
  });
}

void ServeState::enqueue_due() {
  const Instant now = clock_->now();
  while (auto earliest = scheduler_.earliest()) {
    const auto& [due, name] = *earliest;
    if (due > now) break;
    scheduler_.unindex(name);
    // Evaluating: its evaluation's completion reschedules it. Syncing: the
    // check after the sync is queued when it ends, and reschedules it.
    if (evaluating_.contains(name) || syncing().contains(name)) continue;
    if (all_upstreams_ready(name)) {
      eval_queue_.enqueue(name);
      continue;
    }
    SyncBook& book = this->book();
    book.parked.insert(name);
    const auto logged = book.skip_logged.find(name);
    if (logged == book.skip_logged.end() || logged->second != due) {
      book.skip_logged.insert_or_assign(name, due);
      emit(vesk::log::Level::Debug, "evaluate skipped: upstream not ready", {{"asset", name}});
    }
  }
}

std::optional<Instant> ServeState::next_wakeup() const {
  std::optional<Instant> at;
  if (auto earliest = scheduler_.earliest()) at = earliest->first;
  if (book_) {
    // Only waits still to come: one that has passed holds no sync back.
    const Instant now = clock_->now();
    for (const auto& [name, retry_at] : book_->lock_retry_at)
      if (retry_at > now && (!at || retry_at < *at) && book_->sync_queue.contains(name)) at = retry_at;
  }
  return at;
}

void ServeState::recheck_waiting() {
  if (!book_) return;
  for (const auto& name : book_->parked) scheduler_.reindex(name);
  book_->parked.clear();
}

void ServeState::rescheduled(const std::string& name) {
  (void)erase_from_book(&SyncBook::parked, name);
  scheduler_.reschedule(name);
}

std::optional<std::string> ServeState::next_spawnable(Limit limit) {
  if (limit && evaluating_.size() >= *limit) return std::nullopt;
  std::vector<std::string> passed_over;
  std::optional<std::string> found;
  while (auto name = eval_queue_.dequeue()) {
    if (in_book(&SyncBook::syncing, *name)) {
      // Its check starts once the sync has ended.
      passed_over.push_back(std::move(*name));
      continue;
    }
    if (evaluating_.contains(*name)) {
      // A stale evaluation runs: the check after the sync waits for it.
      if (in_book(&SyncBook::stale, *name) && in_book(&SyncBook::post_sync, *name))
        passed_over.push_back(std::move(*name));
      continue;  // otherwise dropped: its running evaluation stands for it
    }
    if (book_ && book_->held.contains(*name) && !book_->post_sync.contains(*name)) {
      passed_over.push_back(std::move(*name));
      continue;
    }
    evaluating_.insert(*name);
    found = std::move(name);
    break;
  }
  eval_queue_.restore_front(passed_over);
  return found;
}

bool ServeState::settling(const std::string& name) const {
  return evaluating_.contains(name) || in_book(&SyncBook::syncing, name) || in_book(&SyncBook::post_sync, name);
}

void ServeState::release_holds(const std::string& downstream) {
  const auto ups = upstream().find(downstream);
  if (ups == upstream().end() || !book_) return;
  auto& holds = book_->held;
  for (const auto& up : ups->second) {
    const auto held = holds.find(up);
    if (held == holds.end()) continue;
    held->second.erase(downstream);
    if (held->second.empty()) holds.erase(held);
  }
}

std::optional<std::string> ServeState::next_syncable(Limit limit) {
  // Nothing was ever queued for a sync.
  if (!book_) return std::nullopt;
  SyncBook& book = *book_;
  if (limit && book.syncing.size() >= *limit) return std::nullopt;
  std::vector<std::string> set_aside;
  std::optional<std::string> found;
  while (auto name = book.sync_queue.dequeue()) {
    if (book.syncing.contains(*name)) {
      set_aside.push_back(std::move(*name));
      continue;
    }
    if (!all_upstreams_ready(*name)) {
      // Requested again when its upstreams are all Ready.
      release_holds(*name);
      emit(vesk::log::Level::Debug, "sync dropped: upstream not ready", {{"asset", *name}});
      continue;
    }
    bool wait = false;
    if (const auto ups = upstream().find(*name); ups != upstream().end()) {
      for (const auto& up : ups->second) {
        if (!settling(up)) continue;
        book.held[up].insert(*name);
        wait = true;
      }
    }
    if (wait) {
      set_aside.push_back(std::move(*name));
      continue;
    }
    if (const auto retry = book.lock_retry_at.find(*name); retry != book.lock_retry_at.end()) {
      if (clock_->now() < retry->second) {
        set_aside.push_back(std::move(*name));
        continue;
      }
      book.lock_retry_at.erase(retry);
    }
    release_holds(*name);
    book.syncing.insert(*name);
    // An evaluation that runs on while the asset syncs tells nothing of the
    // asset after the sync.
    if (evaluating_.contains(*name)) book.stale.insert(*name);
    found = std::move(name);
    break;
  }
  for (const auto& name : set_aside) book.sync_queue.enqueue(name);
  return found;
}

bool ServeState::request_sync(const std::string& name) {
  const auto asset = assets_.find(name);
  if (asset == assets_.end() || !asset->second.registered) return false;
  const auto flagged = suspended_store_->exists(name);
  const bool suspended = flagged && *flagged;
  if (!asset->second.auto_sync || !asset->second.has_on_drift) return false;
  if (syncing().contains(name)) return false;
  if (suspended || guardrail().is_backoff_active(name)) return false;
  // Never built from an upstream that is not Ready.
  if (!all_upstreams_ready(name)) return false;
  return book().sync_queue.enqueue(name);
}

void ServeState::suspend_asset(const std::string& name, const std::string& reason,
                               std::optional<std::string> execution_id) {
  SuspendedInfo info{name, reason, format_rfc3339(clock_->utc_now()), std::move(execution_id)};
  const auto written = suspended_store_->write(info);
  if (!written) {
    emit(vesk::log::Level::Warn, "failed to write suspended flag", {{"asset", name}, {"error", written.error().display()}});
  }
}

void ServeState::try_auto_unsuspend(const std::string& name) {
  const auto flagged = suspended_store_->exists(name);
  if (!flagged || !*flagged) return;
  const auto removed = suspended_store_->remove(name);
  if (removed) {
    emit(vesk::log::Level::Info, "asset is Ready, auto-unsuspending", {{"asset", name}});
    book().guardrail.record_sync_success(name);
    book().guardrail.clear_ineffective(name);
  } else {
    emit(vesk::log::Level::Warn, "failed to remove suspended flag", {{"asset", name}, {"error", removed.error().display()}});
  }
}

std::optional<SuspendedEvent> ServeState::on_evaluate_complete(EvaluateCompletion completion) {
  if (std::holds_alternative<std::monostate>(completion)) return std::nullopt;
  if (auto* lost = std::get_if<TaskLost>(&completion)) {
    // Known by name: the asset is free again and due one interval from now;
    // nothing it had found before changes (also when a fault of this host
    // ended it: no sync is asked for either way).
    emit(vesk::log::Level::Error, "evaluation failed", {{"asset", lost->name}, {"error", lost->text}});
    evaluating_.erase(lost->name);
    (void)erase_from_book(&SyncBook::stale, lost->name);
    rescheduled(lost->name);
    return std::nullopt;
  }
  auto& done = std::get<EvaluateFinished>(completion);
  const std::string& name = done.name;
  std::uint32_t n = 0;
  bool r = false;
  if (done.outcome) {
    emit(vesk::log::Level::Info, "evaluated", {{"asset", name}, {"ready", std::string(bool_text(done.outcome->ready))}});
    r = done.outcome->ready;
    n = static_cast<std::uint32_t>(std::ranges::count_if(
        done.outcome->conditions, [](const evaluate::ConditionResult& c) { return c.status.is_ready(); }));
  } else {
    emit(vesk::log::Level::Error, "evaluation failed", {{"asset", name}, {"error", done.outcome.error().display()}});
  }
  evaluating_.erase(name);
  rescheduled(name);
  // Started before the asset's sync, or run while it ran: logged, and
  // nothing else. The check after the sync is still to come.
  if (erase_from_book(&SyncBook::stale, name)) return std::nullopt;

  std::optional<SuspendedEvent> suspended;
  const bool was_post_sync = erase_from_book(&SyncBook::post_sync, name);
  std::optional<std::uint32_t>& ready_count = assets_[name].ready_count;
  if (was_post_sync && ready_count && n < *ready_count) {
    std::string reason = fmt::format("degradation after sync: ready conditions {} → {}", *ready_count, n);
    suspend_asset(name, reason, std::nullopt);
    suspended = SuspendedEvent{name, std::move(reason)};
  }
  ready_count = n;

  // A sync that reported success and left the asset not Ready, or degraded, did not restore it: it backs off as a
  // failed one would, or such a sync would run again at once, for ever; but
  // it is no failure, and never counts towards a suspension. (A failed sync
  // has counted itself already.)
  if (was_post_sync) {
    if (r && !suspended) {
      book().guardrail.clear_ineffective(name);
    } else if (in_book(&SyncBook::last_sync_succeeded, name)) {
      (void)book().guardrail.record_ineffective_sync(name);
    }
  }
  if (r) {
    if (book_) book_->lock_retry_at.erase(name);
    try_auto_unsuspend(name);
  } else {
    (void)request_sync(name);
  }

  const auto previous = readiness_.find(name);
  const bool became_ready = r && (previous == readiness_.end() || !previous->second);
  readiness_.insert_or_assign(name, r);
  if (became_ready) {
    if (const auto downs = downstream().find(name); downs != downstream().end()) {
      // Only this asset's downstreams can have waited for it.
      for (const auto& d : downs->second)
        if (erase_from_book(&SyncBook::parked, d)) scheduler_.reindex(d);
      std::vector<std::string> collected;
      for (const auto& d : downs->second)
        if (request_sync(d) || in_book(&SyncBook::syncing, d)) collected.push_back(d);
      for (const auto& d : collected) emit(vesk::log::Level::Debug, "propagating to downstream", {{"downstream", d}});
    }
  }
  return suspended;
}

std::optional<SuspendedEvent> ServeState::sync_failed(const std::string& name,
                                                      std::optional<std::string> execution_id) {
  const std::uint32_t count = book().guardrail.record_sync_failure(name);
  if (count < kSuspendAfterFailures) return std::nullopt;
  std::string reason = fmt::format("{} consecutive sync failures", kSuspendAfterFailures);
  suspend_asset(name, reason, std::move(execution_id));
  return SuspendedEvent{name, std::move(reason)};
}

std::optional<SuspendedEvent> ServeState::on_sync_complete(SyncCompletion completion) {
  if (std::holds_alternative<std::monostate>(completion)) return std::nullopt;
  std::string name;
  std::optional<SuspendedEvent> suspended;
  if (auto* lost = std::get_if<TaskLost>(&completion)) {
    // A sync that ended without a result counts as one that failed, unless
    // a fault of this host ended it: then no failure counts towards a
    // suspension and no check after a sync judges what it left; the asset
    // is evaluated again as it is.
    name = lost->name;
    emit(vesk::log::Level::Error, "sync failed", {{"asset", name}, {"error", lost->text}});
    book().syncing.erase(name);
    book().last_sync_succeeded.erase(name);
    if (lost->host_fault) {
      if (evaluating_.contains(name)) book().stale.insert(name);
      eval_queue_.enqueue(name);
      return std::nullopt;
    }
    suspended = sync_failed(name, std::nullopt);
  } else {
    auto& done = std::get<SyncFinished>(completion);
    name = done.name;
    if (done.outcome) {
      emit(vesk::log::Level::Info, "sync completed",
           {{"asset", name}, {"success", std::string(bool_text(done.outcome->success))}});
    } else {
      emit(vesk::log::Level::Error, "sync failed", {{"asset", name}, {"error", done.outcome.error().display()}});
    }
    book().syncing.erase(name);
    if (done.lock_skipped) {
      // Nothing of this host ran: no failure, no ineffective sync, and no
      // check after a sync. The asset is evaluated again; should it still be
      // drifted, its sync is queued and starts once the retry interval has
      // passed, so a held lock is tried again without spinning.
      book().guardrail.record_sync_success(name);
      book().guardrail.clear_ineffective(name);
      book().last_sync_succeeded.erase(name);
      // An evaluation that ran meanwhile saw the asset as it is: it stands.
      book().stale.erase(name);
      book().lock_retry_at.insert_or_assign(name, clock_->now() + lock_retry_);
      eval_queue_.enqueue(name);
      return std::nullopt;
    }
    if (done.outcome && done.outcome->success) {
      book().guardrail.record_sync_success(name);
      book().last_sync_succeeded.insert(name);
    } else {
      book().last_sync_succeeded.erase(name);
      suspended = sync_failed(name, done.outcome ? std::optional(done.outcome->execution_id) : std::nullopt);
    }
  }
  // An evaluation still running now began before the sync ended.
  if (evaluating_.contains(name)) book().stale.insert(name);
  book().post_sync.insert(name);
  eval_queue_.enqueue(name);
  return suspended;
}

}  // namespace vesk::runtime::serve
