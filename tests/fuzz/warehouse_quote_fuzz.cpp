// Warehouse quoting, for any byte string: reading the quoted text back by the
// warehouse's own escape rules gives the input unchanged, and the SQL lexer
// never sees the quoted text end early (it is one token, or, for a quoted name
// whose backslashes some readers take literally, refused as ambiguous).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/evaluate/sql_lexer.hpp"
#include "runtime/kind/connection/bigquery.hpp"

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_bigquery_quote(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
