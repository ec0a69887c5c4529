// SQL text cut into tokens the way each warehouse cuts it, for the read-only
// check of SQL conditions (sql_check.hpp). Whitespace and comments are
// dropped; literals, quoted names, words and punctuation remain.
//
// The one job of this layer is to find every statement boundary exactly where
// the warehouse finds it: a `;` the warehouse sees must never hide inside what
// this lexer takes for a literal or a comment, and the reverse. Where the
// warehouses (or their versions) are known to read a form in more than one way,
// the text is refused rather than guessed at. The rules per dialect:
//
//   DuckDB     '...' with '' for a quote and no backslash escapes; "name" with
//              "" for a quote; $$...$$ and $tag$...$tag$ (a tag is a letter or
//              underscore, then also digits). `$` inside a name is refused,
//              since `a$b$` is a name to some readers and a name followed by a
//              dollar-quote opener to others.
//   BigQuery   '...' and "..." with backslash escapes, no '' doubling, no raw
//              line break; '''...''' and """...""" may span lines; `name` with
//              backslash escapes; `#` starts a line comment.
//   Snowflake  '...' with backslash escapes and ''; "name" with ""; $$...$$
//              (no tags; `$$` inside a name is refused); `//` starts a line
//              comment; `->>` chains statements, so two `>` in a row count as
//              a statement boundary (see sql_check.cpp).
//
// In every dialect `--` starts a line comment and `/* */` a block comment.
// Refused everywhere, because readers disagree about where they end:
//   - a literal directly after a word (E'..', X'..', r'..', b'..', rb'..' and
//     the like) whose end moves when backslashes are or are not escapes:
//     DuckDB's E'' strings escape, its other prefixes do not, BigQuery's raw
//     strings keep backslashes, Snowflake's X'' is hex;
//   - in BigQuery `name` and Snowflake "name", a backslash that would change
//     where the name ends;
//   - a block comment containing `/*` (DuckDB nests them, BigQuery and
//     Snowflake do not) or opening with `/*/`;
//   - a carriage return not followed by a line feed inside a line comment;
//   - a NUL byte anywhere.
// An unterminated literal, name or comment is an error too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kind/connection/connection.hpp"
#include "support/result.hpp"

namespace vesk::runtime::evaluate {

// The warehouse whose reading of SQL text is checked against.
using SqlDialect = kind::connection::SqlDialect;

enum class SqlTokenKind {
  Word,        // a keyword, plain name or number; also $1, $name (DuckDB, Snowflake)
  QuotedName,  // "name" (DuckDB, Snowflake), `name` (BigQuery)
  Literal,     // a string or bytes literal in any quoting form, dollar-quoted included
  Symbol,      // one byte of punctuation or operator: ; ( ) , . > ...
};

struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::Symbol;
  std::string_view text;   // as written, quotes included; points into the SQL text
  std::size_t offset = 0;  // byte offset of the first byte in the SQL text

  bool is_symbol(char c) const { return kind == SqlTokenKind::Symbol && text.size() == 1 && text[0] == c; }
  // A plain word equal to `keyword` (upper case) without regard to ASCII case.
  bool is_keyword(std::string_view keyword) const;
};

// The tokens of `sql` in `dialect`, or the first lexical error as a message
// ending in " at line L column C".
TextResult<std::vector<SqlToken>> tokenize_sql(std::string_view sql, SqlDialect dialect);

// "line L column C" of a byte offset: lines counted from 1 at each line feed,
// columns in characters (UTF-8 sequences) from 1.
std::string sql_position(std::string_view sql, std::size_t offset);

// Case-insensitive (ASCII) equality.
bool sql_iequals(std::string_view a, std::string_view b);

}  // namespace vesk::runtime::evaluate
