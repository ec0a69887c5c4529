// What a scalar means: the YAML 1.2 core schema for plain scalars, explicit
// core tags over it, and the wording in which the record mapper names a value
// it did not expect ("integer `5`", "string \"abc\"", "unit value", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/tree.hpp"

namespace vesk {

// Typed: a plain scalar is what the core schema makes of it, so a text field
// refuses a plain 2024. Direct: every scalar is its text (compiled assets);
// fields of other types read the text by the core schema.
enum class ScalarMode : std::uint8_t { Typed, Direct };

struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, Int, Float, Text, Invalid };
  Type type = Type::Text;
  bool boolean = false;
  bool negative = false;        // Int: the sign; the value is -magnitude when set
  std::uint64_t magnitude = 0;  // Int: the absolute value (up to 2^64 - 1, or 2^63 when negative)
  double number = 0;            // Float
  std::string_view text;        // the source text, for every type
  std::string_view tag;         // Invalid: the explicit tag the text does not fit
};

// The core schema: "", ~, null/Null/NULL; true/True/TRUE/false/False/FALSE;
// decimal integers without leading zeros, 0x/0o/0b integers (an optional sign
// before the prefix); decimal floats and .inf/.nan forms. Everything else,
// 007, yes, no, on and off included, is text. A decimal integer beyond 64 bits
// reads as a float; a 0x/0o/0b integer beyond 64 bits is text.
Scalar resolve_plain(std::string_view text);

// A null or scalar node as `mode` reads it. Explicit core tags (!!str, !!int,
// !!float, !!bool, !!null) decide in both modes; a text that does not fit its
// tag gives Invalid. Any other tag makes the scalar a text.
Scalar resolve_scalar(NodeRef node, ScalarMode mode);

// The found part of "invalid type: {found}, expected {}".
std::string describe(const Scalar& scalar);
// The same for any node: scalars as above, "sequence", "map".
std::string describe(NodeRef node, ScalarMode mode);
// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);
// A float as messages show it: shortest exact form, "1.0" for whole numbers, "inf", "NaN".
std::string float_text(double value);
// The same as an integer: "-1", "18446744073709551615".
std::string integer_text(bool negative, std::uint64_t magnitude);

}  // namespace vesk
