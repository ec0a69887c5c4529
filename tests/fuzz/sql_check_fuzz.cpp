// Any byte string, in every dialect: the check never crashes; a refusal has a
// message (the SQL text itself when it is not a query); and a text it accepts
// is one statement to an independent statement splitter written here, under
// the check's own reading of each dialect and under every other reading of the
// forms the check treats as uncertain (escapes after a prefix, backslashes in
// quoted names, nested comments, '/*/', a lone carriage return ending a line
// comment, `$` inside names). Accepted text also begins with a query word.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "runtime/evaluate/sql_check.hpp"

namespace {

using vesk::runtime::evaluate::require_select_only;
using vesk::runtime::evaluate::SqlCheckError;
using vesk::runtime::evaluate::SqlDialect;

// One way of reading the forms whose reading is uncertain; all false is the
// reading the check itself takes.
struct Reading {
  bool prefixed_flip = false;        // a literal right after a word: the other escape rule
  bool names_flip = false;           // BigQuery `name` without, Snowflake "name" with backslash escapes
  bool nesting_flip = false;         // block comments nest where they do not, and the reverse
  bool shared_star = false;          // "/*/" both opens and closes a comment
  bool cr_ends_comment = false;      // a lone \r ends a line comment
  bool dollar_ends_names = false;    // `$` is no name byte, so a$$...$$ is a name and a literal
};

constexpr Reading kReadings[] = {
    {},
    {.prefixed_flip = true},
    {.names_flip = true},
    {.nesting_flip = true},
    {.shared_star = true},
    {.cr_ends_comment = true},
    {.dollar_ends_names = true},
    {true, true, true, true, true, true},
};

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The number of non-empty statements in `s`, cut at `;` (and at Snowflake's
// `->>`, written `>>`), or nullopt when a literal or comment is unterminated.
std::optional<int> count_statements(std::string_view s, SqlDialect d, const Reading& r) {
  const bool bq = d == SqlDialect::BigQuery;
  const bool duck = d == SqlDialect::DuckDb;
  const bool sf = d == SqlDialect::Snowflake;
  const std::size_t n = s.size();
  auto at = [&](std::size_t k) -> char { return k < n ? s[k] : '\0'; };
  auto name_byte = [&](unsigned char c) {
    return alnum(c) || c == '_' || c >= 0x80 || (c == '$' && !bq && !r.dollar_ends_names);
  };
  int count = 0;
  bool content = false;    // the current statement has a token
  bool after_word = false; // the byte before is the end of a word
  std::size_t i = 0;
  // Scans a quoted body from `k` to just past `close`.
  auto scan = [&](std::size_t k, std::string_view close, bool escapes, bool doubling,
                  bool one_line) -> std::optional<std::size_t> {
    for (;;) {
      if (k >= n) return std::nullopt;
      if (escapes && s[k] == '\\') {
        k += 2;
        continue;
      }
      if (s.substr(k).starts_with(close)) {
        if (doubling && at(k + 1) == close[0]) {
          k += 2;
          continue;
        }
        return k + close.size();
      }
      if (one_line && (s[k] == '\n' || s[k] == '\r')) return std::nullopt;
      ++k;
    }
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool word_before = after_word;
    after_word = false;
    if ((c == '-' && at(i + 1) == '-') || (bq && c == '#') || (sf && c == '/' && at(i + 1) == '/')) {
      while (i < n && s[i] != '\n' && !(r.cr_ends_comment && s[i] == '\r')) ++i;
    } else if (c == '/' && at(i + 1) == '*') {
      const bool nests = duck != r.nesting_flip;
      int depth = 1;
      i += 2;
      if (r.shared_star && at(i) == '/') {
        ++i;
        depth = 0;
      }
      while (depth > 0) {
        if (i >= n) return std::nullopt;
        if (s[i] == '*' && at(i + 1) == '/') {
          --depth;
          i += 2;
        } else if (nests && s[i] == '/' && at(i + 1) == '*') {
          ++depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '\'' || (bq && c == '"')) {
      bool escapes = !duck;
      if (word_before && r.prefixed_flip) escapes = !escapes;
      const bool triple = bq && at(i + 1) == s[i] && at(i + 2) == s[i];
      const auto end = scan(i + (triple ? 3 : 1), s.substr(i, triple ? 3 : 1), escapes, !bq, bq && !triple);
      if (!end) return std::nullopt;
      i = *end;
      content = true;
    } else if ((c == '"' && !bq) || (bq && c == '`')) {
      const bool escapes = !duck && (bq != r.names_flip);
      const auto end = scan(i + 1, s.substr(i, 1), escapes, !bq, bq);
      if (!end) return std::nullopt;
      i = *end;
      content = true;
    } else if (c == '$' && !bq) {
      // Dollar quoting at the start of a token ($ inside a name was taken by
      // the name, unless this reading ends names there): $$, and $tag$ in DuckDB.
      std::size_t k = i + 1;
      if (duck && (std::isalpha(static_cast<unsigned char>(at(k))) || at(k) == '_' ||
                   static_cast<unsigned char>(at(k)) >= 0x80)) {
        while (k < n && (alnum(static_cast<unsigned char>(s[k])) || s[k] == '_' ||
                         static_cast<unsigned char>(s[k]) >= 0x80))
          ++k;
      }
      if (at(k) == '$') {
        const std::string_view tag = s.substr(i, k + 1 - i);
        const auto close = s.find(tag, k + 1);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + tag.size();
      } else {
        const std::size_t name = ++i;
        while (i < n && name_byte(static_cast<unsigned char>(s[i]))) ++i;
        after_word = i > name;  // $1, $name; a lone `$` is punctuation
      }
      content = true;
    } else if (name_byte(c)) {
      while (i < n && name_byte(static_cast<unsigned char>(s[i]))) ++i;
      after_word = true;
      content = true;
    } else if (c == ';' || (sf && c == '>' && at(i + 1) == '>')) {
      if (content) ++count;
      content = false;
      i += c == ';' ? 1 : 2;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else {
      ++i;
      content = true;
    }
  }
  return count + (content ? 1 : 0);
}

// Whether the first word after blanks, comments and `(` begins a query.
bool starts_with_query_word(std::string_view s, SqlDialect d) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '(') {
      ++i;
    } else if (s.substr(i).starts_with("--") || (d == SqlDialect::BigQuery && c == '#') ||
               (d == SqlDialect::Snowflake && s.substr(i).starts_with("//"))) {
      i = s.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (s.substr(i).starts_with("/*")) {
      i = s.find("*/", i + 2);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else {
      break;
    }
  }
  std::size_t j = i;
  while (j < s.size() && (alnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  const std::string_view word = s.substr(i, j - i);
  auto is = [&](std::string_view w) {
    if (word.size() != w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(word[k])) != w[k]) return false;
    return true;
  };
  return is("SELECT") || is("WITH") || is("VALUES") || is("FROM") || is("TABLE");
}

[[noreturn]] void fail(const char* what, SqlDialect d, std::string_view text) {
  std::fprintf(stderr, "%s (dialect %d): \"%.*s\"\n", what, static_cast<int>(d), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const SqlDialect d : {SqlDialect::DuckDb, SqlDialect::BigQuery, SqlDialect::Snowflake}) {
    const auto checked = require_select_only(text, d);
    if (!checked) {
      const SqlCheckError& e = checked.error();
      if (e.kind == SqlCheckError::Kind::NotQuery && e.display() != text) fail("refusal does not show the text", d, text);
      if (e.kind == SqlCheckError::Kind::Syntax && e.display().empty()) fail("empty error message", d, text);
      continue;
    }
    if (!starts_with_query_word(text, d)) fail("accepted text does not begin with a query word", d, text);
    for (const Reading& reading : kReadings) {
      const auto count = count_statements(text, d, reading);
      if (count != 1) fail("accepted text is not one statement to the splitter", d, text);
    }
  }
  return 0;
}
