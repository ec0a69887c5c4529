// Binding and converting Python arguments: positional then keyword, with the
// interpreter's own TypeError wording, then each value by its parameter kind.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::py {

enum class Kind {
  Text,          // str only
  OptionalText,  // str or None
  TextList,      // a sequence of str; a str itself is refused
  Flag,          // bool only
  Count,         // non-negative int fitting 64 bits
};

using Value = std::variant<std::monostate, std::string, std::vector<std::string>, bool, std::uint64_t>;

struct Param {
  std::string_view name;
  Kind kind;
  bool required;
  Value fallback;  // the value when omitted (unused when required)
};

Param text(std::string_view name);
Param text_or(std::string_view name, std::string_view fallback);
Param optional_text(std::string_view name);
Param required_optional_text(std::string_view name);
Param texts(std::string_view name);
Param texts_or_empty(std::string_view name);
Param flag(std::string_view name);
Param count_or(std::string_view name, std::uint64_t fallback);

struct FunctionSpec {
  std::string_view name;
  std::vector<Param> params;
};

// Converted arguments, looked up by parameter name.
class Args {
 public:
  Args(const FunctionSpec* spec, std::vector<Value> values) : spec_(spec), values_(std::move(values)) {}
  const std::string& text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  const std::vector<std::string>& texts(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::uint64_t count(std::string_view name) const;

 private:
  const Value& at(std::string_view name) const;
  const FunctionSpec* spec_;
  std::vector<Value> values_;
};

// Binds and converts; on a fault sets the Python exception and returns nullopt.
std::optional<Args> bind(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames);

}  // namespace vesk::py
