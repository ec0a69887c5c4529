#include "interface/entries.hpp"
#include "interface/entry.hpp"

namespace vesk::py {

static const FunctionSpec kEvaluateAll{"evaluate_all",
                                       {text("target_dir"), texts("selectors"), texts_or_empty("excludes"),
                                        optional_text("cache_dir"), flag("dry_run")}};

PyObject* py_evaluate_all(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kEvaluateAll, args, n, kw, [](const Args&) { return not_available("evaluate_all"); });
}

}  // namespace vesk::py
