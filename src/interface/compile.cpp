/*
 * Python entries for compiling assets and listing dbt origin directories. Each binds its arguments
 * with a static spec, calls the runtime compile function and turns the result into a Python value
 * or exception.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/compile/compile.hpp"
#include "runtime/compile/origin_dirs.hpp"

namespace vesk::py {

static const FunctionSpec kCompileAssets{
    "compile_assets", {text("resources_dir"), text("target_dir"), optional_text("project_dir")}};
static const FunctionSpec kListDbtOriginDirs{"list_dbt_origin_dirs", {text("resources_dir")}};

PyObject* py_compile_assets(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kCompileAssets, args, n, kw, [](const Args& a) -> EntryResult {
    const auto project_dir = a.optional_text("project_dir");
    // compile_assets gets the watch's check, so when Ctrl-C interrupts it, settle ends the entry
    // with the handler's exception rather than the call's own result.
    SignalWatch signals;
    return signals.settle(to_entry(runtime::compile::compile_assets(
        a.text("resources_dir"), a.text("target_dir"),
        project_dir ? std::optional<std::string_view>(*project_dir) : std::nullopt, signals.check())));
  });
}

PyObject* py_list_dbt_origin_dirs(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kListDbtOriginDirs, args, n, kw, [](const Args& a) {
    return to_entry(runtime::compile::list_dbt_origin_dirs(std::filesystem::path(std::string(a.text("resources_dir")))));
  });
}

}  // namespace vesk::py
