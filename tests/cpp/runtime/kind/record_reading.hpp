// Reading a record from one YAML text and writing it back, for the tests of
// the manifest kinds.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/kind/error.hpp"
#include "support/record.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::kind::testing {

// One row of a table of texts and the outcome each gives.
struct TextCase {
  std::string_view label;
  std::string_view yaml;
  std::string expected;  // "ok" or the display text
};

inline void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

// A test name made of the row's label.
inline std::string test_name(std::string_view label) {
  std::string name;
  for (char c : label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The one document of `text` as T: Typed as in a manifest, Direct as in a compiled asset.
template <class T>
ReadResult<T> read_yaml(std::string_view text, ScalarMode mode = ScalarMode::Typed) {
  VESK_TRY(auto doc, read_single_yaml_document(std::string(text)));
  if (!doc) return std::unexpected(ReadError{"no document", Position{}});
  return read_record<T>(doc->root(), mode);
}

// "ok", or the reader's display text.
template <class T>
std::string read_outcome(std::string_view text, ScalarMode mode = ScalarMode::Typed) {
  auto r = read_yaml<T>(text, mode);
  return r ? std::string("ok") : r.error().display();
}

// "ok", or the validation's display text; a reading failure shows as "read: ...".
template <class T, class Check>
std::string validation_outcome(std::string_view text, Check check) {
  auto r = read_yaml<T>(text);
  if (!r) return "read: " + r.error().display();
  auto v = check(*r);
  return v ? std::string("ok") : v.error().display();
}

// The YAML text of `value`; a writer failure fails the test.
template <class T>
std::string yaml_text(const T& value) {
  auto text = to_yaml_text(value);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text ? *text : std::string();
}

// Writes `value`, reads the text back in both modes, expects `value` again.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = yaml_text(value);
  for (ScalarMode mode : {ScalarMode::Typed, ScalarMode::Direct}) {
    auto back = read_yaml<T>(text, mode);
    ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
    EXPECT_TRUE(*back == value) << (mode == ScalarMode::Typed ? "typed" : "direct") << " reading of\n" << text;
  }
}

}  // namespace vesk::runtime::kind::testing
