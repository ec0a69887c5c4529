#include "interface/entries.hpp"
#include "interface/entry.hpp"

namespace vesk::py {

static const FunctionSpec kListResources{"list_resources", {text("target_dir"), texts("kinds")}};

PyObject* py_list_resources(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kListResources, args, n, kw, [](const Args&) { return not_available("list_resources"); });
}

}  // namespace vesk::py
