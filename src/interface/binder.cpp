/*
 * Adapts Python vectorcall arguments to a function's declared parameters. bind() puts positional
 * arguments into slots in parameter order, then fills slots from keyword arguments, then reports
 * any missing required ones. It converts each supplied object by its parameter kind and uses the
 * parameter's fallback for every omitted one. Every failure sets a TypeError worded like the
 * interpreter's own and returns nullopt. Args then serves the converted values by parameter name,
 * indexed in parallel with the spec's params.
 */
#include "interface/binder.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vesk::py {
namespace {

// Falls back to "?" when the type's name can't be fetched or encoded, clearing that error so it
// doesn't replace the TypeError being built; the name is a new reference, released before
// returning.
std::string type_name(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (name == nullptr) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
  std::string out = utf8 ? std::string(utf8, static_cast<std::size_t>(len)) : "?";
  if (!utf8) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

void raise_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

void raise_argument_error(std::string_view param, std::string_view reason) {
  raise_type_error(fmt::format("argument '{}': {}", param, reason));
}

std::string not_instance(PyObject* obj, std::string_view expected) {
  return fmt::format("'{}' object is not an instance of '{}'", type_name(obj), expected);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the interpreter joins names.
std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With exactly two names the only separator is " and "; with three or more, each gap is ", "
    // except the last, which is ", and ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// A str's UTF-8 text; nullopt with the interpreter's error set when it cannot
// be encoded (lone surrogates).
std::optional<std::string> utf8_of(PyObject* obj) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  // The UTF-8 buffer belongs to the str object, so it is copied into the returned string.
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(len));
}

// Converts one argument; nullopt with the Python error set on failure.
std::optional<Value> convert(const Param& p, PyObject* obj) {
  switch (p.kind) {
    case Kind::OptionalText:
      // Only OptionalText accepts None, giving the monostate value; any other object falls through
      // and is checked exactly as Text would be.
      if (obj == Py_None) return Value{};
      [[fallthrough]];
    case Kind::Text: {
      if (!PyUnicode_Check(obj)) {
        raise_argument_error(p.name, not_instance(obj, "str"));
        return std::nullopt;
      }
      auto text = utf8_of(obj);
      if (!text) return std::nullopt;
      return Value{std::move(*text)};
    }
    case Kind::TextList: {
      // A str is itself a sequence, so without this check "ab" would bind as ["a", "b"].
      if (PyUnicode_Check(obj)) {
        raise_argument_error(p.name, "a str is not accepted where a list of str is expected");
        return std::nullopt;
      }
      if (!PySequence_Check(obj)) {
        raise_argument_error(p.name, not_instance(obj, "Sequence"));
        return std::nullopt;
      }
      const Py_ssize_t n = PySequence_Size(obj);
      // A negative size means PySequence_Size failed and has already set the error.
      if (n < 0) return std::nullopt;
      std::vector<std::string> items;
      items.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        // GetItem returns a new reference, which each path below releases before leaving the
        // iteration.
        PyObject* item = PySequence_GetItem(obj, i);
        if (item == nullptr) return std::nullopt;
        if (!PyUnicode_Check(item)) {
          raise_argument_error(p.name, not_instance(item, "str"));
          Py_DECREF(item);
          return std::nullopt;
        }
        auto text = utf8_of(item);
        Py_DECREF(item);
        if (!text) return std::nullopt;
        items.push_back(std::move(*text));
      }
      return Value{std::move(items)};
    }
    case Kind::Flag:
      // The check is exact, so the ints 0 and 1 are refused where a bool is expected.
      if (!PyBool_Check(obj)) {
        raise_argument_error(p.name, not_instance(obj, "bool"));
        return std::nullopt;
      }
      return Value{obj == Py_True};
    case Kind::Count: {
      if (!PyLong_Check(obj)) {
        raise_argument_error(p.name, not_instance(obj, "int"));
        return std::nullopt;
      }
      const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
      // -1 converted to unsigned is also the legitimate value 2**64-1, so only PyErr_Occurred
      // tells an overflow or negative input apart from that value.
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
      return Value{static_cast<std::uint64_t>(v)};
    }
  }
  // Reached only when p.kind holds a value outside the enumerators handled above.
  raise_type_error("unknown parameter kind");
  return std::nullopt;
}

}  // namespace

