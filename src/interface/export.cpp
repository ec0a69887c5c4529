#include "interface/entries.hpp"
#include "interface/entry.hpp"

namespace vesk::py {

static const FunctionSpec kExportDryRun{"export_dry_run", {optional_text("select")}};
static const FunctionSpec kExportLogs{"export_logs", {optional_text("select"), text_or("resources_dir", "resources")}};
static const FunctionSpec kTryExport{"try_export", {text_or("resources_dir", "resources"), text_or("project_dir", ".")}};

PyObject* py_export_dry_run(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kExportDryRun, args, n, kw, [](const Args&) { return not_available("export_dry_run"); });
}

PyObject* py_export_logs(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kExportLogs, args, n, kw, [](const Args&) { return not_available("export_logs"); });
}

// Never raises: until the export lands there is nothing to attempt.
PyObject* py_try_export(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kTryExport, args, n, kw, [](const Args&) -> EntryResult { return EntryValue{}; });
}

}  // namespace vesk::py
