#include "interface/entry.hpp"

#include <fmt/format.h>

namespace vesk::py {
namespace {

PyObject* decode(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

PyObject* internal_fault_type() {
  // Created once, under the interpreter lock, and kept for the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_vesk_core.InternalFault",
      "An internal fault of vesk: a broken invariant, not an ordinary error.",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise(const EntryError& error) {
  if (error.kind == EntryError::Kind::Raised) return nullptr;  // set already
  PyObject* type = error.kind == EntryError::Kind::Internal ? internal_fault_type() : PyExc_RuntimeError;
  if (type == nullptr) return nullptr;  // creating the class failed; its error is set
  PyObject* message = decode(error.text);
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* to_python(const EntryValue& value) {
  if (!value) Py_RETURN_NONE;
  return decode(*value);
}

EntryResult not_available(std::string_view name) {
  return std::unexpected(EntryError{EntryError::Kind::Runtime, fmt::format("`{}` is not available yet", name)});
}

}  // namespace vesk::py
