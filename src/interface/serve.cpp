#include "interface/entries.hpp"
#include "interface/entry.hpp"

namespace vesk::py {

static const FunctionSpec kServe{"serve",
                                 {text("resources_dir"), text("target_dir"), texts("selectors"),
                                  texts_or_empty("excludes"), optional_text("cache_dir"),
                                  optional_text("project_dir")}};
static const FunctionSpec kServeResume{"serve_resume", {texts("selectors")}};
static const FunctionSpec kServeHalt{"serve_halt", {text("target_dir"), optional_text("reason")}};

PyObject* py_serve(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kServe, args, n, kw, [](const Args&) { return not_available("serve"); });
}

PyObject* py_serve_resume(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kServeResume, args, n, kw, [](const Args&) { return not_available("serve_resume"); });
}

PyObject* py_serve_halt(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kServeHalt, args, n, kw, [](const Args&) { return not_available("serve_halt"); });
}

}  // namespace vesk::py
