// The shape every Python entry shares: bind the arguments, run the body on the
// calling thread (holding the interpreter lock throughout), and turn its
// result or error into a Python value or exception.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "interface/binder.hpp"
#include "support/async.hpp"
#include "support/fault.hpp"
#include "support/out_of_memory.hpp"

namespace vesk::py {

struct EntryError {
  // Raised: the exception Python has set already (a signal handler's).
  enum class Kind { Runtime, Internal, Raised };
  Kind kind = Kind::Runtime;
  std::string text;
};

using EntryValue = std::optional<std::string>;  // nullopt: None
using EntryResult = std::expected<EntryValue, EntryError>;

// Any error with a display text becomes a RuntimeError carrying that text.
template <class E>
EntryError to_py_err(const E& error) {
  return EntryError{EntryError::Kind::Runtime, std::string(error.display())};
}
inline EntryError to_py_err(const InternalFault& fault) {
  return EntryError{EntryError::Kind::Internal, fault.message};
}

// Lifts an engine result into an entry result: a text becomes the returned str.
template <class T, class E>
EntryResult to_entry(std::expected<T, E>&& r) {
  if (!r) return std::unexpected(to_py_err(r.error()));
  if constexpr (std::is_void_v<T>)
    return EntryValue{};
  else
    return EntryValue{std::move(*r)};
}

// Lets a blocking call notice Ctrl-C: its check runs the interpreter's signal
// handlers (the calling thread holds the interpreter lock throughout) and
// answers true once one of them raised, whose exception stays set for the
// entry to end with.
class SignalWatch {
 public:
  rt::InterruptCheck check() {
    return [this] {
      if (!raised_ && PyErr_CheckSignals() != 0) raised_ = true;
      return raised_;
    };
  }
  // The result of an interrupted call is replaced by the handler's exception.
  EntryResult settle(EntryResult result) const {
    if (raised_) return std::unexpected(EntryError{EntryError::Kind::Raised, {}});
    return result;
  }

 private:
  bool raised_ = false;
};

// The exception class for internal faults: derives from BaseException and is
// not added to the module.
PyObject* internal_fault_type();

// Sets the Python exception for `error`; always returns nullptr.
PyObject* raise(const EntryError& error);
// Converts a successful body result.
PyObject* to_python(const EntryValue& value);

// "`{name}` is not available yet", for functions whose body has not landed.
EntryResult not_available(std::string_view name);

// An allocation that failed anywhere in the call is the call's error, not an
// internal fault: the host ran out of memory (see support/out_of_memory.hpp).
template <class Body>
PyObject* run_body(Body&& body) {
  try {
    EntryResult result = std::forward<Body>(body)();
    if (!result) return raise(result.error());
    return to_python(*result);
  } catch (...) {
    if (is_out_of_memory(std::current_exception()))
      return raise(EntryError{EntryError::Kind::Runtime, std::string(kOutOfMemory)});
    try {
      throw;
    } catch (const std::exception& e) {
      return raise(EntryError{EntryError::Kind::Internal, e.what()});
    } catch (...) {
      return raise(EntryError{EntryError::Kind::Internal, "unknown internal fault"});
    }
  }
}

template <class Body>
PyObject* entry(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                PyObject* kwnames, Body&& body) {
  std::optional<Args> bound = bind(spec, args, nargsf, kwnames);
  if (!bound) return nullptr;
  return run_body([&] { return body(*bound); });
}

}  // namespace vesk::py
