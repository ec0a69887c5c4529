// Reading one spec mapping from YAML text, as a manifest document's `spec`
// is read, and reporting the outcome as the user would see it.
#pragma once

#include <string>
#include <string_view>

#include "support/record.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::kind::testing {

template <class T>
ReadResult<T> read_yaml(std::string_view text, ScalarMode mode = ScalarMode::Typed) {
  auto document = read_single_yaml_document(std::string(text));
  if (!document) return std::unexpected(document.error());
  if (!*document) return std::unexpected(ReadError{"no document", Position{}});
  return read_record<T>((*document)->root(), mode);
}

// "ok", the reader's message, or the validation's display text.
template <class T>
std::string spec_outcome(std::string_view text) {
  auto spec = read_yaml<T>(text);
  if (!spec) return spec.error().display();
  auto valid = spec->validate();
  return valid ? "ok" : valid.error().display();
}

// A text and what reading and validating it gives.
struct SpecCase {
  std::string_view label;
  std::string text;  // owned: some cases are composed
  std::string_view outcome;
};

inline void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.label; }

}  // namespace vesk::runtime::kind::testing
