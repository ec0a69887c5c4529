#include "support/json_tree.hpp"

#include <charconv>
#include <exception>
#include <limits>

#include "support/out_of_memory.hpp"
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
  Sax(std::string_view text, const std::vector<JsonShape>* shapes) : text_(text), locator_(text), shapes_(shapes) {
    if (shapes_ != nullptr && !shapes_->empty()) pending_ = 0;
  }

  bool null() {
    const Position at = locator_.next_token();
    if (skipping()) return true;
    builder_.null("null", at);
    return true;
  }
  bool boolean(bool value) { return scalar(ScalarStyle::Plain, value ? "true" : "false"); }
  bool number_integer(Json::number_integer_t value) { return number(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(value); }
  bool number_float(Json::number_float_t, const Json::string_t& lexeme) {
    return scalar(ScalarStyle::Plain, lexeme);
  }
  bool string(Json::string_t& value) { return scalar(ScalarStyle::Quoted, value); }
  bool binary(Json::binary_t&) { return true; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(NodeKind::Mapping); }
  bool key(Json::string_t& value) {
    const Position at = locator_.next_token();
    if (skip_depth_ > 0) return true;
    const std::uint32_t shape = frames_.empty() ? JsonShape::kAll : frames_.back();
    if (shape == JsonShape::kAll) {
      pending_ = JsonShape::kAll;
    } else {
      const JsonShape& s = (*shapes_)[shape];
      pending_ = s.each;
      for (const auto& [name, member] : s.keys)
        if (name == value) pending_ = member;
      if (pending_ == JsonShape::kNone) return true;  // the value is skipped, the key too
    }
    builder_.scalar(ScalarStyle::Quoted, value, {}, at);
    return true;
  }
  bool end_object() {
    locator_.next_token();
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    builder_.end();
    pending_ = frames_.empty() || frames_.back() == JsonShape::kAll ? JsonShape::kAll : JsonShape::kNone;
    return true;
  }
  bool start_array(std::size_t) { return open(NodeKind::Sequence); }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ReadError{parse_error_text(ex.what()), position_at(text_, offset > 0 ? offset - 1 : 0)};
    return false;
  }

  TreeBuilder& builder() { return builder_; }
  const std::optional<ReadError>& error() const { return error_; }

 private:
  // Whether the value now starting is left unbuilt: it lies inside a skipped
  // value, or in a pruned collection that keeps no value here.
  bool skipping() const {
    return skip_depth_ > 0 || (pending_ == JsonShape::kNone && !frames_.empty() && frames_.back() != JsonShape::kAll);
  }

  bool open(NodeKind kind) {
    const Position at = locator_.next_token();
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    builder_.begin(kind, {}, at);
    frames_.push_back(pending_);
    // Members of a pruned object get their shape from their key; elements of
    // a pruned array are skipped.
    if (pending_ != JsonShape::kAll) pending_ = JsonShape::kNone;
    return true;
  }

  bool scalar(ScalarStyle style, std::string_view text) {
    const Position at = locator_.next_token();
    if (skipping()) return true;
    builder_.scalar(style, text, {}, at);
    return true;
  }

  template <class N>
  bool number(N value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return scalar(ScalarStyle::Plain, std::string_view(buf, r.ptr));
  }

  std::string_view text_;
  Locator locator_;
  const std::vector<JsonShape>* shapes_;
  // The shape of each open collection, innermost last (kAll when not pruned).
  std::vector<std::uint32_t> frames_;
  // The shape of the next value: chosen by its key in a pruned object, kAll
  // inside whole values, kNone where nothing is kept.
  std::uint32_t pending_ = JsonShape::kAll;
  std::size_t skip_depth_ = 0;  // open collections inside a skipped value
  TreeBuilder builder_;
  std::optional<ReadError> error_;
};

ReadResult<Document> read_tree(std::string_view text, const std::vector<JsonShape>* shapes) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ReadError{"the text is too large to read", Position{}});
  Sax sax(text, shapes);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    if (!ok || sax.error()) {
      if (sax.error()) return std::unexpected(*sax.error());
      return std::unexpected(ReadError{"invalid JSON", Position{}});
    }
  } catch (const std::exception& e) {
    pass_out_of_memory();
    return std::unexpected(ReadError{parse_error_text(e.what()), Position{}});
  }
  return sax.builder().finish();
}

}  // namespace

ReadResult<Document> read_json_tree(std::string_view text) { return read_tree(text, nullptr); }

bool json_nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

ReadResult<Document> read_json_tree_pruned(std::string_view text, const std::vector<JsonShape>& shapes) {
  return read_tree(text, &shapes);
}

std::string dump_json(const nlohmann::ordered_json& value, JsonLayout layout) {
  return value.dump(layout == JsonLayout::Pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value, JsonLayout layout) {
  return value.dump(layout == JsonLayout::Pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesk
