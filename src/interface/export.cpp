/*
 * Python entries for exporting. export_dry_run and export_logs load the config from the current
 * directory and return JSON text or raise. try_export runs an export and always returns None,
 * logging any fault as a warning.
 */
#include <exception>

#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/config.hpp"
#include "runtime/export/entry.hpp"
#include "support/async.hpp"
#include "support/log.hpp"

namespace vesk::py {

namespace ex = runtime::export_;

static const FunctionSpec kExportDryRun{"export_dry_run", {optional_text("select")}};
// resources_dir defaults to "resources" when omitted.
static const FunctionSpec kExportLogs{"export_logs", {optional_text("select"), text_or("resources_dir", "resources")}};
static const FunctionSpec kTryExport{"try_export", {text_or("resources_dir", "resources"), text_or("project_dir", ".")}};

PyObject* py_export_dry_run(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kExportDryRun, args, n, kw, [](const Args& a) -> EntryResult {
    // The config is always read from ".", whatever directory the caller passes elsewhere.
    auto config = runtime::load_config(".");
    if (!config) return std::unexpected(to_py_err(config.error()));
    auto results = ex::dry_run_for_config(*config, a.optional_text("select"));
    if (!results) return std::unexpected(to_py_err(results.error()));
    return ex::dry_run_to_json(*results);
  });
}

PyObject* py_export_logs(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kExportLogs, args, n, kw, [](const Args& a) -> EntryResult {
    auto runtime = rt::call_runtime();
    if (!runtime) return std::unexpected(to_py_err(runtime.error()));
    auto config = runtime::load_config(".");
    if (!config) return std::unexpected(to_py_err(config.error()));
    SignalWatch signals;
    auto results = (*runtime)->block_on(
        ex::export_for_config(std::move(*config), a.text("resources_dir"), a.optional_text("select")), signals.check());
    // When block_on yields no result, the entry ends with the signal handler's exception if one
    // was raised, and otherwise returns None.
    if (!results) return signals.settle(EntryValue{});
    // The export itself failed, so its display text becomes a RuntimeError.
    if (!*results) return std::unexpected(to_py_err(results->error()));
    return ex::results_to_json(**results);
  });
}

// Returns None whatever happens once its arguments are bound: a failure is
// a warning, never the caller's exception.
PyObject* py_try_export(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kTryExport, args, n, kw, [](const Args& a) -> EntryResult {
    try {
      auto runtime = rt::call_runtime();
      // Without a runtime there is nothing to run, so the entry returns None without a warning.
      if (!runtime) return EntryValue{};
      (*runtime)->block_on(ex::try_export(a.text("resources_dir"), a.text("project_dir")));
    } catch (const std::exception& e) {
      vesk::log::warn(ex::kEntryTarget, "export: internal fault", {{"e", e.what()}});
    } catch (...) {
      vesk::log::warn(ex::kEntryTarget, "export: internal fault", {{"e", "unknown internal fault"}});
    }
    return EntryValue{};
  });
}

}  // namespace vesk::py
