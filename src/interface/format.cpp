/*
 * Python entries that each take one JSON text and return a human-readable rendering from the
 * runtime formatter. Each binds a single required str, json_str, and a formatting error becomes a
 * RuntimeError carrying that error's display text.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/format/inspection.hpp"
#include "runtime/format/listing.hpp"
#include "runtime/format/table.hpp"

namespace vesk::py {

// Each spec is static because Args keeps a pointer to it for the whole call.
static const FunctionSpec kFormatEvaluateText{"format_evaluate_text", {text("json_str")}};
static const FunctionSpec kFormatStatusText{"format_status_text", {text("json_str")}};
static const FunctionSpec kFormatLsText{"format_ls_text", {text("json_str")}};
static const FunctionSpec kFormatInspectText{"format_inspect_text", {text("json_str")}};

// The JSON text is handed over as-is; checking its shape is left to the runtime formatter.
PyObject* py_format_evaluate_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kFormatEvaluateText, args, n, kw,
               [](const Args& a) { return to_entry(runtime::format::evaluate_to_text(a.text("json_str"))); });
}

PyObject* py_format_status_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kFormatStatusText, args, n, kw,
               [](const Args& a) { return to_entry(runtime::format::status_to_text(a.text("json_str"))); });
}

PyObject* py_format_ls_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kFormatLsText, args, n, kw,
               [](const Args& a) { return to_entry(runtime::format::ls_to_text(a.text("json_str"))); });
}

PyObject* py_format_inspect_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kFormatInspectText, args, n, kw,
               [](const Args& a) { return to_entry(runtime::format::inspect_to_text(a.text("json_str"))); });
}

}  // namespace vesk::py
