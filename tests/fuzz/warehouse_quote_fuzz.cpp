// Any byte string quoted for a warehouse (Snowflake, BigQuery): reading the
// quoted text back by the warehouse's own rules gives the bytes again, and the
// lexer of the read-only check (runtime/evaluate/sql_lexer) takes it for one
// token, never for the end of one statement and the start of another.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/evaluate/sql_lexer.hpp"
#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/snowflake.hpp"

namespace snowflake_half {

namespace {

namespace conn = vesk::runtime::kind::connection;
using vesk::runtime::evaluate::SqlDialect;
using vesk::runtime::evaluate::SqlTokenKind;
using vesk::runtime::evaluate::tokenize_sql;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a Snowflake '...' literal, by Snowflake's rules: backslash
// escapes (\n \t \r \b \f \0, octal \ooo, \xhh, \uhhhh, any other character
// stands for itself) and '' for a quote. nullopt when the text is not one
// whole literal.
std::optional<std::string> read_snowflake_literal(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  const std::size_t end = quoted.size() - 1;
  while (i < end) {
    const char c = quoted[i];
    if (c == '\\') {
      if (i + 1 >= end) return std::nullopt;  // the closing quote would be escaped
      const char e = quoted[i + 1];
      switch (e) {
        case 'n': out += '\n'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'x':
          if (i + 3 < end && hex_value(quoted[i + 2]) >= 0 && hex_value(quoted[i + 3]) >= 0) {
            out += static_cast<char>(hex_value(quoted[i + 2]) * 16 + hex_value(quoted[i + 3]));
            i += 4;
            continue;
          }
          break;
        default:
          if (e >= '0' && e <= '7') {
            if (i + 3 < end && quoted[i + 2] >= '0' && quoted[i + 2] <= '7' && quoted[i + 3] >= '0' &&
                quoted[i + 3] <= '7') {
              out += static_cast<char>((e - '0') * 64 + (quoted[i + 2] - '0') * 8 + (quoted[i + 3] - '0'));
              i += 4;
              continue;
            }
            if (e == '0') {
              out += '\0';
              i += 2;
              continue;
            }
          }
          break;
      }
      out += e;
      i += 2;
    } else if (c == '\'') {
      if (i + 1 >= end || quoted[i + 1] != '\'') return std::nullopt;  // a lone quote ends the literal early
      out += '\'';
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The name inside a Snowflake "..." identifier: "" for a quote, no escapes.
std::optional<std::string> read_snowflake_identifier(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '"') {
      if (i + 2 >= quoted.size() || quoted[i + 1] != '"') return std::nullopt;
      ++i;
    }
    out += quoted[i];
  }
  return out;
}

// `sql` read by the lexer: refused, or with exactly `expected` as its
// `index`-th token of `kind` and no statement boundary anywhere.
void check_one_token(std::string_view input, const std::string& sql, std::size_t index, SqlTokenKind kind,
                     std::string_view expected) {
  const auto tokens = tokenize_sql(sql, SqlDialect::Snowflake);
  if (!tokens) return;  // a refusal is not a split
  if (tokens->size() <= index) fail("the quoted text vanished", input);
  const auto& token = (*tokens)[index];
  if (token.kind != kind || token.text != expected) fail("the quoted text is not one token", input);
  for (std::size_t k = 0; k < tokens->size(); ++k) {
    if ((*tokens)[k].is_symbol(';')) fail("a statement boundary outside the quoted text", input);
    if (k > 0 && (*tokens)[k].is_symbol('>') && (*tokens)[k - 1].is_symbol('>')) fail("a '->>' chain", input);
  }
}

}  // namespace

void fuzz_snowflake_quote(std::string_view input) {
  const std::string literal = conn::quote_snowflake_literal(input);
  if (read_snowflake_literal(literal) != std::string(input)) fail("the literal does not read back", input);
  const std::string identifier = conn::quote_snowflake_identifier(input);
  if (read_snowflake_identifier(identifier) != std::string(input)) fail("the identifier does not read back", input);

  check_one_token(input, "SELECT " + literal + " AS v", 1, SqlTokenKind::Literal, literal);
  check_one_token(input, "SELECT 1 FROM " + identifier + " WHERE TRUE", 3, SqlTokenKind::QuotedName, identifier);

  // The freshness queries, with the input as the table (split or not at its
  // first ".") and as the column.
  for (const auto& sql : {conn::snowflake_freshness_sql("DB", "PUBLIC", input, std::nullopt),
                          conn::snowflake_freshness_sql("DB", "PUBLIC", "t", std::string(input))}) {
    const auto tokens = tokenize_sql(sql, SqlDialect::Snowflake);
    if (!tokens) continue;
    for (const auto& token : *tokens)
      if (token.is_symbol(';')) fail("a statement boundary in a freshness query", input);
  }
  // A load statement of one line holding the input.
  if (input.find('\n') == std::string_view::npos && input.find('\r') == std::string_view::npos) {
    const auto statements = conn::snowflake_load_statements("S", "T", input);
    if (!input.empty()) {
      if (statements.size() != 2) fail("a line is not one INSERT", input);
      check_one_token(input, statements[1], 17, SqlTokenKind::Literal, literal);
    }
  }
}

}  // namespace snowflake_half

namespace bigquery_half {

namespace {

using vesk::runtime::evaluate::SqlDialect;
using vesk::runtime::evaluate::SqlTokenKind;
using vesk::runtime::evaluate::tokenize_sql;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s for input of %zu bytes\n", what, input.size());
  std::abort();
}

// GoogleSQL's reading of a quoted body: a backslash takes the next character
// (\n, \r, \t as control characters, any other as itself); nullopt when a
// quote byte stands unescaped inside or a backslash ends the body.
std::optional<std::string> googlesql_unescape(std::string_view quoted, char quote) {
  if (quoted.size() < 2 || quoted.front() != quote || quoted.back() != quote) return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == quote || c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\':
      case '\'':
      case '"':
      case '`': out += body[i]; break;
      default: return std::nullopt;  // an escape the quoting never writes
    }
  }
  return out;
}

}  // namespace

