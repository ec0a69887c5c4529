#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/kind/connection/dbt.hpp"

namespace vesk::py {

PyObject* py_load_dbt_profiles(PyObject*, PyObject*) {
  return run_body([] {
    // A profiles file that is a pipe is waited for: Ctrl-C ends the wait.
    SignalWatch signals;
    return signals.settle(to_entry(runtime::kind::connection::load_dbt_profiles(signals.check())));
  });
}

}  // namespace vesk::py
