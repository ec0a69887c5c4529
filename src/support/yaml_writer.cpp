#include "support/yaml_writer.hpp"

#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/null.h>

#include <charconv>
#include <cmath>

#include "support/utf8.hpp"

namespace vesk {

YamlWriter::YamlWriter() {
  out_.SetNullFormat(YAML::LowerNull);
  out_.SetIndent(2);
}

TextResult<std::string> YamlWriter::text() const {
  if (!out_.good()) return std::unexpected(TextError{"failed to write YAML: " + out_.GetLastError()});
  return std::string(out_.c_str(), out_.size());
}

void emit_text(YAML::Emitter& out, std::string_view text) {
  // yaml-cpp would write a noncharacter as U+FFFD on its own; it is done
  // here so that what a text becomes does not hang on the library.
  out << YAML::DoubleQuoted << utf8_without_noncharacters(text);
}

void emit_key(YAML::Emitter& out, std::string_view key) { out << std::string(key); }

void emit_text_key(YAML::Emitter& out, std::string_view text) {
  // At most what the emitter makes of each byte: quotes and backslashes
  // take two characters, control bytes four ("\x01"); a non-ASCII byte at
  // most six (a byte that is not UTF-8 becomes U+FFFD, "\uFFFD" escaped).
  std::size_t quoted = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    quoted += byte >= 0x80 ? 6 : byte < 0x20 || byte == 0x7F ? 4 : c == '"' || c == '\\' ? 2 : 1;
  }
  if (quoted > 1024) out << YAML::LongKey;
  out << YAML::Key;
  emit_text(out, text);
}

void emit_null(YAML::Emitter& out) { out << YAML::Null; }

void emit_bool(YAML::Emitter& out, bool value) { out << value; }

void emit_integer(YAML::Emitter& out, std::int64_t value) { out << value; }

void emit_unsigned(YAML::Emitter& out, std::uint64_t value) { out << value; }

void emit_float(YAML::Emitter& out, double value) {
  if (std::isnan(value)) {
    out << ".nan";
    return;
  }
  if (std::isinf(value)) {
    out << (value < 0 ? "-.inf" : ".inf");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out << text;
}

}  // namespace vesk
