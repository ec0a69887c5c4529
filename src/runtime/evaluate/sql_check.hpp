// The read-only check of SQL conditions: an SQL text runs only when it is
// exactly one query statement in the warehouse's dialect.
//
// No parser covers DuckDB, BigQuery and Snowflake, so the check is a lexer
// that splits statements exactly where each warehouse does (sql_lexer.hpp) and
// a recogniser of query statements that refuses whatever it cannot classify.
//
// Accepted: one statement, optionally followed by one `;` (and comments), that
// is a query:
//   - SELECT ..., with set operations, ORDER BY, LIMIT and the like after it;
//   - WITH [RECURSIVE] name [(columns)] AS [[NOT] MATERIALIZED] (query), ...
//     followed by a query (DuckDB also takes USING KEY (...) before AS);
//   - any of these inside parentheses: (SELECT 1) UNION (SELECT 2);
//   - VALUES ... (DuckDB, Snowflake);
//   - FROM-first queries: FROM t [SELECT ...] (DuckDB), FROM t |> ... (BigQuery);
//   - TABLE t (DuckDB).
// Refused as not a query, with the SQL text as the message:
//   - empty text, text of comments only, a lone `;`, `;;`, and any text with
//     a second statement (Snowflake's `->>` chains statements, so it counts);
//   - every statement that is not a query: INSERT, UPDATE, DELETE, MERGE,
//     TRUNCATE, CREATE, DROP, ALTER, COPY, ATTACH, DETACH, PRAGMA, SET, RESET,
//     CALL, EXPORT, IMPORT, INSTALL, LOAD, EXECUTE IMMEDIATE, PREPARE, BEGIN,
//     COMMIT, ROLLBACK, GRANT, REVOKE, USE, DECLARE, ASSERT, and also the
//     read-only utility statements that are not queries: EXPLAIN, DESCRIBE,
//     SHOW, SUMMARIZE, PIVOT/UNPIVOT statements, LIST;
//   - a WITH whose main statement is not a query (WITH x AS (...) DELETE ...);
//   - SELECT ... INTO in any form: the word INTO anywhere in the statement;
//   - a data-changing statement inside the query: after `(`, or after a set
//     operator, one of INSERT, UPDATE, DELETE, MERGE, CREATE, DROP, COPY, CALL,
//     EXPLAIN, ... that is not a function call (`insert(...)`, `replace(...)`
//     and a name followed by an operator stay allowed); a CTE body that does
//     not start as a query;
//   - a WITH clause this recogniser cannot read.
// Refused with a message: text that does not tokenise (sql_lexer.hpp), and
// parentheses that do not pair within the statement.
//
// What a query does when it runs (functions with side effects, such as
// sequence or system functions) is outside this check: it is about the kind
// of statement.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/evaluate/sql_lexer.hpp"
#include "support/result.hpp"

namespace vesk::runtime::evaluate {

// Why an SQL text is not one query; `display()` is the text the caller shows
// after "SQL query must be a single SELECT statement (read-only direct access): ".
struct SqlCheckError {
  enum class Kind {
    NotQuery,  // no statement, several, or one that is not a query: the SQL text itself
    Syntax,    // the text does not tokenise or parse: the message
  };
  Kind kind = Kind::NotQuery;
  std::string text;

  static SqlCheckError not_query(std::string_view sql) { return {Kind::NotQuery, std::string(sql)}; }
  static SqlCheckError syntax(TextError error) { return {Kind::Syntax, std::move(error.text)}; }

  const std::string& display() const { return text; }
  friend bool operator==(const SqlCheckError&, const SqlCheckError&) = default;
};

// Accepts `sql` when it is exactly one query statement in `dialect`.
Result<void, SqlCheckError> require_select_only(std::string_view sql, SqlDialect dialect);

}  // namespace vesk::runtime::evaluate
