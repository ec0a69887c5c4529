// Writing YAML so that the typed reader reads every value back as it was:
// texts always double-quoted ("true", "007", "" stay texts), null written
// `null`, floats in their shortest exact form. Inside the quotes, every
// character a plain text cannot hold is escaped (C0 controls, DEL, C1
// controls, the byte order mark, the line and paragraph separators and
// Unicode's noncharacters: "\x01", "\x85", "\uFEFF", "\u2028", "\uFDD0",
// "\U0010FFFF"), in escapes that both readers (the block reader and
// yaml-cpp) decode, so every text reads back byte for byte.
//
// The layout, two spaces a level, no line break after the last line:
//   name: "a"                 a record's field name, plain or double-quoted
//   labels:
//     "team": "data"          a text as key, always double-quoted
//   run:
//     - "sh"
//     - type: "SQL"           a mapping inside a sequence starts on the "-" line
//       name: "b"
//   env: {}                   empty collections in flow style
//   ? "a key whose quoted form is too long for an implicit key"
//   : "its value"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vesk {

// One YAML document, written as the calls come: a mapping's key, then its
// value; a sequence's items; a scalar on its own as the whole document.
class YamlWriter {
 public:
  // How a record's field names are written: plain (`name:`), or
  // double-quoted like every text (`"name":`), the form the block reader
  // takes, as compiled assets are written.
  enum class FieldNames { Plain, Quoted };

  explicit YamlWriter(FieldNames field_names = FieldNames::Plain);

  void begin_map();
  void end_map();
  void begin_seq();
  void end_seq();
  // A key of the open mapping: a record's field name (a fixed identifier),
  // or a text, written as an explicit key ("? ") when its quoted form is
  // longer than a reader takes an implicit key.
  void field(std::string_view name);
  void text_key(std::string_view text);
  // Values: a text, double-quoted; a plain scalar as given (null, true, 12).
  void quoted(std::string_view text);
  void plain(std::string_view word);

  // The written text, or what went wrong first: a value or key out of
  // place, a collection left open, a text that is not UTF-8.
  TextResult<std::string> text() const&;
  // The same, taking the text over.
  TextResult<std::string> text() &&;

 private:
  // Where a node starts: alone, after its key's ":", or after its item's "- ".
  enum class Place { Root, AfterColon, AfterDash };
  struct Frame {
    bool is_map;
    bool started = false;         // an entry has been written
    bool value_due = false;       // a map whose key was written, its value not yet
    bool explicit_key = false;    // and that key was written as "? key"
    std::uint32_t indent = 0;     // the column of the entries
    Place place = Place::Root;    // where the collection starts
  };

  Place place_node();
  void begin(bool is_map);
  void end(bool is_map);
  void start_entry(Frame& frame);
  void key(std::string_view quoted_key, bool may_be_long);
  void newline(std::uint32_t indent);
  // The text may be handed out: nothing failed, nothing is left open.
  TextResult<void> finished() const;
  void fail(std::string_view what);

  FieldNames field_names_;
  std::string out_;
  std::string scratch_;
  std::vector<Frame> open_;
  bool root_done_ = false;
  std::optional<std::string> error_;
};

// The free forms the codecs use, one scalar or key each.
void emit_text(YamlWriter& out, std::string_view text);
// A record's field name: a fixed identifier.
void emit_key(YamlWriter& out, std::string_view key);
// A map's key that is a text.
void emit_text_key(YamlWriter& out, std::string_view text);
void emit_null(YamlWriter& out);
void emit_bool(YamlWriter& out, bool value);
void emit_integer(YamlWriter& out, std::int64_t value);
void emit_unsigned(YamlWriter& out, std::uint64_t value);
// Shortest exact form, always with a point or exponent; .inf, -.inf, .nan.
void emit_float(YamlWriter& out, double value);

// `text` double-quoted and escaped as above, appended to `out`; false (and
// `out` partly written) when `text` is not well-formed UTF-8.
bool append_double_quoted(std::string& out, std::string_view text);

}  // namespace vesk
