#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/kind/connection/dbt.hpp"

namespace vesk::py {

PyObject* py_load_dbt_profiles(PyObject*, PyObject*) {
  return run_body([] { return to_entry(runtime::kind::connection::load_dbt_profiles()); });
}

}  // namespace vesk::py
