/*
 * Defines the `_vesk_core` extension module with multi-phase initialization. PyInit__vesk_core
 * hands back the definition, and the interpreter then runs exec_module through the Py_mod_exec
 * slot. exec_module checks that it got a module and calls register_functions. That function builds
 * a function object for each table entry before the null sentinel, adds each one under its name,
 * and collects the names into `__all__`. The definition leaves its method list null, so the table
 * is reached only through function_table. Where the headers define Py_mod_gil, the module declares
 * that it does not use the GIL.
 */
#include "interface/module.hpp"

#include <array>

#include "interface/entries.hpp"

namespace vesk::py {
namespace {

// Stores any entry function as the PyCFunction type that PyMethodDef holds. The conversion goes
// through `void (*)()`, so it stays between function pointer types. The flags stored beside each
// entry tell the interpreter which real signature to call it with.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The fastcall convention with keywords: the function receives the argument array, the positional
// count and the keyword names, matching the py_* functions that take (self, args, n, kw).
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// clang-format off
std::array<PyMethodDef, 25> g_functions{{
    {"set_log_level", as_cfunction(py_set_log_level), kFast,
     "set_log_level(level)\n--\n\n"
     "Sets the log level of the log subscriber.\n"
     "Must be called before any other vesk function for the level to take effect."},
    {"init_log", as_cfunction(py_init_log), METH_NOARGS,
     "init_log()\n--\n\n"
     "Initializes the log subscriber with default settings.\n"
     "Uses `VESK_LOG_LEVEL` when it is set, otherwise the level warn."},
    {"load_dbt_profiles", as_cfunction(py_load_dbt_profiles), METH_NOARGS,
     "load_dbt_profiles()\n--\n\n"
     "Loads ~/.dbt/profiles.yml and returns profile information as JSON.\n"
     "Returns: `{\"profiles\": [{\"name\": \"...\", \"defaultTarget\": \"...\", \"targets\": [\"...\", ...]}]}`"},
    {"evaluate_all", as_cfunction(py_evaluate_all), kFast,
     "evaluate_all(target_dir, selectors, excludes=..., cache_dir=None, dry_run=False)\n--\n\n"
     "Evaluates all compiled assets matching selectors.\n"
     "Returns JSON array of evaluation results."},
    {"compile_assets", as_cfunction(py_compile_assets), kFast,
     "compile_assets(resources_dir, target_dir, project_dir=None)\n--\n\n"
     "Compiles resources and returns a summary JSON.\n"
     "Returns: `{\"nodes\": N, \"edges\": N, \"target\": \"...\"}`"},
    {"list_dbt_origin_dirs", as_cfunction(py_list_dbt_origin_dirs), kFast,
     "list_dbt_origin_dirs(resources_dir)\n--\n\n"
     "Lists dbt Origin project directories found in `resources_dir`.\n"
     "Returns a comma-separated string of directories, or empty string if none."},
    {"propose_sync", as_cfunction(py_propose_sync), kFast,
     "propose_sync(target_dir, selectors, sync_type, excludes=..., stages=None, cache_dir=None)\n--\n\n"
     "Builds sync proposals for all compiled assets matching selectors.\n"
     "Returns JSON array of proposals. Each proposal contains an opaque `_yaml`\n"
     "field used by `execute_sync_proposal`."},
    {"execute_sync_proposal", as_cfunction(py_execute_sync_proposal), kFast,
     "execute_sync_proposal(proposal_json, sync_type, stages=None, cache_dir=None, force=False)\n--\n\n"
     "Executes sync for a single proposal returned by `propose_sync`."},
    {"asset_status", as_cfunction(py_asset_status), kFast,
     "asset_status(target_dir, selectors, excludes=..., cache_dir=None, db_path=None, logs_dir=None, suspended_dir=None)\n--\n\n"
     "Returns convergence status (cached evaluation + latest sync log + suspended state) as JSON."},
    {"export_dry_run", as_cfunction(py_export_dry_run), kFast,
     "export_dry_run(select=None)\n--\n\n"
     "Runs export dry-run and returns JSON array of results."},
    {"export_logs", as_cfunction(py_export_logs), kFast,
     "export_logs(select=None, resources_dir=\"resources\")\n--\n\n"
     "Runs full export and returns JSON array of results."},
    {"try_export", as_cfunction(py_try_export), kFast,
     "try_export(resources_dir=\"resources\", project_dir=\".\")\n--\n\n"
     "Attempts export if configured and interval has elapsed.\n"
     "Failures are logged as warnings and do not affect the caller."},
    {"init_workspace", as_cfunction(py_init_workspace), kFast,
     "init_workspace(base_dir=\".\", vesk_dir=None)\n--\n\n"},
    {"run_dbt_debug", as_cfunction(py_run_dbt_debug), kFast,
     "run_dbt_debug(project_dir, profile, target)\n--\n\n"},
    {"write_init_dbt_files", as_cfunction(py_write_init_dbt_files), kFast,
     "write_init_dbt_files(base_dir, entries_json)\n--\n\n"
     "Generates and writes connection.yaml and origin.yaml from dbt project entries.\n"
     "`entries` is a JSON array of `[{\"projectDir\": \"...\", \"profile\": \"...\", \"target\": \"...\"}]`.\n"
     "Returns JSON with paths of written files."},
    {"serve", as_cfunction(py_serve), kFast,
     "serve(resources_dir, target_dir, selectors, excludes=..., cache_dir=None, project_dir=None)\n--\n\n"
     "Compiles resources and starts the reconciliation loop.\n"
     "Blocks until Ctrl-C is received."},
    {"serve_resume", as_cfunction(py_serve_resume), kFast,
     "serve_resume(selectors)\n--\n\n"},
    {"serve_halt", as_cfunction(py_serve_halt), kFast,
     "serve_halt(target_dir, reason=None)\n--\n\n"},
    {"list_resources", as_cfunction(py_list_resources), kFast,
     "list_resources(target_dir, kinds)\n--\n\n"
     "Lists all compiled resources in target/ as JSON."},
    {"format_evaluate_text", as_cfunction(py_format_evaluate_text), kFast,
     "format_evaluate_text(json_str)\n--\n\n"
     "Formats JSON output as text table for evaluate results."},
    {"format_status_text", as_cfunction(py_format_status_text), kFast,
     "format_status_text(json_str)\n--\n\n"
     "Formats JSON output as text table for status results."},
    {"format_ls_text", as_cfunction(py_format_ls_text), kFast,
     "format_ls_text(json_str)\n--\n\n"
     "Formats JSON output as text table for ls results."},
    {"format_inspect_text", as_cfunction(py_format_inspect_text), kFast,
     "format_inspect_text(json_str)\n--\n\n"
     "Formats inspection JSON as human-readable text."},
    {"list_inspections", as_cfunction(py_list_inspections), kFast,
     "list_inspections(asset_name, limit=5, target_dir=None, changed_only=False, vesk_dir=None)\n--\n\n"
     "Lists recent inspections for an asset as JSON.\n"
     "If `target_dir` is provided, attempts to backfill empty jobs\n"
     "from BigQuery INFORMATION_SCHEMA.JOBS.\n"
     "If `changed_only` is true, returns only inspections where any\n"
     "comparison item has different before and after values.\n"
     "If `vesk_dir` is provided, uses it instead of resolving from config."},
    {nullptr, nullptr, 0, nullptr},
}};
// clang-format on

int exec_module(PyObject* module) {
  // Module objects can come from a Py_mod_create slot; this definition has none, but the check
  // still keeps register_functions from running on anything that is not a module.
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'module'", Py_TYPE(module)->tp_name);
    return -1;
  }
  // Returns 0, or -1 with the Python error left set by the failing step.
  return register_functions(module);
}

// A zero-terminated slot array; the Py_mod_gil entry exists only when the Python headers define
// that slot.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The name must match the `_vesk_core` suffix of PyInit__vesk_core for the import system to find
// and initialize this module.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_vesk_core",
    nullptr,  // no module docstring
    0,        // no per-module state
    nullptr,  // functions are added by register_functions
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The span drops the last element, the all-null sentinel, so iteration sees only the 24 real
// entries.
std::span<PyMethodDef> function_table() { return std::span(g_functions.data(), g_functions.size() - 1); }

int register_functions(PyObject* module) {
  // The module's name becomes each function's `__module__`; this is a new reference, and every
  // exit path releases it.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  // `__all__` is filled in the same loop, so its order follows the table's.
  PyObject* all = PyList_New(0);
  if (all == nullptr) {
    Py_DECREF(module_name);
    return -1;
  }
  int status = 0;
  for (PyMethodDef& def : function_table()) {
    // The function object keeps a pointer to `def`, so the table must outlive it; g_functions has
    // static storage, so it does.
    PyObject* fn = PyCFunction_NewEx(&def, module, module_name);
    if (fn == nullptr) {
      status = -1;
      break;
    }
    // PyModule_AddObjectRef takes its own reference, so the local one is dropped at once, whether
    // or not the add succeeded.
    const int added = PyModule_AddObjectRef(module, def.ml_name, fn);
    Py_DECREF(fn);
    if (added < 0) {
      status = -1;
      break;
    }
    PyObject* name = PyUnicode_FromString(def.ml_name);
    // Py_XDECREF covers both failures: `name` is null when its creation failed, and still owned
    // here when the append failed.
    if (name == nullptr || PyList_Append(all, name) < 0) {
      Py_XDECREF(name);
      status = -1;
      break;
    }
    Py_DECREF(name);
  }
  // `__all__` is published only when every function was added; after a failure, the functions
  // already added stay on the module.
  if (status == 0) status = PyModule_AddObjectRef(module, "__all__", all);
  // Released in every case; on success the module holds its own reference to the list.
  Py_DECREF(all);
  Py_DECREF(module_name);
  return status;
}

PyModuleDef* module_definition() { return &g_module; }

}  // namespace vesk::py

// Returning the definition rather than a module object selects multi-phase initialization.
PyMODINIT_FUNC PyInit__vesk_core(void) { return PyModuleDef_Init(vesk::py::module_definition()); }
