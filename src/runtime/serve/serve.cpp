#include "runtime/serve/serve.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/compile/compile.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/export/entry.hpp"
#include "runtime/select_compiled.hpp"
#include "runtime/storage/build.hpp"
#include "support/async.hpp"
#include "support/out_of_memory.hpp"
#include "support/signals.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;
using vesk::log::Level;

namespace {

void emit(Level level, std::string_view message, const vesk::log::Fields& fields = {}) {
  vesk::log::emit(level, kServeTarget, message, fields);
}

ControllerSettings settings_of(const VeskConfig& config) {
  ControllerSettings settings;
  // The retry interval as a wait on the steady clock: a billion seconds (31
  // years) already means never, and more would not fit.
  const std::uint64_t retry_secs = std::min<std::uint64_t>(config.lock_retry_interval_seconds, 1'000'000'000);
  settings.limits = Limits{config.max_evaluate_concurrency, config.max_sync_concurrency,
                           std::chrono::seconds(static_cast<std::int64_t>(retry_secs))};
  settings.lock = LockSettings{config.lock_ttl_seconds, config.lock_retry_interval_seconds, config.lock_retry_max_attempts};
  settings.default_timeout = config.default_timeout;
  settings.state_dir = config.vesk_dir;
  return settings;
}

// The signals that reach the guard, as an awaitable queue.
using SignalQueue = rt::Channel<void(boost::system::error_code, int)>;

// Every signal the guard takes, until the run ends, goes to the queue. The
// guard's handlers run on the run's own strand, so `guard` is cleared there
// before the guard goes.
struct SignalListener {
  SignalGuard* guard = nullptr;
  std::shared_ptr<SignalQueue> queue;
};

void listen(const std::shared_ptr<SignalListener>& listener) {
  listener->guard->async_wait([listener](int signo) {
    if (signo == 0 || listener->guard == nullptr) return;
    listener->queue->try_send(boost::system::error_code{}, signo);
    listen(listener);
  });
}

struct StopListening {
  std::shared_ptr<SignalListener> listener;
  ~StopListening() { listener->guard = nullptr; }
};

// How long serve waits for the notifications still running or queued at the end.
constexpr std::chrono::seconds kNotificationWait{10};

// Whether the host gets `signo` back once serve has stopped for it: a
// termination or a hang-up, whose handling (by default the end of the
// process) is the host's; a Ctrl-C is serve's alone.
bool handed_back(int signo) { return signo == SIGTERM || signo == SIGHUP; }

// The signals taken after the first, how many, and the first of them that
// the host gets back when serve returns. Used on the run's strand only.
struct LaterSignals {
  std::shared_ptr<SignalQueue> queue;
  int hand_back = 0;
  std::size_t taken = 0;

  void take(int signo) {
    ++taken;
    if (hand_back == 0 && handed_back(signo)) hand_back = signo;
  }
};

// A signal taken here counts even when the race it was awaited in has
// already been decided by the other side.
asio::awaitable<int> next_signal(std::shared_ptr<LaterSignals> signals) {
  const int signo = co_await signals->queue->async_receive(asio::use_awaitable);
  signals->take(signo);
  co_return signo;
}

// Aborts the drains still awaited on every signal, while the controllers stop.
asio::awaitable<void> abort_drains_on_signal(std::shared_ptr<LaterSignals> signals,
                                             std::vector<ControllerHandle> handles) {
  for (;;) {
    (void)co_await next_signal(signals);
    for (const auto& handle : handles) handle.abort();
  }
}

// The next signal; from then on what is abandoned is given up for good (a
// child process is killed, an HTTP transfer aborted).
asio::awaitable<void> interrupting_signal(std::shared_ptr<LaterSignals> signals) {
  (void)co_await next_signal(signals);
  rt::detail::set_interrupting(true);
}

struct Settled {
  std::size_t not_sent = 0;
  bool interrupted = false;
};

// The notifier's settle, on the blocking pool (whose threads the runtime's
// teardown joins, so the hand-over below never outlives the runtime); a
// signal cuts its wait short, and then the settle is still waited for (it
// aborts what runs within a fraction of a second): no request may outlive
// the run, whose runtime its reply would land on.
asio::awaitable<Settled> settle_notifications(std::shared_ptr<notify::Notifier> notifier,
                                              std::shared_ptr<LaterSignals> signals) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  using Done = rt::Channel<void(boost::system::error_code, std::size_t)>;
  auto done = std::make_shared<Done>(executor, 1);
  rt::BlockingPool* pool = rt::blocking_pool_of(executor);
  auto settle = [notifier, done] { done->try_send(boost::system::error_code{}, notifier->settle(kNotificationWait)); };
  if (pool == nullptr) settle();
  else pool->post(settle);
  Settled settled;
  if (signals) {
    auto first = co_await (done->async_receive(asio::use_awaitable) || next_signal(signals));
    if (first.index() == 0) co_return Settled{std::get<0>(first), false};
    settled.interrupted = true;
    notifier->cut_short();
  }
  settled.not_sent = co_await done->async_receive(asio::use_awaitable);
  co_return settled;
}

// The final export and the wait for notifications; true when a signal ended them.
asio::awaitable<bool> run_final_waits(VeskConfig config, std::filesystem::path resources_dir,
                                      std::shared_ptr<notify::Notifier> notifier,
                                      std::shared_ptr<LaterSignals> signals) {
  using namespace asio::experimental::awaitable_operators;
  bool interrupted = false;
  if (signals) {
    const std::size_t before = signals->taken;
    auto first = co_await (run_final_export(config, resources_dir) || interrupting_signal(signals));
    interrupted = first.index() == 1 || signals->taken != before;
  } else {
    co_await run_final_export(config, resources_dir);
  }
  if (notifier) {
    // After an interruption nothing more is waited for: what is queued is
    // dropped, what runs is aborted.
    if (interrupted) notifier->cut_short();
    const Settled settled = co_await settle_notifications(notifier, interrupted ? nullptr : signals);
    interrupted = interrupted || settled.interrupted;
    if (settled.not_sent > 0)
      emit(Level::Warn, "notifications not sent", {{"count", std::to_string(settled.not_sent)}});
  }
  rt::detail::set_interrupting(false);
  co_return interrupted;
}

// How often serve gives back the heap its work freed.
constexpr std::chrono::seconds kGiveBackPeriod{10};

// Serve is the process's one long-lived call: what its bursts (a round of
// thousands of evaluations) free, spread over the threads' arenas, goes back
// now and then, until cancelled.
asio::awaitable<void> give_back_heap_now_and_then() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kGiveBackPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    co_await rt::run_blocking([] { rt::give_back_free_heap(); });
  }
}

