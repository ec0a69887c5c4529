// Writing YAML through yaml-cpp's emitter so that the typed reader reads every
// value back as it was: texts always double-quoted ("true", "007", "" stay
// texts), null written `null`, floats in their shortest exact form. The one
// loss: Unicode's noncharacters, which the emitter cannot write, become U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/emitter.h>

#include "support/result.hpp"

namespace vesk {

// A configured emitter and its text.
class YamlWriter {
 public:
  YamlWriter();
  YAML::Emitter& out() { return out_; }
  // The written text, or the emitter's error (an unbalanced map or sequence).
  TextResult<std::string> text() const;

 private:
  YAML::Emitter out_;
};

// One scalar each. Texts are double-quoted; invalid UTF-8 and Unicode's
// noncharacters (U+FFFE, U+FDD0, ...) become U+FFFD. JSON keeps the latter.
void emit_text(YAML::Emitter& out, std::string_view text);
// A record's field name: a fixed identifier, written plain.
void emit_key(YAML::Emitter& out, std::string_view key);
// A map's key that is a text, with its YAML::Key: double-quoted like any
// text, and written as an explicit key ("? ") when its quoted form may be
// longer than a reader takes an implicit key (1024 characters); escapes can
// make a short text that long.
void emit_text_key(YAML::Emitter& out, std::string_view text);
void emit_null(YAML::Emitter& out);
void emit_bool(YAML::Emitter& out, bool value);
void emit_integer(YAML::Emitter& out, std::int64_t value);
void emit_unsigned(YAML::Emitter& out, std::uint64_t value);
// Shortest exact form, always with a point or exponent; .inf, -.inf, .nan.
void emit_float(YAML::Emitter& out, double value);

}  // namespace vesk
