#include "runtime/evaluate/sql_lexer.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vesk::runtime::evaluate {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes of unquoted names, keywords and numbers; every non-ASCII byte counts,
// as DuckDB takes them for name characters.
bool is_word_byte(unsigned char c) { return is_ascii_letter(c) || is_digit(c) || c == '_' || c >= 0x80; }
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// DuckDB's dollar-quote tags: a letter or underscore first, then also digits.
bool is_tag_start(unsigned char c) { return is_ascii_letter(c) || c == '_' || c >= 0x80; }
bool is_tag_byte(unsigned char c) { return is_tag_start(c) || is_digit(c); }

// How the body of a quoted token is read.
struct QuoteRule {
  std::string_view close;    // the closing delimiter
  bool doubling = false;     // a one-byte closing quote written twice stands for itself
  bool backslash = false;    // a backslash takes the next byte with it
  bool single_line = false;  // a line break that is not escaped leaves the token unterminated
};

bool starts_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return at <= text.size() && text.substr(at).starts_with(prefix);
}

// The offset just past the closing delimiter of a body that begins at `from`,
// or nullopt when the text (or, for a single-line token, the line) ends first.
std::optional<std::size_t> find_close(std::string_view sql, std::size_t from, const QuoteRule& rule) {
  std::size_t i = from;
  while (i < sql.size()) {
    const char c = sql[i];
    if (rule.backslash && c == '\\') {
      if (i + 1 >= sql.size()) return std::nullopt;
      i += 2;
      continue;
    }
    if (starts_at(sql, i, rule.close)) {
      if (rule.doubling && starts_at(sql, i + 1, rule.close)) {
        i += 2;
        continue;
      }
      return i + rule.close.size();
    }
    if (rule.single_line && (c == '\n' || c == '\r')) return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

class Lexer {
 public:
  Lexer(std::string_view sql, SqlDialect dialect) : sql_(sql), dialect_(dialect) {}

  TextResult<std::vector<SqlToken>> run() {
    if (const auto nul = sql_.find('\0'); nul != std::string_view::npos) return fail("NUL byte", nul);
    std::size_t i = 0;
    while (i < sql_.size()) {
      const auto c = static_cast<unsigned char>(sql_[i]);
      if (is_space(c)) {
        ++i;
      } else if (starts_at(sql_, i, "--") || (dialect_ == SqlDialect::BigQuery && c == '#') ||
                 (dialect_ == SqlDialect::Snowflake && starts_at(sql_, i, "//"))) {
        VESK_TRY(i, line_comment(i));
      } else if (starts_at(sql_, i, "/*")) {
        VESK_TRY(i, block_comment(i));
      } else if (c == '\'' || (c == '"' && dialect_ == SqlDialect::BigQuery)) {
        VESK_TRY(i, string_literal(i));
      } else if (c == '"' || (c == '`' && dialect_ == SqlDialect::BigQuery)) {
        VESK_TRY(i, quoted_name(i));
      } else if (c == '$' && dialect_ != SqlDialect::BigQuery) {
        VESK_TRY(i, dollar(i));
      } else if (is_word_byte(c)) {
        VESK_TRY(i, word(i, i));
      } else {
        push(SqlTokenKind::Symbol, i, i + 1);
        ++i;
      }
    }
    return std::move(tokens_);
  }

 private:
  std::unexpected<TextError> fail(std::string_view what, std::size_t at) const {
    return std::unexpected(TextError{fmt::format("{} at {}", what, sql_position(sql_, at))});
  }

  void push(SqlTokenKind kind, std::size_t begin, std::size_t end) {
    tokens_.push_back(SqlToken{kind, sql_.substr(begin, end - begin), begin});
  }

  // Whether the byte before `at` ends a word token: a quote there may belong
  // to a prefixed literal (E'', X'', r'', b'', ...).
  bool after_word(std::size_t at) const {
    if (tokens_.empty()) return false;
    const SqlToken& last = tokens_.back();
    return last.kind == SqlTokenKind::Word && last.offset + last.text.size() == at;
  }

  // Reads a quoted token whose body begins at `body` with `rule`; with `other`,
  // also with that rule, and refuses the token when the two end it apart.
  TextResult<std::size_t> quoted(SqlTokenKind kind, std::size_t start, std::size_t body, const QuoteRule& rule,
                                 const std::optional<QuoteRule>& other) {
    const auto end = find_close(sql_, body, rule);
    const std::string_view what = kind == SqlTokenKind::QuotedName ? "quoted name" : "string literal";
    if (other && find_close(sql_, body, *other) != end)
      return fail(fmt::format("ambiguous backslash in the {} starting", what), start);
    if (!end) return fail(fmt::format("unterminated {} starting", what), start);
    push(kind, start, *end);
    return *end;
  }

  TextResult<std::size_t> string_literal(std::size_t i) {
    const bool prefixed = after_word(i);
    switch (dialect_) {
      case SqlDialect::DuckDb: {
        const QuoteRule plain{"'", true, false, false};
        return quoted(SqlTokenKind::Literal, i, i + 1, plain,
                      prefixed ? std::optional(QuoteRule{"'", true, true, false}) : std::nullopt);
      }
      case SqlDialect::Snowflake: {
        const QuoteRule escaped{"'", true, true, false};
        return quoted(SqlTokenKind::Literal, i, i + 1, escaped,
                      prefixed ? std::optional(QuoteRule{"'", true, false, false}) : std::nullopt);
      }
      case SqlDialect::BigQuery: break;
    }
    const std::string_view quote = sql_.substr(i, 1);
    const std::string triple(3, quote[0]);
    const bool is_triple = starts_at(sql_, i, triple);
    const std::size_t open = is_triple ? 3 : 1;
    const std::string_view close = is_triple ? sql_.substr(i, 3) : quote;
    const QuoteRule escaped{close, false, true, !is_triple};
    return quoted(SqlTokenKind::Literal, i, i + open, escaped,
                  prefixed ? std::optional(QuoteRule{close, false, false, !is_triple}) : std::nullopt);
  }

  TextResult<std::size_t> quoted_name(std::size_t i) {
    switch (dialect_) {
      case SqlDialect::DuckDb:
        return quoted(SqlTokenKind::QuotedName, i, i + 1, QuoteRule{"\"", true, false, false}, std::nullopt);
      case SqlDialect::Snowflake:
        return quoted(SqlTokenKind::QuotedName, i, i + 1, QuoteRule{"\"", true, false, false},
                      QuoteRule{"\"", true, true, false});
      case SqlDialect::BigQuery: break;
    }
    return quoted(SqlTokenKind::QuotedName, i, i + 1, QuoteRule{"`", false, true, true},
                  QuoteRule{"`", false, false, true});
  }

  // `$` outside a literal, in DuckDB or Snowflake: a dollar-quoted string, or a
  // parameter or variable ($1, $name), or a lone `$`.
  TextResult<std::size_t> dollar(std::size_t i) {
    std::size_t j = i + 1;
    if (dialect_ == SqlDialect::DuckDb && j < sql_.size() && is_tag_start(static_cast<unsigned char>(sql_[j]))) {
      while (j < sql_.size() && is_tag_byte(static_cast<unsigned char>(sql_[j]))) ++j;
    }
    if (j < sql_.size() && sql_[j] == '$') {
      const std::string_view delimiter = sql_.substr(i, j + 1 - i);
      const auto close = sql_.find(delimiter, j + 1);
      if (close == std::string_view::npos) return fail("unterminated dollar-quoted string starting", i);
      push(SqlTokenKind::Literal, i, close + delimiter.size());
      return close + delimiter.size();
    }
    if (i + 1 < sql_.size() && is_word_byte(static_cast<unsigned char>(sql_[i + 1]))) return word(i, i + 1);
    push(SqlTokenKind::Symbol, i, i + 1);
    return i + 1;
  }

  // A word from `start`, whose name bytes begin at `from`. DuckDB and Snowflake
  // names may hold `$`; see the header for why some of them are refused.
  TextResult<std::size_t> word(std::size_t start, std::size_t from) {
    std::size_t end = from;
    const bool dollar_names = dialect_ != SqlDialect::BigQuery;
    while (end < sql_.size()) {
      const auto c = static_cast<unsigned char>(sql_[end]);
      if (!is_word_byte(c) && !(dollar_names && c == '$')) break;
      ++end;
    }
    const std::string_view name = sql_.substr(from, end - from);
    if (dialect_ == SqlDialect::DuckDb) {
      if (const auto d = name.find('$'); d != std::string_view::npos)
        return fail("'$' inside a name could open a dollar-quoted string", from + d);
    } else if (dialect_ == SqlDialect::Snowflake) {
      if (const auto d = sql_.substr(start, end - start).find("$$"); d != std::string_view::npos)
        return fail("'$$' inside a name could open a dollar-quoted string", start + d);
    }
    push(SqlTokenKind::Word, start, end);
    return end;
  }

  // A line comment from `i` up to (not including) its line break.
  TextResult<std::size_t> line_comment(std::size_t i) {
    const auto eol = sql_.find_first_of("\r\n", i);
    if (eol == std::string_view::npos) return sql_.size();
    if (sql_[eol] == '\r' && !starts_at(sql_, eol + 1, "\n"))
      return fail("carriage return without line feed ends a comment ambiguously", eol);
    return eol;
  }

  TextResult<std::size_t> block_comment(std::size_t i) {
    if (starts_at(sql_, i + 2, "/")) return fail("ambiguous comment opening '/*/'", i);
    for (std::size_t j = i + 2; j < sql_.size(); ++j) {
      if (starts_at(sql_, j, "*/")) return j + 2;
      if (starts_at(sql_, j, "/*")) return fail("nested block comment", j);
    }
    return fail("unterminated block comment starting", i);
  }

  std::string_view sql_;
  SqlDialect dialect_;
  std::vector<SqlToken> tokens_;
};

}  // namespace

bool sql_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool SqlToken::is_keyword(std::string_view keyword) const {
  return kind == SqlTokenKind::Word && sql_iequals(text, keyword);
}

std::string sql_position(std::string_view sql, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < sql.size(); ++i) {
    const auto c = static_cast<unsigned char>(sql[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

TextResult<std::vector<SqlToken>> tokenize_sql(std::string_view sql, SqlDialect dialect) {
  return Lexer(sql, dialect).run();
}

}  // namespace vesk::runtime::evaluate
