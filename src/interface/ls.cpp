/*
 * Exposes list_resources to Python: it parses target_dir and the kinds list, then converts the
 * runtime's listing with to_entry.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/ls.hpp"

namespace vesk::py {

static const FunctionSpec kListResources{"list_resources", {text("target_dir"), texts("kinds")}};

PyObject* py_list_resources(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kListResources, args, n, kw, [](const Args& a) {
    return to_entry(runtime::ls::list_resources(a.text("target_dir"), a.texts("kinds")));
  });
}

}  // namespace vesk::py
