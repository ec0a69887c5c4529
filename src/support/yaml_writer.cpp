/*
 * Builds YAML text one call at a time. YamlWriter keeps a stack of open collections in open_, and
 * each Frame records its indent, whether an entry was written and whether a key still waits for
 * its value. Every value goes through place_node, which checks that the value may stand there,
 * writes a "- " or a pending explicit key's ":", and reports the place so a scalar knows whether
 * to add a space after a colon. Keys and texts are quoted by append_double_quoted, which copies
 * plain ASCII runs whole and escapes the rest. Only the first failure is kept, the public calls do
 * nothing after it, and text() hands out the output only when nothing failed and nothing is left
 * open.
 */
#include "support/yaml_writer.hpp"

#include <charconv>
#include <cmath>

#include "support/utf8.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, char32_t c, int digits) {
  // Writes the low `digits` hex digits of c, most significant first: c = 0x85 with 2 digits gives
  // shift 4 ('8') and then shift 0 ('5').
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

// Characters outside ASCII that the quotes must not hold as they are: C1
// controls, the byte order mark (a reader may drop it), the line and
// paragraph separators (a reader may break the line there), and Unicode's
// noncharacters (yaml-cpp's emitter replaces them; a reader may refuse them).
bool needs_escape(char32_t c) {
  // Only decoded code points from a lead byte of 0x80 or above reach this check, so C0 controls
  // and DEL are escaped in append_double_quoted's ASCII branch instead.
  return (c >= 0x80 && c <= 0x9F) || c == 0xFEFF || c == 0x2028 || c == 0x2029 || is_noncharacter(c);
}

// Printable ASCII from 0x20 to 0x7E, except the two characters that a double-quoted scalar gives
// meaning to.
bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

bool append_double_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain ASCII go in at once.
    std::size_t run = i;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    // The run is appended before the end check, so an empty text still yields the two quotes "".
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    // The ASCII bytes left here are the quote, the backslash, the C0 controls and DEL. Controls
    // without a short escape take \x plus two digits, so 0x01 becomes \x01 and DEL becomes \x7F.
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          out += "\\x";
          append_hex(out, b, 2);
      }
      ++i;
      continue;
    }
    // Decodes one UTF-8 sequence starting at i. On malformed input it returns false, and out
    // already holds the opening quote and everything before the bad byte.
    const auto d = decode_utf8_front(std::string_view(text).substr(i));
    if (!d) return false;
    if (!needs_escape(d->code)) {
      out.append(text, i, d->length);
    } else if (d->code <= 0xFF) {
      out += "\\x";
      append_hex(out, d->code, 2);
    } else if (d->code <= 0xFFFF) {
      out += "\\u";
      append_hex(out, d->code, 4);
    } else {
      out += "\\U";
      append_hex(out, d->code, 8);
    }
    i += d->length;
  }
  out += '"';
  return true;
}

YamlWriter::YamlWriter(FieldNames field_names) : field_names_(field_names) { out_.reserve(512); }

TextResult<void> YamlWriter::finished() const {
  // The recorded error takes precedence over an open collection, so the reported cause is the
  // first thing that went wrong.
  if (error_) return std::unexpected(TextError{"failed to write YAML: " + *error_});
  if (!open_.empty()) return std::unexpected(TextError{"failed to write YAML: a mapping or sequence left open"});
  return {};
}

TextResult<std::string> YamlWriter::text() const& {
  // The const& overload copies out_, and the && overload moves it out of the writer.
  VESK_CHECK(finished());
  return out_;
}

TextResult<std::string> YamlWriter::text() && {
  VESK_CHECK(finished());
  return std::move(out_);
}

void YamlWriter::fail(std::string_view what) {
  // Later failures are ignored, so the message names the first misplaced call.
  if (!error_) error_ = std::string(what);
}

void YamlWriter::newline(std::uint32_t indent) {
  out_ += '\n';
  out_.append(indent, ' ');
}

void YamlWriter::start_entry(Frame& frame) {
  // The first entry of a collection that follows a key's colon goes on a new line at the frame's
  // indent. A first entry after "- " or at the root stays on the current line, which is how a
  // mapping inside a sequence starts on the dash line.
  if (frame.started || frame.place == Place::AfterColon) newline(frame.indent);
  frame.started = true;
}

