// The module definition and its function table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace vesk::py {

// The 24 functions in registration order.
std::span<PyMethodDef> function_table();

// Adds every function of the table to `module` and fills `__all__`; -1 with
// the Python error set on the first failure.
int register_functions(PyObject* module);

PyModuleDef* module_definition();

}  // namespace vesk::py
