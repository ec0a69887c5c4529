#include "interface/entries.hpp"
#include "interface/entry.hpp"

namespace vesk::py {

static const FunctionSpec kProposeSync{"propose_sync",
                                       {text("target_dir"), texts("selectors"), text("sync_type"),
                                        texts_or_empty("excludes"), optional_text("stages"),
                                        optional_text("cache_dir")}};
static const FunctionSpec kExecuteSyncProposal{"execute_sync_proposal",
                                               {text("proposal_json"), text("sync_type"), optional_text("stages"),
                                                optional_text("cache_dir"), flag("force")}};

PyObject* py_propose_sync(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kProposeSync, args, n, kw, [](const Args&) { return not_available("propose_sync"); });
}

PyObject* py_execute_sync_proposal(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kExecuteSyncProposal, args, n, kw,
               [](const Args&) { return not_available("execute_sync_proposal"); });
}

}  // namespace vesk::py
