/*
 * Turns scalar text into a typed Scalar, and a Scalar back into the wording of a type-mismatch
 * message. resolve_scalar picks the path: null nodes and explicitly tagged nodes settle at once, a
 * quoted scalar in Typed mode stays text, and everything else goes through resolve_plain.
 * resolve_plain tries null, bool, integer and float in that order and falls back to text. The
 * parse helpers write into the Scalar only when they succeed, so a failed attempt leaves it as
 * text for the next one.
 */
#include "support/scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vesk {
namespace {

// A tag selects a core type only when it equals one of these long forms whole; any other tag
// string, short forms such as "!!int" included, resolves to text.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The empty text counts as null, so an empty plain scalar and an empty !!null-tagged one are both
// Null.
bool is_null_word(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Hex letters are read for every radix and then rejected by the bound: in radix 8, '9' gives 9,
// which is not below 8, so -1.
int digit_value(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < radix ? v : -1;
}

enum class IntForm { None, Fits, Overflow };

// Digits of `radix` only (at least one); the magnitude, or Overflow past 64 bits.
IntForm parse_digits(std::string_view digits, int radix, std::uint64_t& out) {
  // A bare sign leaves no digits, so "+" and "-" are None here.
  if (digits.empty()) return IntForm::None;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    const int d = digit_value(c, radix);
    if (d < 0) return IntForm::None;
    // Tests before multiplying whether value * radix + d would pass 2^64 - 1. The loop still runs
    // on, so a later bad digit wins: "99999999999999999999x" is None, not Overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix))
      overflow = true;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  out = value;
  return overflow ? IntForm::Overflow : IntForm::Fits;
}

// [-+]? then digits, or 0x/0o/0b and digits of that radix.
IntForm parse_int(std::string_view t, Scalar& s, bool allow_leading_zero) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int radix = 10;
  // Size above 2 demands a digit after the prefix. "0x" alone is then refused as a leading zero,
  // or, with leading zeros allowed, fails on 'x' as a decimal digit.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (!allow_leading_zero && body.size() > 1 && body[0] == '0') {
    return IntForm::None;  // 007 is text
  }
  std::uint64_t magnitude = 0;
  IntForm form = parse_digits(body, radix, magnitude);
  if (form != IntForm::Fits) return form;
  // Negative values reach one further than positive ones: -9223372036854775808 (magnitude 2^63)
  // fits, -9223372036854775809 is Overflow.
  if (negative && magnitude > (std::uint64_t{1} << 63)) return IntForm::Overflow;
  s.type = Scalar::Type::Int;
  // "-0" becomes a plain zero, so integer_text never receives a negative zero from here.
  s.negative = negative && magnitude != 0;
  s.magnitude = magnitude;
  return IntForm::Fits;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_decimal_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // "." and "-." have no digits and are refused; "1." and ".5" pass.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

double decimal_value(std::string_view t) {
  const bool negative = !t.empty() && t[0] == '-';
  // std::from_chars takes no leading '+', so both signs are stripped and the sign is put back on
  // the result.
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // On result_out_of_range, from_chars leaves v unchanged, so the value is chosen from the
  // exponent's sign: "1e400" gives infinity, "1e-400" gives 0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Past the range: infinity, or zero for a tiny value.
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -v : v;
}

bool parse_float(std::string_view t, Scalar& s) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign applies to infinity only: "-.inf" is negative infinity. The NaN test below uses the
  // whole text, so "-.nan" is not NaN and, failing the decimal grammar, not a float.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    s.type = Scalar::Type::Float;
    s.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.type = Scalar::Type::Float;
    s.number = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!is_decimal_float(t)) return false;
  s.type = Scalar::Type::Float;
  s.number = decimal_value(t);
  return true;
}

bool parse_bool(std::string_view t, Scalar& s) {
  if (t == "true" || t == "True" || t == "TRUE") {
    s.type = Scalar::Type::Bool;
    s.boolean = true;
    return true;
  }
  if (t == "false" || t == "False" || t == "FALSE") {
    s.type = Scalar::Type::Bool;
    s.boolean = false;
    return true;
  }
  return false;
}