void fuzz_bigquery_quote(std::string_view input) {
  namespace conn = vesk::runtime::kind::connection;
  const std::string literal = conn::quote_bigquery_literal(input);
  const std::string name = conn::quote_bigquery_identifier(input);
  if (googlesql_unescape(literal, '\'') != std::optional<std::string>(input)) fail("literal does not read back", input);
  if (googlesql_unescape(name, '`') != std::optional<std::string>(input)) fail("name does not read back", input);
  if (input.find('\0') != std::string_view::npos) return;  // the lexer refuses any NUL byte

  const std::string select = "SELECT " + literal;
  auto tokens = tokenize_sql(select, SqlDialect::BigQuery);
  if (!tokens || tokens->size() != 2 || (*tokens)[1].kind != SqlTokenKind::Literal || (*tokens)[1].text != literal)
    fail("literal split or refused", input);

  const std::string from = "SELECT 1 FROM " + name;
  auto named = tokenize_sql(from, SqlDialect::BigQuery);
  if (named) {
    if (named->size() != 4 || (*named)[3].kind != SqlTokenKind::QuotedName || (*named)[3].text != name)
      fail("quoted name split", input);
  } else if (input.find_first_of("\\`") == std::string_view::npos) {
    fail("quoted name without backslashes refused", input);
  }

  // The freshness query: the table text's pieces stay inside their quotes.
  const std::string sql = conn::bigquery_freshness_sql("ds", input, std::nullopt);
  auto fresh = tokenize_sql(sql, SqlDialect::BigQuery);
  if (fresh) {
    std::size_t statements = 1;
    for (const auto& token : *fresh) statements += token.is_symbol(';');
    if (statements != 1 || fresh->back().kind != SqlTokenKind::Literal) fail("freshness query split", input);
  }
}

}  // namespace bigquery_half

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  snowflake_half::fuzz_snowflake_quote(input);
  bigquery_half::fuzz_bigquery_quote(input);
  return 0;
}