// Takes a signal off the queue while compilation runs: records it, which
// stops the compilation (dbt is killed), then waits to be cancelled once the
// compilation has ended. Cancelled before any signal, it takes none.
asio::awaitable<void> stop_compiling_on_signal(std::shared_ptr<SignalQueue> queue,
                                               std::shared_ptr<std::atomic<int>> received) {
  auto [ec, signo] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  received->store(signo);
  asio::steady_timer until_cancelled(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await until_cancelled.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The compilation as a result that never throws, so a race against it
// always ends with it. An allocation that failed is kept in `out_of_memory`
// for serve to throw on once the race is over.
asio::awaitable<compile::CompileResult<compile::CompileOutput>> compile_to_end(
    ServeArgs args, std::optional<ExportConfig> export_config, rt::BlockingPool* pool, rt::InterruptCheck interrupted,
    std::shared_ptr<std::exception_ptr> out_of_memory) {
  try {
    co_return co_await compile::compile_async(args.resources_dir, args.target_dir, std::move(export_config), *pool,
                                              std::move(interrupted));
  } catch (const std::exception& e) {
    if (is_out_of_memory(std::current_exception())) *out_of_memory = std::current_exception();
    co_return std::unexpected(compile::CompileError::io_text(e.what()));
  }
}

// The condition-cache directory of an asset "X.json" is the path of the
// evaluation cache file of an asset "X" (a dot is allowed in a name): where
// the graph holds both, "X.json" keeps no condition results, which is told
// once, and a directory of its results left from before is removed, so that
// "X" can be cached.
void keep_condition_cache_apart(const compile::CompileOutput& compiled, const std::filesystem::path& cache,
                                std::vector<ControllerInput>& inputs) {
  constexpr std::string_view kSuffix = ".json";
  std::set<std::string_view> names;
  for (const auto& asset : compiled.assets) names.insert(asset.metadata.name);
  std::set<std::string_view> without;
  for (const std::string_view name : names) {
    if (!name.ends_with(kSuffix) || !names.contains(name.substr(0, name.size() - kSuffix.size()))) continue;
    without.insert(name);
    emit(Level::Warn, "condition results not cached: the asset's directory would be another asset's cache file",
         {{"asset", std::string(name)}, {"other", std::string(name.substr(0, name.size() - kSuffix.size()))}});
    const std::filesystem::path dir = cache / std::string(name);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) continue;
    std::filesystem::remove_all(dir, ec);
    if (ec)
      emit(Level::Warn, "failed to remove condition cache",
           {{"asset", std::string(name)}, {"error", io_error_from_code(ec).display()}});
  }
  if (without.empty()) return;
  for (auto& input : inputs)
    for (auto& entry : input.assets)
      if (without.contains(entry.name)) entry.keeps_condition_results = false;
}

}  // namespace

