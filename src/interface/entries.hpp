// The 24 Python entries, one thin function each, grouped by the engine part
// they front.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk::py {

// Declares py_<name> with the vectorcall-with-keywords signature: self, the argument array, the
// count with its flag bits, and the keyword-name tuple.
#define VESK_ENTRY(name) PyObject* py_##name(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)
// Declares py_<name> with the two-object signature, for an entry that takes no arguments, such as
// load_dbt_profiles, which ignores the second object.
#define VESK_ENTRY_NOARGS(name) PyObject* py_##name(PyObject*, PyObject*)

VESK_ENTRY(set_log_level);
VESK_ENTRY_NOARGS(init_log);
VESK_ENTRY_NOARGS(load_dbt_profiles);
VESK_ENTRY(evaluate_all);
VESK_ENTRY(compile_assets);
VESK_ENTRY(list_dbt_origin_dirs);
VESK_ENTRY(propose_sync);
VESK_ENTRY(execute_sync_proposal);
VESK_ENTRY(asset_status);
VESK_ENTRY(export_dry_run);
VESK_ENTRY(export_logs);
VESK_ENTRY(try_export);
VESK_ENTRY(init_workspace);
VESK_ENTRY(run_dbt_debug);
VESK_ENTRY(write_init_dbt_files);
VESK_ENTRY(serve);
VESK_ENTRY(serve_resume);
VESK_ENTRY(serve_halt);
VESK_ENTRY(list_resources);
VESK_ENTRY(format_evaluate_text);
VESK_ENTRY(format_status_text);
VESK_ENTRY(format_ls_text);
VESK_ENTRY(format_inspect_text);
VESK_ENTRY(list_inspections);

#undef VESK_ENTRY
#undef VESK_ENTRY_NOARGS

}  // namespace vesk::py
