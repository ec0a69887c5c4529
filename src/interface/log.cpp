/*
 * Python entry points that set the log subscriber's level from a text argument or initialize it
 * with defaults; both return an empty EntryValue.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/log/subscriber.hpp"

namespace vesk::py {

static const FunctionSpec kSetLogLevel{"set_log_level", {text("level")}};

PyObject* py_set_log_level(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kSetLogLevel, args, n, kw, [](const Args& a) -> EntryResult {
    runtime::log::set_log_level(a.text("level"));
    return EntryValue{};
  });
}

// Registered as METH_NOARGS, so there is no spec to parse; run_body only wraps the body.
PyObject* py_init_log(PyObject*, PyObject*) {
  return run_body([]() -> EntryResult {
    runtime::log::init_log();
    return EntryValue{};
  });
}

}  // namespace vesk::py
