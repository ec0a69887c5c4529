#include "interface/entries.hpp"
#include "interface/entry.hpp"

namespace vesk::py {

PyObject* py_load_dbt_profiles(PyObject*, PyObject*) {
  return run_body([] { return not_available("load_dbt_profiles"); });
}

}  // namespace vesk::py
