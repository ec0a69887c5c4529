/*
 * Holds the non-template parts of reading a Value and the record mapper's error messages. charge
 * spends one unit of the shared ReadContext budget for each value read. The text accessors return
 * a node's written text in direct mode and its resolved scalar in typed mode. The message builders
 * attach a position to each error.
 */
#include "support/record_codec.hpp"

namespace vesk {

// read_with_codec calls this before every codec. Checking before the decrement keeps the unsigned
// budget from wrapping below zero.
ReadResult<void> Value::charge() const {
  if (context_->budget == 0)
    return std::unexpected(error("the document repeats its aliases too often to be read"));
  --context_->budget;
  return {};
}

bool Value::is_null() const {
  if (node_.is_null()) return true;
  // A scalar counts as null here only when it has an explicit tag that resolves to Null.
  return node_.is_scalar() && !node_.tag().empty() && scalar().type == Scalar::Type::Null;
}

ReadError Value::invalid_type(std::string_view expected) const {
  return error("invalid type: " + found() + ", expected " + std::string(expected));
}

ReadError Value::invalid_value(std::string_view expected) const {
  return error("invalid value: " + found() + ", expected " + std::string(expected));
}

ReadError Value::unexpected_scalar(const Scalar& scalar, std::string_view expected) const {
  // An Invalid scalar has an explicit tag that does not fit its text, so the message names that
  // tag instead of the wanted type.
  if (scalar.type == Scalar::Type::Invalid)
    return error("invalid value: " + describe(scalar) + ", expected a value of tag " + std::string(scalar.tag));
  return error("invalid type: " + describe(scalar) + ", expected " + std::string(expected));
}

ReadResult<std::string_view> Value::text() const {
  if (node_.is_sequence() || node_.is_mapping()) return std::unexpected(invalid_type("a string"));
  // Direct mode hands back the text as written for any scalar or null, without resolving a type.
  if (mode() == ScalarMode::Direct) return node_.text();
  const Scalar s = scalar();
  if (s.type == Scalar::Type::Text) return s.text;
  return std::unexpected(unexpected_scalar(s, "a string"));
}

ReadResult<std::string_view> Value::variant_name() const {
  if (node_.is_sequence() || node_.is_mapping()) return std::unexpected(invalid_type("variant identifier"));
  if (mode() == ScalarMode::Direct) return node_.text();
  const Scalar s = scalar();
  if (s.type == Scalar::Type::Text) return s.text;
  return std::unexpected(unexpected_scalar(s, "variant identifier"));
}

ReadError missing_field(std::string_view key, Position position) {
  return ReadError{"missing field `" + std::string(key) + "`", position};
}

ReadError duplicate_field(std::string_view key, Position position) {
  return ReadError{"duplicate field `" + std::string(key) + "`", position};
}

ReadError unknown_variant(std::string_view given, const std::string_view* names, std::size_t count,
                          Position position) {
  std::string message = "unknown variant `" + std::string(given) + "`, ";
  auto quoted = [&](std::size_t i) { return "`" + std::string(names[i]) + "`"; };
  if (count == 0) {
    message += "there are no variants";
  } else if (count == 1) {
    message += "expected " + quoted(0);
  } else if (count == 2) {
    message += "expected " + quoted(0) + " or " + quoted(1);
  } else {
    // For example, `x` against names a, b, c gives "unknown variant `x`, expected one of `a`, `b`,
    // `c`".
    message += "expected one of ";
    for (std::size_t i = 0; i < count; ++i) message += (i ? ", " : "") + quoted(i);
  }
  return ReadError{std::move(message), position};
}

}  // namespace vesk