YamlWriter::Place YamlWriter::place_node() {
  if (open_.empty()) {
    if (root_done_) fail("a second node after the document's root");
    root_done_ = true;
    return Place::Root;
  }
  Frame& top = open_.back();
  if (top.is_map) {
    if (!top.value_due) fail("a value where a mapping's key belongs");
    top.value_due = false;
    // An explicit key ("? key") takes its value on the next line as ": value", at the mapping's
    // own indent.
    if (top.explicit_key) {
      newline(top.indent);
      out_ += ':';
      top.explicit_key = false;
    }
    return Place::AfterColon;
  }
  start_entry(top);
  out_ += "- ";
  return Place::AfterDash;
}

void YamlWriter::begin(bool is_map) {
  if (error_) return;
  // The parent's indent is read before place_node, and place_node pushes nothing. A root
  // collection sits at column 0, a mapping under a root key at 2, and a sequence under that
  // mapping's key at 4.
  const std::uint32_t parent = open_.empty() ? 0 : open_.back().indent;
  const Place place = place_node();
  open_.push_back(Frame{.is_map = is_map, .indent = place == Place::Root ? 0 : parent + 2, .place = place});
}

void YamlWriter::end(bool is_map) {
  if (error_) return;
  if (open_.empty() || open_.back().is_map != is_map) return fail("an end without its beginning");
  const Frame frame = open_.back();
  if (frame.value_due) return fail("a mapping's key without its value");
  open_.pop_back();
  // An empty collection is written in flow style. After a key's colon it gets a space first ("env:
  // {}"); after "- " or at the root it is written as it is.
  if (frame.started) return;
  if (frame.place == Place::AfterColon) out_ += ' ';
  out_ += is_map ? "{}" : "[]";
}

void YamlWriter::begin_map() { begin(true); }
void YamlWriter::end_map() { end(true); }
void YamlWriter::begin_seq() { begin(false); }
void YamlWriter::end_seq() { end(false); }

void YamlWriter::key(std::string_view quoted_key, bool may_be_long) {
  if (open_.empty() || !open_.back().is_map || open_.back().value_due)
    return fail("a key outside a mapping's key position");
  Frame& top = open_.back();
  start_entry(top);
  top.value_due = true;
  // Only quoted texts may become explicit keys. Plain field names never do, because field() passes
  // may_be_long = false for them.
  top.explicit_key = may_be_long && quoted_key.size() > kMaxImplicitKeyBytes;
  if (top.explicit_key) out_ += "? ";
  out_ += quoted_key;
  // An explicit key gets no colon here; place_node writes ":" on the next line when the value
  // arrives.
  if (!top.explicit_key) out_ += ':';
}

void YamlWriter::field(std::string_view name) {
  if (error_) return;
  // Plain field names are written exactly as given: no quotes, no escaping and no UTF-8 check.
  if (field_names_ == FieldNames::Plain) return key(name, false);
  scratch_.clear();
  if (!append_double_quoted(scratch_, name)) return fail("a field name that is not UTF-8");
  key(scratch_, true);
}

void YamlWriter::text_key(std::string_view text) {
  if (error_) return;
  scratch_.clear();
  if (!append_double_quoted(scratch_, text)) return fail("a text that is not UTF-8");
  key(scratch_, true);
}

void YamlWriter::quoted(std::string_view text) {
  if (error_) return;
  if (place_node() == Place::AfterColon) out_ += ' ';
  // On failure out_ holds a partly written quote, but the recorded error stops text() from handing
  // it out.
  if (!append_double_quoted(out_, text)) fail("a text that is not UTF-8");
}

void YamlWriter::plain(std::string_view word) {
  if (error_) return;
  if (place_node() == Place::AfterColon) out_ += ' ';
  out_ += word;
}

void emit_text(YamlWriter& out, std::string_view text) { out.quoted(text); }

void emit_key(YamlWriter& out, std::string_view key) { out.field(key); }

void emit_text_key(YamlWriter& out, std::string_view text) { out.text_key(text); }

void emit_null(YamlWriter& out) { out.plain("null"); }

void emit_bool(YamlWriter& out, bool value) { out.plain(value ? "true" : "false"); }

void emit_integer(YamlWriter& out, std::int64_t value) {
  // 24 bytes holds the longest int64 text, "-9223372036854775808", which is 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.plain(std::string_view(buf, r.ptr));
}

void emit_unsigned(YamlWriter& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.plain(std::string_view(buf, r.ptr));
}

void emit_float(YamlWriter& out, double value) {
  if (std::isnan(value)) return out.plain(".nan");
  if (std::isinf(value)) return out.plain(value < 0 ? "-.inf" : ".inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  // to_chars gives the shortest text that reads back as the same double. A whole number such as
  // 3.0 prints as "3" and gets ".0" added, so it reads back as a float. 1e20 prints as "1e+20" and
  // already has an 'e', so it is left as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out.plain(text);
}

}  // namespace vesk
