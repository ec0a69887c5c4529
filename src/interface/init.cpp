/*
 * Python entries for setting up a workspace: creating it, running dbt debug on a project, and
 * writing the initial dbt files described by a JSON text. Each maps its bound arguments straight
 * onto a runtime call.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/init.hpp"
#include "runtime/kind/origin/dbt/expand.hpp"

namespace vesk::py {

// base_dir defaults to "." and vesk_dir may be omitted or None.
static const FunctionSpec kInitWorkspace{"init_workspace", {text_or("base_dir", "."), optional_text("vesk_dir")}};
// target must be passed but may be None, which reaches run_dbt_debug as nullopt.
static const FunctionSpec kRunDbtDebug{
    "run_dbt_debug", {text("project_dir"), text("profile"), required_optional_text("target")}};
static const FunctionSpec kWriteInitDbtFiles{"write_init_dbt_files", {text("base_dir"), text("entries_json")}};

PyObject* py_init_workspace(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kInitWorkspace, args, n, kw, [](const Args& a) {
    return to_entry(runtime::init::init_workspace_at(a.text("base_dir"), a.optional_text("vesk_dir")));
  });
}

PyObject* py_run_dbt_debug(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kRunDbtDebug, args, n, kw, [](const Args& a) {
    const auto target = a.optional_text("target");
    // The str arguments are copied into new strings before the call.
    return to_entry(runtime::kind::origin::dbt::run_dbt_debug(
        std::string(a.text("project_dir")), std::string(a.text("profile")),
        target));
  });
}

PyObject* py_write_init_dbt_files(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kWriteInitDbtFiles, args, n, kw, [](const Args& a) {
    return to_entry(runtime::init::write_init_dbt_files_json(a.text("base_dir"), a.text("entries_json")));
  });
}

}  // namespace vesk::py
