#include "support/yaml_tree.hpp"

#include <limits>

#include "support/utf8.hpp"

namespace vesk {
namespace {

// Deeper texts are left to yaml-cpp, which has its own limit.
constexpr int kMaxDepth = 64;
constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A word that stands alone as a plain scalar here: what the writer emits
// plain (null, booleans, numbers) and nothing that could mean more.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

bool is_null_word(std::string_view word) {
  return word == "null" || word == "Null" || word == "NULL";
}

// Reads the block form the YAML writer emits: block mappings whose keys are
// double-quoted texts on one line, block sequences, double-quoted texts on
// one line, plain words and the empty flow collections. Anything else (a
// comment, a tab, an anchor, a tag, a single-quoted or block scalar, a plain
// key, an empty value, a document marker, ...) makes it give up, and the
// caller reads the text through yaml-cpp instead. What it accepts it reads
// node for node as yaml-cpp does, positions included.
class BlockReader {
 public:
  explicit BlockReader(std::string_view text) : text_(text) {}

  std::optional<Document> read() {
    if (!next_line() || indent_ != 0) return std::nullopt;
    if (!node(0, 0)) return std::nullopt;
    // Nothing but blank lines may follow the root.
    if (indent_ != kEnd) return std::nullopt;
    return builder_.finish();
  }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0'; }
  bool ends_indicator(std::size_t ahead) const {
    return i_ + ahead >= text_.size() || text_[i_ + ahead] == ' ' || text_[i_ + ahead] == '\n';
  }
  Position here() const {
    return Position{line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)};
  }
  std::size_t column() const { return i_ - line_start_; }

  // Moves to the first character of the next line that holds any, and notes
  // its indentation (kEnd at the end of the text). A tab, a carriage return
  // or a comment gives up.
  bool next_line() {
    while (true) {
      std::size_t spaces = 0;
      while (peek() == ' ') ++i_, ++spaces;
      if (at_end()) {
        indent_ = kEnd;
        return true;
      }
      const char c = peek();
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
        continue;
      }
      if (c == '\t' || c == '\r' || c == '#') return false;
      indent_ = spaces;
      return true;
    }
  }

  // Only spaces may follow a value on its line; then on to the next line.
  bool end_of_line() {
    while (peek() == ' ') ++i_;
    if (at_end()) {
      indent_ = kEnd;
      return true;
    }
    if (peek() != '\n') return false;
    ++i_;
    ++line_;
    line_start_ = i_;
    return next_line();
  }

  // A double-quoted text on one line, decoded into `out`.
  bool quoted(std::string& out) {
    out.clear();
    ++i_;  // the opening quote
    while (true) {
      if (at_end()) return false;
      const char c = text_[i_];
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (byte < 0x20 || byte == 0x7F) return false;
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      const char e = peek(1);
      i_ += 2;
      std::size_t digits = 0;
      switch (e) {
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1B'; break;
        case ' ': out += ' '; break;
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'L': out += "\xE2\x80\xA8"; break;
        case 'P': out += "\xE2\x80\xA9"; break;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: return false;
      }
      if (digits == 0) continue;
      char32_t value = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        if (!is_hex(peek())) return false;
        value = value * 16 + hex_value(peek());
        ++i_;
      }
      if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
      append_utf8(out, value);
    }
  }

  // Whether a key (a double-quoted text followed by ": " or ":" at the end
  // of its line) starts here; the position stays where it was.
  bool key_ahead() {
    const std::size_t at = i_;
    const bool key = quoted(scratch_) && i_ - at <= kMaxImplicitKeyBytes && peek() == ':' && ends_indicator(1);
    i_ = at;
    return key;
  }

  // A block collection whose first character is here, at column `indent`;
  // a mapping gives up on its own when its first text is no key.
  bool node(std::size_t indent, int depth) {
    if (depth > kMaxDepth) return false;
    if (peek() == '-' && ends_indicator(1)) return sequence(indent, depth);
    if (peek() == '"') return mapping(indent, depth);
    return false;
  }

  bool mapping(std::size_t indent, int depth) {
    builder_.begin(NodeKind::Mapping, {}, here());
    while (true) {
      if (peek() != '"') return false;
      const Position at = here();
      const std::size_t start = i_;
      if (!quoted(scratch_) || i_ - start > kMaxImplicitKeyBytes || peek() != ':' || !ends_indicator(1)) return false;
      builder_.scalar(ScalarStyle::Quoted, scratch_, {}, at);
      ++i_;
      if (!value(indent, depth, false)) return false;
      if (indent_ == kEnd || indent_ < indent) break;
      if (indent_ > indent) return false;
    }
    builder_.end();
    return true;
  }

  bool sequence(std::size_t indent, int depth) {
    builder_.begin(NodeKind::Sequence, {}, here());
    while (true) {
      if (peek() != '-' || !ends_indicator(1)) return false;
      ++i_;
      if (!value(indent, depth, true)) return false;
      if (indent_ == kEnd || indent_ < indent) break;
      if (indent_ > indent) return false;
    }
    builder_.end();
    return true;
  }

  // The value after a key's ":" or an entry's "-" of a collection at column
  // `indent`: on the same line, or a collection on the lines after it. Only
  // an entry's value may be a collection that starts on its line ("- - x",
  // "- "k": v").
  bool value(std::size_t indent, int depth, bool entry) {
    while (peek() == ' ') ++i_;
    if (at_end() || peek() == '\n') {
      if (!end_of_line()) return false;
      // An empty value is left to yaml-cpp.
      if (indent_ == kEnd || indent_ <= indent) return false;
      return node(indent_, depth + 1);
    }
    if (entry && ((peek() == '-' && ends_indicator(1)) || (peek() == '"' && key_ahead())))
      return node(column(), depth + 1);
    return inline_value();
  }

  // A text, a word, "{}" or "[]", and nothing more on its line.
  bool inline_value() {
    const Position at = here();
    const char c = peek();
    if (c == '"') {
      if (!quoted(scratch_)) return false;
      builder_.scalar(ScalarStyle::Quoted, scratch_, {}, at);
    } else if ((c == '{' && peek(1) == '}') || (c == '[' && peek(1) == ']')) {
      builder_.begin(c == '{' ? NodeKind::Mapping : NodeKind::Sequence, {}, at);
      builder_.end();
      i_ += 2;
    } else {
      const std::size_t start = i_;
      while (!at_end() && is_word_char(peek())) ++i_;
      const std::string_view word = text_.substr(start, i_ - start);
      if (word.empty() || word == "-") return false;
      if (is_null_word(word)) {
        builder_.null(word, at);
      } else {
        builder_.scalar(ScalarStyle::Plain, word, {}, at);
      }
    }
    return end_of_line();
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // The indentation of the line the reader stands on, kEnd at the end.
  std::size_t indent_ = 0;
  std::string scratch_;
  TreeBuilder builder_;
};

}  // namespace

std::optional<Document> read_block_yaml(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() || !is_valid_utf8(text)) return std::nullopt;
  return BlockReader(text).read();
}

}  // namespace vesk
