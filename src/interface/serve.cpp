#include <csignal>

#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/config.hpp"
#include "runtime/serve/halt.hpp"
#include "runtime/serve/serve.hpp"
#include "support/async.hpp"
#include "support/json_tree.hpp"

namespace vesk::py {

static const FunctionSpec kServe{"serve",
                                 {text("resources_dir"), text("target_dir"), texts("selectors"),
                                  texts_or_empty("excludes"), optional_text("cache_dir"),
                                  optional_text("project_dir")}};
static const FunctionSpec kServeResume{"serve_resume", {texts("selectors")}};
static const FunctionSpec kServeHalt{"serve_halt", {text("target_dir"), optional_text("reason")}};

PyObject* py_serve(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kServe, args, n, kw, [](const Args& a) -> EntryResult {
    // The interpreter lock stays held: serve owns the process while it runs.
    // It runs on the module's shared runtime: one set of threads per process
    // (a runtime of its own would double the workers the process keeps, and
    // the shared one exists anyway once a child process has been started).
    // Nothing of the run is left on it when serve returns but calls already
    // given up (a stuck read, a transfer between its checks), which end on
    // their own.
    auto runtime = rt::shared_runtime();
    if (!runtime) return std::unexpected(to_py_err(runtime.error()));
    runtime::serve::ServeArgs serve_args{a.text("resources_dir"), a.text("target_dir"), a.texts("selectors"),
                                         a.texts("excludes"), std::nullopt, std::nullopt};
    if (auto dir = a.optional_text("cache_dir")) serve_args.cache_dir = *dir;
    if (auto dir = a.optional_text("project_dir")) serve_args.project_dir = *dir;
    auto ended = (*runtime)->block_on(runtime::serve::serve(std::move(serve_args)));
    if (!ended) return std::unexpected(to_py_err(ended.error()));
    // Stopped by SIGTERM or a hang-up: everything is drained and exported,
    // and the host's own disposition is back; let it act on the signal as it
    // would have.
    if (ended->signal == SIGTERM || ended->signal == SIGHUP) std::raise(ended->signal);
    return EntryValue{};
  });
}

// The names as a compact JSON array.
template <class E>
static EntryResult names_json(Result<std::vector<std::string>, E> names) {
  VESK_TRY(const std::vector<std::string> list, std::move(names), [](const E& e) { return to_py_err(e); });
  return EntryValue{dump_json(nlohmann::json(list), JsonLayout::Compact)};
}

PyObject* py_serve_resume(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kServeResume, args, n, kw, [](const Args& a) {
    return names_json(runtime::serve::resume(a.texts("selectors"), runtime::resolve_vesk_dir(".")));
  });
}

PyObject* py_serve_halt(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kServeHalt, args, n, kw, [](const Args& a) {
    const std::string reason = a.optional_text("reason").value_or("manual halt");
    return names_json(runtime::serve::halt(a.text("target_dir"), reason, runtime::resolve_vesk_dir(".")));
  });
}

}  // namespace vesk::py