Scalar resolve_tagged(std::string_view text, std::string_view tag) {
  Scalar s;
  s.text = text;
  if (tag == kTagStr) return s;
  if (tag == kTagNull) {
    if (is_null_word(text)) s.type = Scalar::Type::Null;
    else s.type = Scalar::Type::Invalid, s.tag = "!!null";
    return s;
  }
  if (tag == kTagBool) {
    if (!parse_bool(text, s)) s.type = Scalar::Type::Invalid, s.tag = "!!bool";
    return s;
  }
  if (tag == kTagInt) {
    // Under !!int a leading zero is allowed, so "007" is 7, and an integer past 64 bits is Invalid
    // rather than a float.
    if (parse_int(text, s, /*allow_leading_zero=*/true) != IntForm::Fits) s.type = Scalar::Type::Invalid, s.tag = "!!int";
    return s;
  }
  if (tag == kTagFloat) {
    if (parse_float(text, s)) return s;
    // A !!float whose text is an integer in any radix is converted: "0x10" gives 16.0, "-3" gives
    // -3.0.
    Scalar as_int;
    if (parse_int(text, as_int, true) == IntForm::Fits) {
      s.type = Scalar::Type::Float;
      s.number = as_int.negative ? -static_cast<double>(as_int.magnitude) : static_cast<double>(as_int.magnitude);
      return s;
    }
    s.type = Scalar::Type::Invalid;
    s.tag = "!!float";
    return s;
  }
  return s;  // a local or unknown tag: the text
}

}  // namespace

Scalar resolve_plain(std::string_view text) {
  Scalar s;
  s.text = text;
  if (text.empty()) {
    s.type = Scalar::Type::Null;
    return s;
  }
  // Most texts start with a letter that no other type can start with.
  const char c = text[0];
  // A first character outside this set cannot begin a null, bool or number, so the text is
  // returned before any parser runs.
  if (!(is_digit(c) || c == '-' || c == '+' || c == '.' || c == '~' || c == 'n' || c == 'N' || c == 't' ||
        c == 'T' || c == 'f' || c == 'F'))
    return s;
  if (is_null_word(text)) {
    s.type = Scalar::Type::Null;
    return s;
  }
  if (parse_bool(text, s)) return s;
  switch (parse_int(text, s, /*allow_leading_zero=*/false)) {
    case IntForm::Fits:
      return s;
    case IntForm::Overflow: {
      // A decimal integer past 64 bits is a float; other radixes stay text.
      std::string_view body = text;
      // Only a prefixed form has '0' followed by a non-digit. So "18446744073709551616" becomes
      // the float 1.8446744073709552e19, while an overlong "0xFFFFFFFFFFFFFFFFF" stays text.
      if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
      if (body.size() > 1 && body[0] == '0' && !is_digit(body[1])) return s;
      s.type = Scalar::Type::Float;
      s.number = decimal_value(text);
      return s;
    }
    case IntForm::None:
      break;
  }
  // Leading zeros make text for integers only: 007 is text, 007.5 a float.
  std::string_view body = text;
  if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
  // An all-digit text with a leading zero, such as "007", stays text, while "007.5" and "00e1" go
  // on to the float grammar.
  if (body.size() > 1 && body[0] == '0' && is_digit(body[1]) &&
      body.find_first_not_of("0123456789") == std::string_view::npos)
    return s;
  // When this fails, s is untouched and the scalar remains text, as with "yes" or "-foo".
  parse_float(text, s);
  return s;
}

Scalar resolve_scalar(NodeRef node, ScalarMode mode) {
  if (node.kind() == NodeKind::Null) {
    Scalar s;
    s.type = Scalar::Type::Null;
    s.text = node.text();
    return s;
  }
  if (!node.tag().empty()) return resolve_tagged(node.text(), node.tag());
  // Only Typed mode keeps a quoted scalar as text; in Direct mode quoted and plain scalars alike
  // go through the core schema.
  if (mode == ScalarMode::Typed && node.style() == ScalarStyle::Quoted) {
    Scalar s;
    s.text = node.text();
    return s;
  }
  return resolve_plain(node.text());
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, r.ptr);
  // to_chars gives the shortest text that reads back exactly, which for a whole number has no
  // point. 1.0 gives "1", then "1.0"; 1e20 gives "1e+20" and is left alone.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string integer_text(bool negative, std::uint64_t magnitude) {
  return (negative ? "-" : "") + std::to_string(magnitude);
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Reading bytes as unsigned char keeps bytes from 0x80 up out of the control test, so UTF-8
  // passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::Null: return "unit value";
    case Scalar::Type::Bool: return s.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::Int: return "integer `" + integer_text(s.negative, s.magnitude) + "`";
    case Scalar::Type::Float: return "floating point `" + float_text(s.number) + "`";
    case Scalar::Type::Text:
    // An Invalid scalar is described by its text, as a string, not by the tag it failed.
    case Scalar::Type::Invalid: return "string " + quote_text(s.text);
  }
  // Reached only for a type value outside the enumerators.
  return "string " + quote_text(s.text);
}

std::string describe(NodeRef node, ScalarMode mode) {
  switch (node.kind()) {
    case NodeKind::Sequence: return "sequence";
    case NodeKind::Mapping: return "map";
    // Null-kind nodes come through here too and resolve to "unit value".
    default: return describe(resolve_scalar(node, mode));
  }
}

}  // namespace vesk