ServeResult<std::vector<ControllerInput>> controller_inputs_of(const compile::CompileOutput& compiled,
                                                               const std::vector<std::string>& selectors,
                                                               const std::vector<std::string>& excludes,
                                                               const VeskConfig& config,
                                                               const std::optional<std::filesystem::path>& cache_dir) {
  rt::assert_not_io_thread("controller_inputs_of");
  VESK_TRY(const auto names, select::select_compiled_names(compiled.graph, selectors, excludes), ServeError::compile);
  // `names` comes sorted.
  std::map<std::string, const compile::ResolvedAsset*> selected;
  for (const auto& asset : compiled.assets)
    if (std::ranges::binary_search(names, asset.metadata.name)) selected.emplace(asset.metadata.name, &asset);
  auto inputs = build_controller_inputs(compiled.graph, selected);
  if (config.max_controllers && inputs.size() > *config.max_controllers) {
    return std::unexpected(ServeError::parse(fmt::format(
        "dependency graph has {} connected components, but maxControllers is set to {}. Reduce the number of "
        "independent asset groups or increase maxControllers in vesk.yaml.",
        inputs.size(), *config.max_controllers)));
  }
  // One path for all groups, shared rather than copied.
  const SharedPath cache(cache_dir.value_or(storage::state_paths(config).evaluation_cache()));
  for (auto& input : inputs) input.cache_dir = cache;
  keep_condition_cache_apart(compiled, storage::state_paths(config).evaluation_cache(), inputs);
  return inputs;
}

