#include "runtime/evaluate/sql_check.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace vesk::runtime::evaluate {

namespace {

// Words that begin a statement which is not a query. In a place where a
// statement may begin inside a query (after `(` or a set operator) they mark a
// data-changing or utility statement hidden in it.
constexpr std::array kStatementWords = {
    "ALTER",   "ATTACH", "BEGIN",   "CALL",    "CHECKPOINT", "COMMIT",  "COPY",   "CREATE",  "DECLARE",
    "DELETE",  "DETACH", "DROP",    "EXEC",    "EXECUTE",    "EXPLAIN", "EXPORT", "GRANT",   "INSERT",
    "INSTALL", "LOAD",   "MERGE",   "PRAGMA",  "PREPARE",    "REPLACE", "REVOKE", "ROLLBACK", "SET",
    "TRUNCATE", "UNDROP", "UNLOAD", "UPDATE",  "UPSERT",     "VACUUM",
};

// Of those, the ones whose statement form may go on with `(`: COPY (SELECT ...)
// TO ..., EXPLAIN (ANALYZE) ... . For the others a `(` after the word makes a
// function call, as Snowflake's insert(...) or replace(...).
constexpr std::array kParenStatementWords = {"COPY", "EXPLAIN"};

// Words after which a set operation's right-hand query begins.
constexpr std::array kSetOperatorWords = {"UNION", "INTERSECT", "EXCEPT", "MINUS", "ALL", "DISTINCT"};

template <std::size_t N>
bool is_one_of(const SqlToken& token, const std::array<const char*, N>& words) {
  return token.kind == SqlTokenKind::Word &&
         std::ranges::any_of(words, [&](const char* w) { return sql_iequals(token.text, w); });
}

// The index of the `)` that closes each `(` of a statement (other entries are
// unused), or the first parenthesis that has no partner.
TextResult<std::vector<std::size_t>> pair_parentheses(std::span<const SqlToken> tokens, std::string_view sql) {
  std::vector<std::size_t> closing(tokens.size(), 0);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].is_symbol('(')) {
      open.push_back(i);
    } else if (tokens[i].is_symbol(')')) {
      if (open.empty())
        return std::unexpected(TextError{fmt::format("unmatched ')' at {}", sql_position(sql, tokens[i].offset))});
      closing[open.back()] = i;
      open.pop_back();
    }
  }
  if (!open.empty())
    return std::unexpected(TextError{fmt::format("unclosed '(' at {}", sql_position(sql, tokens[open.back()].offset))});
  return closing;
}

// Recognises a query statement in the tokens of one statement whose
// parentheses pair.
class QueryRecogniser {
 public:
  QueryRecogniser(std::span<const SqlToken> tokens, std::vector<std::size_t> closing, SqlDialect dialect)
      : t_(tokens), closing_(std::move(closing)), dialect_(dialect) {}