Param text(std::string_view name) { return {name, Kind::Text, true, {}}; }
Param text_or(std::string_view name, std::string_view fallback) {
  return {name, Kind::Text, false, Value{std::string(fallback)}};
}
// Not required, with a monostate fallback, so omitting it reads back as nullopt, the same as
// passing None.
Param optional_text(std::string_view name) { return {name, Kind::OptionalText, false, {}}; }
// Must be passed, but may be passed as None.
Param required_optional_text(std::string_view name) { return {name, Kind::OptionalText, true, {}}; }
Param texts(std::string_view name) { return {name, Kind::TextList, true, {}}; }
Param texts_or_empty(std::string_view name) {
  return {name, Kind::TextList, false, Value{std::vector<std::string>{}}};
}
// An omitted flag reads as false.
Param flag(std::string_view name) { return {name, Kind::Flag, false, Value{false}}; }
Param count_or(std::string_view name, std::uint64_t fallback) {
  return {name, Kind::Count, false, Value{fallback}};
}

// Searches linearly, because values_ holds one entry per spec param in the same order. An unknown
// name is a programming error; the logic_error becomes an internal fault in run_body when thrown
// from an entry's body.
const Value& Args::at(std::string_view name) const {
  for (std::size_t i = 0; i < spec_->params.size(); ++i)
    if (spec_->params[i].name == name) return values_[i];
  throw std::logic_error(fmt::format("{}() has no parameter '{}'", spec_->name, name));
}

// std::get throws if the parameter holds another kind, for example text() on an optional_text
// parameter that was omitted or given None.
const std::string& Args::text(std::string_view name) const { return std::get<std::string>(at(name)); }

std::optional<std::string> Args::optional_text(std::string_view name) const {
  const Value& v = at(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

const std::vector<std::string>& Args::texts(std::string_view name) const {
  return std::get<std::vector<std::string>>(at(name));
}

bool Args::flag(std::string_view name) const { return std::get<bool>(at(name)); }

std::uint64_t Args::count(std::string_view name) const { return std::get<std::uint64_t>(at(name)); }

std::optional<Args> bind(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const std::size_t nparams = spec.params.size();
  const std::string fn = fmt::format("{}()", spec.name);

  // The wording follows the interpreter: with three params all required and four given, "f() takes
  // 3 positional arguments but 4 were given"; with one of three required, "f() takes from 1 to 3
  // positional arguments but 4 were given".
  if (static_cast<std::size_t>(nargs) > nparams) {
    std::size_t required = 0;
    for (const Param& p : spec.params) required += p.required ? 1 : 0;
    const std::string given = fmt::format("{} {} given", nargs, nargs == 1 ? "was" : "were");
    if (required == nparams)
      raise_type_error(fmt::format("{} takes {} positional argument{} but {}", fn, nparams,
                                   nparams == 1 ? "" : "s", given));
    else
      raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {}", fn,
                                   required, nparams, given));
    return std::nullopt;
  }

  // One slot per parameter; nullptr marks a parameter not supplied yet.
  std::vector<PyObject*> given(nparams, nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) given[static_cast<std::size_t>(i)] = args[i];

  // In vectorcall the keyword values follow the positional ones in args, so keyword k's value is
  // args[nargs + k].
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    auto name = utf8_of(key);
    if (!name) return std::nullopt;
    std::size_t index = nparams;
    for (std::size_t i = 0; i < nparams; ++i)
      if (spec.params[i].name == *name) index = i;
    if (index == nparams) {
      raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", fn, *name));
      return std::nullopt;
    }
    // Catches a keyword naming a parameter already filled positionally, or given twice.
    if (given[index] != nullptr) {
      raise_type_error(fmt::format("{} got multiple values for argument '{}'", fn, *name));
      return std::nullopt;
    }
    given[index] = args[nargs + k];
  }

  // Every missing parameter is named at once, for example "f() missing 2 required positional
  // arguments: 'a' and 'b'".
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < nparams; ++i)
    if (given[i] == nullptr && spec.params[i].required) missing.push_back(spec.params[i].name);
  if (!missing.empty()) {
    raise_type_error(fmt::format("{} missing {} required positional argument{}: {}", fn,
                                 missing.size(), missing.size() == 1 ? "" : "s",
                                 join_names(missing)));
    return std::nullopt;
  }

  std::vector<Value> values;
  values.reserve(nparams);
  // Conversion starts only after binding has fully succeeded, so a binding error is reported ahead
  // of any type error; parameters convert in declaration order and the first failure ends the
  // call.
  for (std::size_t i = 0; i < nparams; ++i) {
    if (given[i] == nullptr) {
      values.push_back(spec.params[i].fallback);
      continue;
    }
    auto v = convert(spec.params[i], given[i]);
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  // Args keeps a pointer to spec, so the spec must outlive it; the entries pass static specs.
  return Args(&spec, std::move(values));
}

}  // namespace vesk::py
