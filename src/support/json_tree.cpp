#include "support/json_tree.hpp"

#include <charconv>
#include <exception>
#include <limits>

#include "support/utf8.hpp"

namespace vesk {
namespace {

using Json = nlohmann::json;

// nlohmann's SAX events carry no positions. Events come in token order, so a
// second, trivial scan of the (so far valid) text finds each token's start.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) i_ = line_start_ = 3;
  }

  // The start of the next token, after which the scan moves past it.
  Position next_token() {
    skip_separators();
    const Position at{line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)};
    if (i_ >= text_.size()) return at;
    const char c = text_[i_];
    if (c == '{' || c == '[' || c == '}' || c == ']') {
      ++i_;
    } else if (c == '"') {
      ++i_;
      while (i_ < text_.size() && text_[i_] != '"') i_ += text_[i_] == '\\' ? 2 : 1;
      ++i_;
    } else {
      while (i_ < text_.size() && !is_separator(text_[i_]) && text_[i_] != ']' && text_[i_] != '}') ++i_;
    }
    return at;
  }

 private:
  static bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':'; }

  void skip_separators() {
    while (i_ < text_.size() && is_separator(text_[i_])) {
      if (text_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
};

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Position{line, static_cast<std::uint32_t>(offset - line_start + 1)};
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
// keeps only what follows the first ": ".
std::string parse_error_text(const std::string& what) {
  const auto colon = what.find(": ");
  return utf8_lossy(colon == std::string::npos ? what : what.substr(colon + 2));
}

class Sax {
 public:
  explicit Sax(std::string_view text) : text_(text), locator_(text) {}

  bool null() {
    builder_.null("null", locator_.next_token());
    return true;
  }
  bool boolean(bool value) {
    builder_.scalar(ScalarStyle::Plain, value ? "true" : "false", {}, locator_.next_token());
    return true;
  }
  bool number_integer(Json::number_integer_t value) { return number(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(value); }
  bool number_float(Json::number_float_t, const Json::string_t& lexeme) {
    builder_.scalar(ScalarStyle::Plain, lexeme, {}, locator_.next_token());
    return true;
  }
  bool string(Json::string_t& value) {
    builder_.scalar(ScalarStyle::Quoted, value, {}, locator_.next_token());
    return true;
  }
  bool binary(Json::binary_t&) { return true; }  // never produced by JSON text
  bool start_object(std::size_t) {
    builder_.begin(NodeKind::Mapping, {}, locator_.next_token());
    return true;
  }
  bool key(Json::string_t& value) { return string(value); }
  bool end_object() {
    locator_.next_token();
    builder_.end();
    return true;
  }
  bool start_array(std::size_t) {
    builder_.begin(NodeKind::Sequence, {}, locator_.next_token());
    return true;
  }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ReadError{parse_error_text(ex.what()), position_at(text_, offset > 0 ? offset - 1 : 0)};
    return false;
  }

  TreeBuilder& builder() { return builder_; }
  const std::optional<ReadError>& error() const { return error_; }

 private:
  template <class N>
  bool number(N value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    builder_.scalar(ScalarStyle::Plain, std::string_view(buf, r.ptr), {}, locator_.next_token());
    return true;
  }

  std::string_view text_;
  Locator locator_;
  TreeBuilder builder_;
  std::optional<ReadError> error_;
};

}  // namespace

ReadResult<Document> read_json_tree(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ReadError{"the text is too large to read", Position{}});
  Sax sax(text);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    if (!ok || sax.error()) {
      if (sax.error()) return std::unexpected(*sax.error());
      return std::unexpected(ReadError{"invalid JSON", Position{}});
    }
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{parse_error_text(e.what()), Position{}});
  }
  return sax.builder().finish();
}

std::string dump_json(const nlohmann::ordered_json& value, JsonLayout layout) {
  return value.dump(layout == JsonLayout::Pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value, JsonLayout layout) {
  return value.dump(layout == JsonLayout::Pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesk
