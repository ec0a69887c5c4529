#include "support/yaml_tree.hpp"

#include "support/out_of_memory.hpp"
#include "support/result.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <istream>
#include <limits>
#include <streambuf>
#include <vector>

namespace vesk {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Reads the caller's text in place.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string& text) {
    char* p = text.data();
    setg(p, p, p + text.size());
  }
};

// The offset of the first byte that does not start a well-formed UTF-8
// sequence, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return i;
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    i += len;
  }
  return std::string_view::npos;
}

// yaml-cpp turns the escapes \N and \_ into the bare bytes 0x85 and 0xA0
// instead of the UTF-8 of U+0085 and U+00A0. The input is valid UTF-8, so
// these are the only ill-formed bytes a scalar can hold.
void repair_escapes(std::string& value) {
  std::size_t bad = first_invalid_utf8(value);
  if (bad == std::string_view::npos) return;
  std::string out;
  out.reserve(value.size() + 8);
  std::size_t done = 0;
  while (bad != std::string_view::npos) {
    out.append(value, done, bad - done);
    const unsigned char c = static_cast<unsigned char>(value[bad]);
    if (c >= 0x80 && c <= 0xBF) {
      out += '\xC2';
      out += static_cast<char>(c);
    } else {
      out += "\xEF\xBF\xBD";
    }
    done = bad + 1;
    const std::size_t next = first_invalid_utf8(std::string_view(value).substr(done));
    bad = next == std::string_view::npos ? next : done + next;
  }
  out.append(value, done);
  value = std::move(out);
}

Position offset_position(std::string_view text, std::size_t offset) {
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  return Position{line, static_cast<std::uint32_t>(offset - line_start + 1)};
}

Position position_of(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return Position{};
  return Position{static_cast<std::uint32_t>(mark.line) + 1, static_cast<std::uint32_t>(mark.column) + 1};
}

bool ends_word(std::string_view text, std::size_t i) {
  if (i >= text.size()) return true;
  const char c = text[i];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
}

// yaml-cpp reports a plain null without its text. Its mark points at the
// null's spelling, or, for an empty value, at whatever follows; take the
// spelling only when the mark shows a null word that is not the next key.
std::string_view null_spelling(std::string_view text, const YAML::Mark& mark) {
  if (mark.pos < 0) return {};
  std::size_t at = static_cast<std::size_t>(mark.pos);
  if (text.starts_with(kBom)) at += kBom.size();
  if (at >= text.size()) return {};
  for (std::string_view word : {"null", "Null", "NULL", "~"}) {
    if (text.substr(at, word.size()) != word || !ends_word(text, at + word.size())) continue;
    std::size_t after = at + word.size();
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < text.size() && text[after] == ':' && ends_word(text, after + 1)) return {};  // a key
    return word;
  }
  return {};
}

// An empty value's mark is the next token, often on a later line. When the
// value follows a ":" or "-" with only white space between, it stands right
// after that indicator; otherwise (a comment between) the mark is kept.
Position empty_position(std::string_view text, const YAML::Mark& mark) {
  const Position fallback = position_of(mark);
  if (mark.pos < 0 || !fallback.known()) return fallback;
  std::size_t at = static_cast<std::size_t>(mark.pos);
  if (text.starts_with(kBom)) at += kBom.size();
  if (at > text.size()) return fallback;
  std::uint32_t lines_back = 0;
  std::size_t i = at;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\r' || text[i - 1] == '\n')) {
    if (text[i - 1] == '\n') ++lines_back;
    --i;
  }
  if (i == 0 || (text[i - 1] != ':' && text[i - 1] != '-') || lines_back >= fallback.line) return fallback;
  const std::size_t line_start = text.rfind('\n', i - 1) == std::string_view::npos ? 0 : text.rfind('\n', i - 1) + 1;
  const std::size_t first = line_start == 0 && text.starts_with(kBom) ? kBom.size() : line_start;
  return Position{fallback.line - lines_back, static_cast<std::uint32_t>(i - first + 1)};
}

// Builds the tree of one document from the parser's events, and weighs
// every node by what it stands for when read out (see kAliasNodeCost).
class Handler final : public YAML::EventHandler {
 public:
  // `expansion_left`: what the aliases of the stream may still add; the
  // handler takes from it.
  Handler(TreeBuilder& builder, std::string_view text, std::uint64_t limit, std::uint64_t& expansion_left)
      : builder_(builder), text_(text), limit_(limit), expansion_left_(expansion_left) {}

  const std::optional<ReadError>& error() const { return error_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error_) return;
    const std::string_view spelling = null_spelling(text_, mark);
    remember(anchor, builder_.null(spelling, spelling.empty() ? empty_position(text_, mark) : position_of(mark)),
             kAliasNodeCost + spelling.size());
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error_) return;
    if (anchor >= anchors_.size() || anchors_[anchor] == kNone) {
      fail("the referenced anchor is not defined", mark);
      return;
    }
    const auto id = anchors_[anchor];
    if (builder_.is_open(id)) {
      fail("alias refers to a node that contains it", mark);
      return;
    }
    // A closed node's weight is final, and no larger than what the aliases
    // inside it took from the allowance plus its own nodes: sums stay far
    // from overflowing.
    const std::uint64_t weight = weights_[anchor];
    if (weight > expansion_left_) {
      fail(fmt::format("aliases expand the text past the limit of {} bytes", limit_), mark);
      return;
    }
    expansion_left_ -= weight;
    builder_.repeat(id);
    add_weight(weight);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (error_) return;
    // yaml-cpp marks an untagged plain scalar "?" and any other untagged one "!".
    ScalarStyle style = ScalarStyle::Quoted;
    std::string_view explicit_tag = tag;
    if (tag == "?") {
      style = ScalarStyle::Plain;
      explicit_tag = {};
    } else if (tag == "!") {
      explicit_tag = {};
    }
    if (first_invalid_utf8(value) == std::string_view::npos) {
      remember(anchor, builder_.scalar(style, value, explicit_tag, position_of(mark)), kAliasNodeCost + value.size());
      return;
    }
    std::string repaired = value;
    repair_escapes(repaired);
    remember(anchor, builder_.scalar(style, repaired, explicit_tag, position_of(mark)),
             kAliasNodeCost + repaired.size());
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    begin(NodeKind::Sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    begin(NodeKind::Mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { end(); }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // A collection's weight is known at its end: until then its anchor
  // names a node whose weight is still growing (no alias can use it).
  struct Open {
    YAML::anchor_t anchor;
    std::uint64_t weight;
  };

  void begin(NodeKind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    if (error_) return;
    const std::string_view explicit_tag = tag == "?" || tag == "!" ? std::string_view() : std::string_view(tag);
    remember(anchor, builder_.begin(kind, explicit_tag, position_of(mark)), 0);
    open_.push_back(Open{anchor, 0});
    add_weight(kAliasNodeCost);
  }

  void end() {
    if (error_) return;
    builder_.end();
    if (open_.empty()) return;
    const Open closed = open_.back();
    open_.pop_back();
    if (closed.anchor != 0) weights_[closed.anchor] = closed.weight;
    add_weight(closed.weight);
  }

  void add_weight(std::uint64_t weight) {
    if (!open_.empty()) open_.back().weight += weight;
  }

  // Notes the node's anchor and adds the node to the collection it is in.
  void remember(YAML::anchor_t anchor, std::uint32_t id, std::uint64_t weight) {
    if (anchor != 0) {
      if (anchor >= anchors_.size()) {
        anchors_.resize(anchor + 1, kNone);
        weights_.resize(anchor + 1, 0);
      }
      anchors_[anchor] = id;
      weights_[anchor] = weight;
    }
    add_weight(weight);
  }

  // The handler cannot stop the parser; it records the fault, ignores the
  // rest of the document and the stream reports the fault afterwards.
  void fail(std::string message, const YAML::Mark& mark) { error_ = ReadError{std::move(message), position_of(mark)}; }

  TreeBuilder& builder_;
  std::string_view text_;
  const std::uint64_t limit_;
  std::uint64_t& expansion_left_;
  std::vector<std::uint32_t> anchors_;
  std::vector<std::uint64_t> weights_;  // by anchor, like anchors_
  std::vector<Open> open_;
  std::optional<ReadError> error_;
};

}  // namespace

std::uint64_t alias_expansion_limit(std::size_t text_size) {
  return (std::uint64_t{4} << 20) + 16 * static_cast<std::uint64_t>(text_size);
}

struct YamlStream::State {
  explicit State(std::string t)
      : text(std::move(t)),
        buffer(text),
        input(&buffer),
        parser(input),
        expansion_limit(alias_expansion_limit(text.size())),
        expansion_left(expansion_limit) {}
  std::string text;
  TextBuffer buffer;
  std::istream input;
  YAML::Parser parser;
  // One allowance for the whole stream: many documents of one text must not
  // each expand as far as a single one may.
  std::uint64_t expansion_limit;
  std::uint64_t expansion_left;
  bool finished = false;
  std::optional<ReadError> failure;
};

YamlStream::YamlStream(std::string text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    state_ = std::make_unique<State>(std::string());
    state_->failure = ReadError{"the text is too large to read", Position{}};
    return;
  }
  // Texts reach paths, commands and Python: the input must be UTF-8 (escapes
  // cannot make it otherwise; yaml-cpp refuses escaped surrogates).
  const std::size_t bad = first_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    const Position at = offset_position(text, bad);
    state_ = std::make_unique<State>(std::string());
    state_->failure = ReadError{"invalid UTF-8 in the text", at};
    return;
  }
  state_ = std::make_unique<State>(std::move(text));
}

YamlStream::~YamlStream() = default;
YamlStream::YamlStream(YamlStream&&) noexcept = default;
YamlStream& YamlStream::operator=(YamlStream&&) noexcept = default;

ReadResult<std::optional<Document>> YamlStream::next_document() {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.finished) return std::optional<Document>();
  TreeBuilder builder;
  Handler handler(builder, s.text, s.expansion_limit, s.expansion_left);
  try {
    if (!s.parser.HandleNextDocument(handler)) {
      s.finished = true;
      return std::optional<Document>();
    }
  } catch (const YAML::Exception& e) {
    // The handler's own fault stands earlier in the text than the parser's.
    s.failure = handler.error() ? *handler.error() : ReadError{e.msg, position_of(e.mark)};
    return std::unexpected(*s.failure);
  } catch (const std::exception& e) {
    pass_out_of_memory();
    s.failure = ReadError{e.what(), Position{}};
    return std::unexpected(*s.failure);
  }
  if (handler.error()) {
    s.failure = *handler.error();
    return std::unexpected(*s.failure);
  }
  return std::optional<Document>(builder.finish());
}

ReadResult<std::optional<Document>> read_single_yaml_document(std::string text) {
  if (auto block = read_block_yaml(text)) return std::optional<Document>(std::move(*block));
  YamlStream stream(std::move(text));
  VESK_TRY(auto first, stream.next_document());
  if (!first) return first;
  VESK_TRY(auto second, stream.next_document());
  if (second)
    return std::unexpected(ReadError{"expected a single document, found more than one", second->root().position()});
  return first;
}

}  // namespace vesk