asio::awaitable<ServeResult<RunningControllers>> spawn_controllers(std::vector<ControllerInput> inputs,
                                                                   const VeskConfig& config,
                                                                   std::optional<std::filesystem::path> project_dir) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto notifier = co_await rt::run_blocking([project_dir] { return build_notifier(project_dir); });
  const std::string& type = config.backend.type;
  if (type != "local" && type != "s3" && type != "gcs")
    co_return std::unexpected(ServeError::parse(fmt::format("unknown backend type: {}", type)));
  VESK_CO_TRY(auto stores, co_await rt::run_blocking([config] { return storage::build_state_stores(config); }),
              ServeError::storage);

  const ControllerSettings settings = settings_of(config);
  const storage::StatePaths paths = storage::state_paths(config);
  RunningControllers running;
  running.notifier = notifier;
  if (inputs.empty()) co_return running;
  // One log database connection for all controllers (see SharedLogStore).
  auto store = co_await rt::run_blocking([paths] { return log::LogStore::open(paths.log_db(), paths.stage_logs()); });
  if (!store)
    co_return std::unexpected(ServeError::parse(fmt::format("failed to open log store: {}", store.error().display())));
  const auto log_store = std::make_shared<SharedLogStore>(std::move(*store));
  // Read once for all controllers: each needs the entries of every node of
  // its group, also of upstreams that serve does not run.
  const auto restored = std::make_shared<const storage::ReadinessMap>(
      co_await rt::run_blocking([readiness = stores.readiness] { return restore_readiness(*readiness); }));
  const auto writer = std::make_shared<const ReadinessWriter>(stores.readiness, EventLog{}, inputs.size());
  const auto steps = gather_steps(log_store, stores.suspended.get());
  const auto places = std::make_shared<EvaluationPlaces>(executor, evaluation_places());
  const auto run = std::make_shared<const ControllerRun>(ControllerRun{
      {}, stores, log_store, notifier, running.shutdown, settings, EventLog{}, restored, writer, steps, places});
  running.readiness = writer;
  running.handles = start_controllers(executor, run, std::move(inputs));
  co_return running;
}

asio::awaitable<void> stop_controllers(const RunningControllers& running, std::optional<std::chrono::seconds> grace) {
  co_await await_controller_shutdown(running.handles, grace);
  if (running.readiness) co_await running.readiness->settled();
}

asio::awaitable<void> run_final_export(VeskConfig config, std::filesystem::path resources_dir) {
  if (!config.export_config) co_return;
  emit(Level::Info, "running final export...");
  const storage::StatePaths paths = storage::state_paths(config);
  auto store = co_await rt::run_blocking([paths] { return log::LogStore::open(paths.log_db(), paths.stage_logs()); });
  if (!store) {
    emit(Level::Warn, "failed to open log store for export", {{"e", store.error().display()}});
    co_return;
  }
  auto connection = co_await rt::run_blocking([resources_dir, name = config.export_config->connection,
                                               timeout = config.default_timeout.value()] {
    return export_::resolve_export_connection(resources_dir, name, timeout);
  });
  if (!connection) {
    emit(Level::Warn, "export connection resolution failed", {{"e", connection.error().display()}});
    co_return;
  }
  auto remote = co_await rt::run_blocking([backend = config.backend] { return export_::remote_for_backend(backend); });
  export_::ExportContext context{paths.watermarks(), connection->get(), config.export_config->dataset,
                                 std::make_shared<log::LogStore>(std::move(*store)), std::move(remote)};
  const auto results = co_await export_::export_all(std::move(context), {});
  for (const auto& result : results)
    emit(Level::Info, "export complete", {{"table", result.table}, {"rows", std::to_string(result.rows_exported)}});
}