  bool is_query() const {
    if (!starts_query(0, /*with_allowed=*/true)) return false;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (keyword(i, "INTO")) return false;
      const bool statement_place = i == 0 || symbol(i - 1, '(') || is_one_of(t_[i - 1], kSetOperatorWords);
      if (statement_place && hides_statement(i)) return false;
      if (keyword(i, "WITH") && !with_is_fine(i, statement_place)) return false;
    }
    return true;
  }

 private:
  bool keyword(std::size_t i, std::string_view word) const { return i < t_.size() && t_[i].is_keyword(word); }
  bool symbol(std::size_t i, char c) const { return i < t_.size() && t_[i].is_symbol(c); }
  bool is_name(std::size_t i) const {
    return i < t_.size() && (t_[i].kind == SqlTokenKind::Word || t_[i].kind == SqlTokenKind::QuotedName);
  }
  // The index after the group opened at `i`, or `i` itself when no `(` is there.
  std::size_t skip_group(std::size_t i) const { return symbol(i, '(') ? closing_[i] + 1 : i; }

  // Whether a query begins at `i`, after any number of `(`. A WITH there is
  // read by `with_is_fine` when the scan reaches it; a bare WITH right after
  // another WITH clause's last CTE is no form any dialect has.
  bool starts_query(std::size_t i, bool with_allowed) const {
    while (symbol(i, '(')) {
      ++i;
      with_allowed = true;
    }
    if (keyword(i, "SELECT")) return true;
    if (keyword(i, "WITH")) return with_allowed;
    if (keyword(i, "VALUES")) return dialect_ != SqlDialect::BigQuery;
    if (keyword(i, "FROM")) return dialect_ != SqlDialect::Snowflake;
    if (keyword(i, "TABLE")) return dialect_ == SqlDialect::DuckDb;
    return false;
  }

  // A statement word at `i` that starts a statement rather than naming a
  // function or a column.
  bool hides_statement(std::size_t i) const {
    if (!is_one_of(t_[i], kStatementWords)) return false;
    if (i + 1 >= t_.size()) return true;
    const SqlToken& next = t_[i + 1];
    if (next.kind != SqlTokenKind::Symbol) return true;
    return next.is_symbol('(') && is_one_of(t_[i], kParenStatementWords);
  }

  // The head of one CTE from `i` (its name) up to the `(` that opens its body:
  //   name [(columns)] [USING KEY (columns)] AS [[NOT] MATERIALIZED] (
  // The index of that `(`, or nullopt when the tokens are no CTE head.
  std::optional<std::size_t> cte_head(std::size_t i) const {
    if (!is_name(i)) return std::nullopt;
    i = skip_group(i + 1);
    if (dialect_ == SqlDialect::DuckDb && keyword(i, "USING") && keyword(i + 1, "KEY") && symbol(i + 2, '('))
      i = skip_group(i + 2);
    if (!keyword(i, "AS")) return std::nullopt;
    ++i;
    if (keyword(i, "NOT")) {
      if (!keyword(i + 1, "MATERIALIZED")) return std::nullopt;
      ++i;
    }
    if (keyword(i, "MATERIALIZED")) ++i;
    if (!symbol(i, '(')) return std::nullopt;
    return i;
  }

  // A WITH at `i`. When it begins a CTE list (not WITH ORDINALITY, WITH
  // OFFSET, WITH TIME ZONE, ...), every CTE body and the main statement after
  // the list must be queries. A WITH in a statement place must begin one.
  bool with_is_fine(std::size_t i, bool statement_place) const {
    std::size_t j = keyword(i + 1, "RECURSIVE") ? i + 2 : i + 1;
    if (!cte_head(j)) return !statement_place;
    while (true) {
      const auto body = cte_head(j);
      if (!body || !starts_query(*body + 1, /*with_allowed=*/true)) return false;
      j = closing_[*body] + 1;
      if (!symbol(j, ',')) break;
      ++j;
    }
    return starts_query(j, /*with_allowed=*/false);
  }

  std::span<const SqlToken> t_;
  std::vector<std::size_t> closing_;
  SqlDialect dialect_;
};

// Where the statement ends: at the first `;`, or in Snowflake at `>>` (the
// `->>` that chains statements; no query has two `>` in a row there).
std::size_t statement_end(std::span<const SqlToken> tokens, SqlDialect dialect) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].is_symbol(';')) return i;
    if (dialect == SqlDialect::Snowflake && tokens[i].is_symbol('>') && i + 1 < tokens.size() &&
        tokens[i + 1].is_symbol('>'))
      return i;
  }
  return tokens.size();
}

}  // namespace

Result<void, SqlCheckError> require_select_only(std::string_view sql, SqlDialect dialect) {
  VESK_TRY(const auto tokens, tokenize_sql(sql, dialect), SqlCheckError::syntax);
  const std::size_t end = statement_end(tokens, dialect);
  // One statement, and after it nothing or a single `;`.
  const bool single = end == tokens.size() || (tokens[end].is_symbol(';') && end + 1 == tokens.size());
  if (end == 0 || !single) return std::unexpected(SqlCheckError::not_query(sql));
  const std::span<const SqlToken> statement(tokens.data(), end);
  VESK_TRY(auto closing, pair_parentheses(statement, sql), SqlCheckError::syntax);
  if (!QueryRecogniser(statement, std::move(closing), dialect).is_query())
    return std::unexpected(SqlCheckError::not_query(sql));
  return {};
}

}  // namespace vesk::runtime::evaluate