asio::awaitable<ServeResult<ServeEnd>> serve(ServeArgs args) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  SignalGuard guard(executor);
  auto signals = std::make_shared<SignalQueue>(executor, 4);
  const StopListening listening{std::make_shared<SignalListener>(SignalListener{&guard, signals})};
  if (!guard.error()) listen(listening.listener);

  const std::filesystem::path project = args.project_dir.value_or(".");
  VESK_CO_TRY(VeskConfig config, co_await rt::run_blocking([project] { return load_config(project); }),
              [](const ConfigError& e) { return ServeError::parse(fmt::format("failed to load config: {}", e.display())); });

  emit(Level::Info, "compiling resources...");
  rt::BlockingPool* pool = rt::blocking_pool_of(executor);
  // A signal during compilation stops it (dbt is killed) and then serve, as
  // a signal after the start would: nothing ran, so nothing is drained or
  // exported.
  auto received = std::make_shared<std::atomic<int>>(0);
  auto out_of_memory = std::make_shared<std::exception_ptr>();
  auto compiling = compile_to_end(args, config.export_config, pool, [received] { return received->load() != 0; },
                                  out_of_memory);
  std::optional<compile::CompileResult<compile::CompileOutput>> compile_result;
  if (guard.error()) {
    compile_result = co_await std::move(compiling);
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (std::move(compiling) || stop_compiling_on_signal(signals, received));
    if (first.index() == 0) compile_result = std::move(std::get<0>(first));
  }
  if (const int signo = received->load(); signo != 0) {
    emit(Level::Info, "received Ctrl-C, shutting down...");
    co_return ServeEnd{signo};
  }
  if (*out_of_memory) std::rethrow_exception(*out_of_memory);
  if (!compile_result)
    co_return std::unexpected(ServeError::compile(compile::CompileError::io_text("compilation was abandoned")));
  // The controllers take the assets from the compilation in memory; what it
  // wrote reads back as the same, and is there for every other command.
  VESK_CO_TRY(auto compiled, std::move(*compile_result), ServeError::compile);
  compile_result.reset();
  emit(Level::Info, "compiled",
       {{"nodes", std::to_string(compiled.graph.nodes.size())}, {"edges", std::to_string(compiled.graph.edges.size())}});

  VESK_CO_TRY(auto inputs, co_await rt::run_blocking([&args, &compiled, config] {
                // Compilation's working memory goes to the system before the
                // controllers take their own, and so does its output once
                // they have what they need of it: left in the arenas of the
                // threads that freed it, it would sit beside what the
                // controllers take on others (at 10,000 assets about a third
                // of serve's peak).
                rt::give_back_free_heap();
                auto inputs = controller_inputs_of(compiled, args.selectors, args.excludes, config, args.cache_dir);
                compiled = {};
                rt::give_back_free_heap();
                return inputs;
              }));
  VESK_CO_TRY(auto running, co_await spawn_controllers(std::move(inputs), config, args.project_dir));
  emit(Level::Info, "started controllers, press Ctrl-C to stop", {{"controllers", std::to_string(running.handles.size())}});

  int signo = 0;
  if (!guard.error()) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (signals->async_receive(asio::as_tuple(asio::use_awaitable)) || give_back_heap_now_and_then());
    signo = std::get<1>(std::get<0>(first));
  }
  emit(Level::Info, "received Ctrl-C, shutting down...");

  // From here on a child process given up on (an evaluation cut off) is
  // killed, not left to run.
  rt::detail::set_interrupting(true);
  running.shutdown.request();
  std::optional<std::chrono::seconds> grace;
  // A period beyond any wait is no period.
  if (const auto secs = config.termination_grace_period_seconds;
      secs && *secs < static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(rt::kNeverFires).count()))
    grace = std::chrono::seconds(static_cast<std::int64_t>(*secs));
  const auto later = guard.error() ? nullptr : std::make_shared<LaterSignals>(LaterSignals{signals});
  {
    using namespace asio::experimental::awaitable_operators;
    // Each further signal gives up on every drain still awaited.
    if (!later)
      co_await stop_controllers(running, grace);
    else
      (void)co_await (stop_controllers(running, grace) || abort_drains_on_signal(later, running.handles));
  }
  rt::detail::set_interrupting(false);

  // The next signal ends the final export and the wait for notifications.
  const bool interrupted = co_await run_final_waits(config, args.resources_dir, running.notifier, later);
  if (interrupted) emit(Level::Warn, "shutdown interrupted");
  // Signals that came while nothing waited for one still count.
  if (later) {
    while (signals->try_receive([&](boost::system::error_code, int s) { later->take(s); })) {
    }
  }
  // The first SIGTERM or SIGHUP among them all is what the host gets back.
  if (!handed_back(signo) && later && later->hand_back != 0) signo = later->hand_back;
  co_return ServeEnd{signo, interrupted};
}

}  // namespace vesk::runtime::serve
