/*
 * Tests require_select_only, which decides whether a SQL text is exactly one read-only query under
 * DuckDB, BigQuery or Snowflake rules, and tokenize_sql, which cuts text into tokens. outcome
 * folds each check into one string, so a single expected string fixes both the error kind and its
 * text. The suites run from texts every dialect accepts or refuses, to forms only one dialect has,
 * then one text read three ways where quoting and comment rules differ. They end with syntax
 * errors with their positions and the exact token boundaries.
 */
#include "runtime/evaluate/sql_check.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "runtime/evaluate/sql_lexer.hpp"

namespace vesk::runtime::evaluate {
namespace {

// Short names for the three dialects, used throughout the case tables.
constexpr SqlDialect kDuckDb = SqlDialect::DuckDb;
constexpr SqlDialect kBigQuery = SqlDialect::BigQuery;
constexpr SqlDialect kSnowflake = SqlDialect::Snowflake;

// Readable names for failure reports. The switch has no default, so the return after it covers a
// value outside the three enumerators.
std::string_view dialect_name(SqlDialect d) {
  switch (d) {
    case SqlDialect::DuckDb: return "DuckDB";
    case SqlDialect::BigQuery: return "BigQuery";
    case SqlDialect::Snowflake: return "Snowflake";
  }
  return "?";
}

// The SQL text with control bytes made visible, for failure reports.
std::string shown(std::string_view sql) {
  // Quotes the text and writes newline, carriage return and NUL as two-character escapes, copying
  // every other byte as is. Several cases hinge on exactly these bytes, such as a comment ended by
  // a lone carriage return or an embedded NUL.
  std::string out = "\"";
  for (const char c : sql) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out + "\"";
}

// Returns "query" on success. On failure it returns "not a query: " for the NotQuery kind and
// "syntax: " for any other kind, followed by the error's display text.
std::string outcome(std::string_view sql, SqlDialect d) {
  const auto r = require_select_only(sql, d);
  if (r) return "query";
  return std::string(r.error().kind == SqlCheckError::Kind::NotQuery ? "not a query: " : "syntax: ") +
         r.error().display();
}

// ---------------------------------------------------------------------------
// Query texts every dialect accepts.

class SqlCheckAcceptsEverywhere : public ::testing::TestWithParam<std::tuple<SqlDialect, std::string_view>> {};

// Combine runs every text below once per dialect, so each accepted text is checked three times.
TEST_P(SqlCheckAcceptsEverywhere, OneQuery) {
  const auto [dialect, sql] = GetParam();
  EXPECT_EQ(outcome(sql, dialect), "query") << dialect_name(dialect) << " " << shown(sql);
}

// Accepted forms include one trailing semicolon, optionally followed by comments. They also
// include leading comments and whitespace, a CRLF ending, CTEs (plain, recursive, several, nested,
// parenthesised), set operations and redundant parentheses. Statement words such as replace, set,
// update and load count as a query when used as a function or as a name followed by an operator.
// Semicolons and statement keywords inside literals and comments do not count.
INSTANTIATE_TEST_SUITE_P(
    SqlCheck, SqlCheckAcceptsEverywhere,
    ::testing::Combine(
        ::testing::Values(kDuckDb, kBigQuery, kSnowflake),
        ::testing::Values<std::string_view>(
            "SELECT 1", "select 1", "SeLeCt 1", "SELECT 1;", "SELECT 1 ;  -- done\n", "SELECT 1; /* done */",
            "  \n\tSELECT 1\n", "/* leading */ SELECT 1 /* trailing */", "-- leading\nSELECT 1",
            "SELECT 1 -- a comment at the end", "SELECT 1 -- windows line end\r\n",
            "SELECT a FROM t WHERE b = 'x;y' ORDER BY a LIMIT 10",
            "WITH x AS (SELECT 1 AS a) SELECT a FROM x", "with x as (select 1 as a) select a from x",
            "WITH RECURSIVE r AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT max(n) FROM r",
            "WITH a AS (SELECT 1 AS x), b AS (SELECT x FROM a) SELECT x FROM b",
            "WITH a AS (WITH b AS (SELECT 1 AS x) SELECT x FROM b) SELECT x FROM a",
            "WITH a AS ((SELECT 1 AS x)) (SELECT x FROM a)",
            "SELECT 1 UNION ALL SELECT 2", "SELECT 1 INTERSECT DISTINCT SELECT 1",
            "SELECT 1 EXCEPT DISTINCT SELECT 2", "(SELECT 1) UNION ALL (SELECT 2) ORDER BY 1 LIMIT 1",
            "((SELECT 1))", "(((SELECT 1)) UNION ALL ((SELECT 2)))",
            "SELECT (SELECT max(x) FROM (SELECT 1 AS x)) > 0",
            "SELECT * FROM (WITH w AS (SELECT 1 AS v) SELECT v FROM w)",
            "SELECT count(*) = 0 FROM t WHERE (a > 1 AND (b < 2 OR (c = 3)))",
            // Statement words used as functions or names followed by an operator.
            "SELECT replace(a, 'x', 'y') = 'z' FROM t", "SELECT (replace(a, 'x', 'y')) FROM t",
            "SELECT (set + 1) FROM t", "SELECT (update) FROM t", "SELECT 1 UNION ALL SELECT (load) FROM t",
            // Keywords and separators inside literals and comments.
            "SELECT 'DELETE FROM t; DROP TABLE t' AS s", "SELECT 1 /* ; DELETE FROM t; */",
            "SELECT 1 -- ; DELETE FROM t", "SELECT 'it''s' = 'it''s'",
            "SELECT 'x' -- 'unbalanced quote in a comment\n")));

// ---------------------------------------------------------------------------
// Query forms and lexical forms of one dialect.

struct DialectCase {
  // The dialect whose rules the text is read under.
  SqlDialect dialect;
  std::string_view sql;
};

// Prints the dialect and the escaped text, so parameter names in failure reports show which
// reading failed.
void PrintTo(const DialectCase& c, std::ostream* os) { *os << dialect_name(c.dialect) << " " << shown(c.sql); }

class SqlCheckAccepts : public ::testing::TestWithParam<DialectCase> {};

// Each case names one dialect, so a form accepted here may be refused elsewhere; the per-dialect
// table below shows both sides.
TEST_P(SqlCheckAccepts, OneQuery) {
  const DialectCase& c = GetParam();
  EXPECT_EQ(outcome(c.sql, c.dialect), "query") << dialect_name(c.dialect) << " " << shown(c.sql);
}

// DuckDB accepts FROM-first queries, TABLE and VALUES as queries. A plain '...' takes no backslash
// escape, so 'a\' is a whole literal. An E prefix is allowed where the backslash cannot move the
// literal's end. Dollar tags are case-sensitive: in $a$x$A$;y$a$, $A$ does not close $a$, so the
// literal runs to the final $a$. $1 and $name are parameters, and // and ->> are operators.
INSTANTIATE_TEST_SUITE_P(
    SqlCheckDuckDb, SqlCheckAccepts,
    ::testing::Values(
        DialectCase{kDuckDb, "FROM t"}, DialectCase{kDuckDb, "from t select a where a > 1"},
        DialectCase{kDuckDb, "WITH x AS (FROM t) FROM x SELECT count(*)"}, DialectCase{kDuckDb, "TABLE t"},
        DialectCase{kDuckDb, "VALUES (1), (2)"}, DialectCase{kDuckDb, "SELECT * FROM (VALUES (1)) v(a)"},
        // No backslash escapes: 'a\' is a whole string.
        DialectCase{kDuckDb, "SELECT 'a\\' = 'a\\'"}, DialectCase{kDuckDb, "SELECT 'a\\' || 'b'"},
        // E'' with backslashes that end it in the same place either way.
        DialectCase{kDuckDb, "SELECT E'a\\nb'"}, DialectCase{kDuckDb, "SELECT e'plain'"},
        DialectCase{kDuckDb, "SELECT $$;$$"}, DialectCase{kDuckDb, "SELECT $$it's; -- $$ = 'x'"},
        DialectCase{kDuckDb, "SELECT $tag$ ; $$ ; $tag$"}, DialectCase{kDuckDb, "SELECT $a$x$A$;y$a$"},
        DialectCase{kDuckDb, "SELECT \"a;b\", \"select\", \"DELETE\" FROM \"t\"\"x\""},
        DialectCase{kDuckDb, "SELECT $1, $name"}, DialectCase{kDuckDb, "SELECT 7 // 2"},
        DialectCase{kDuckDb, "SELECT j->>'a' FROM t"}, DialectCase{kDuckDb, "SELECT #1 FROM t"},
        DialectCase{kDuckDb, "WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x"},
        DialectCase{kDuckDb, "WITH x AS NOT MATERIALIZED (SELECT 1) SELECT * FROM x"},
        DialectCase{kDuckDb, "WITH RECURSIVE t(n) USING KEY (n) AS (SELECT 1) SELECT * FROM t"},
        DialectCase{kDuckDb, "WITH \"x;y\"(a) AS (SELECT 1) SELECT a FROM \"x;y\""},
        DialectCase{kDuckDb, "SELECT v FROM unnest([1, 2]) WITH ORDINALITY AS u(v, n)"},
        DialectCase{kDuckDb, "SELECT CAST(ts AS TIMESTAMP WITH TIME ZONE) IS NOT NULL FROM t"},
        DialectCase{kDuckDb, "SELECT 'é' = 'é'"}));

// BigQuery applies backslash escapes in both quote styles and uses double quotes for strings. It
// has triple-quoted and raw literals, byte prefixes, # comments, backquoted names that may hold
// dots and semicolons, pipe syntax with |>, and @ and @@ parameters.
INSTANTIATE_TEST_SUITE_P(
    SqlCheckBigQuery, SqlCheckAccepts,
    ::testing::Values(
        DialectCase{kBigQuery, "SELECT 'a\\'; DROP TABLE t; --'"}, DialectCase{kBigQuery, "SELECT \"x;y\""},
        DialectCase{kBigQuery, "SELECT \"it\\\"s\""}, DialectCase{kBigQuery, "SELECT '''a;b'''"},
        DialectCase{kBigQuery, "SELECT \"\"\"a\n;b\"\"\""}, DialectCase{kBigQuery, "SELECT '''it's'''"},
        DialectCase{kBigQuery, "SELECT '''a\\''''"}, DialectCase{kBigQuery, "SELECT r'\\d+;'"},
        DialectCase{kBigQuery, "SELECT REGEXP_CONTAINS(s, r\"^\\w+$\") FROM t"},
        DialectCase{kBigQuery, "SELECT b'abc', B\"x\", rb'\\x00', BR'y'"},
        DialectCase{kBigQuery, "SELECT 1 # ; DROP TABLE t"}, DialectCase{kBigQuery, "# header\nSELECT 1"},
        DialectCase{kBigQuery, "SELECT `a;b` FROM `project.dataset.t`"},
        DialectCase{kBigQuery, "SELECT `select`, `a b`, `a\\\\b` FROM t"},
        DialectCase{kBigQuery, "WITH `x` AS (SELECT 1 AS a) SELECT a FROM `x`"},
        DialectCase{kBigQuery, "FROM t |> WHERE a > 1 |> SELECT a"}, DialectCase{kBigQuery, "SELECT 1 >> 2"},
        DialectCase{kBigQuery, "SELECT * EXCEPT (a) FROM t"},
        DialectCase{kBigQuery, "SELECT x FROM UNNEST([1, 2]) AS x WITH OFFSET AS o"},
        DialectCase{kBigQuery, "SELECT @param, @@project_id"}));

// Snowflake applies backslash escapes and also '' doubling in single-quoted literals. It has $$
// strings, // comments, $ inside names such as SYSTEM$TYPEOF, $1 and $var, and MINUS as a set
// operator. INSERT and TRUNCATE count as a query when called as functions.
INSTANTIATE_TEST_SUITE_P(
    SqlCheckSnowflake, SqlCheckAccepts,
    ::testing::Values(
        DialectCase{kSnowflake, "SELECT 'a\\'; DROP TABLE t; --'"}, DialectCase{kSnowflake, "SELECT 'it''s'"},
        DialectCase{kSnowflake, "SELECT 'a\\\\'"}, DialectCase{kSnowflake, "SELECT $$;$$"},
        DialectCase{kSnowflake, "SELECT $$it's \\$$"}, DialectCase{kSnowflake, "SELECT \"a;b\" FROM \"t\"\"x\""},
        DialectCase{kSnowflake, "SELECT 1 // ; DROP TABLE t"}, DialectCase{kSnowflake, "// header\nSELECT 1"},
        DialectCase{kSnowflake, "SELECT SYSTEM$TYPEOF(1)"}, DialectCase{kSnowflake, "SELECT $1, $var FROM @stage"},
        DialectCase{kSnowflake, "SELECT 1 MINUS SELECT 2"}, DialectCase{kSnowflake, "VALUES (1), (2)"},
        DialectCase{kSnowflake, "SELECT FILTER(a, x -> x > 1) FROM t"},
        DialectCase{kSnowflake, "SELECT INSERT('abc', 1, 1, 'x'), (insert('abc', 1, 1, 'x'))"},
        DialectCase{kSnowflake, "SELECT TRUNCATE(1.5), (truncate(2.5))"},
        DialectCase{kSnowflake, "SELECT X'41'"}));

// ---------------------------------------------------------------------------
// Not one query: the message is the SQL text itself.

class SqlCheckRefusesEverywhere : public ::testing::TestWithParam<std::tuple<SqlDialect, std::string_view>> {};

// For the NotQuery kind, the display is the SQL text itself, unchanged.
TEST_P(SqlCheckRefusesEverywhere, ShowsTheText) {
  const auto [dialect, sql] = GetParam();
  EXPECT_EQ(outcome(sql, dialect), "not a query: " + std::string(sql)) << dialect_name(dialect) << " " << shown(sql);
}

// Refused texts hold no statement or more than one: empty, comment only, a lone semicolon, a
// doubled or leading semicolon. A semicolon inside parentheses still splits the text. Also refused
// are other statements in any letter case, a WITH whose main statement is not a query or whose
// shape is malformed, and a CTE body that is not a query, as in WITH x AS (t). Data changes or
// other statements nested in a subquery, CTE or set operation are refused, as is every form of
// SELECT ... INTO.
INSTANTIATE_TEST_SUITE_P(
    SqlCheck, SqlCheckRefusesEverywhere,
    ::testing::Combine(
        ::testing::Values(kDuckDb, kBigQuery, kSnowflake),
        ::testing::Values<std::string_view>(
            // No statement, or more than one.
            "", "   \n\t", "-- only a comment", "/* only a comment */", ";", " ; ", "SELECT 1; SELECT 2",
            "SELECT 1;SELECT 2;", "SELECT 1;;", "; SELECT 1", "SELECT 1; -- one\nSELECT 2", "SELECT 1; DELETE FROM t",
            "SELECT (1; DELETE FROM t)",
            // Other statements, in any letter case.
            "DELETE FROM t", "delete from t", "DeLeTe FROM t", "INSERT INTO t VALUES (1)", "UPDATE t SET a = 1",
            "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", "CREATE TABLE t AS SELECT 1",
            "CREATE VIEW v AS SELECT 1", "DROP TABLE t", "ALTER TABLE t ADD COLUMN a INT", "TRUNCATE TABLE t",
            "GRANT SELECT ON t TO u", "REVOKE SELECT ON t FROM u", "BEGIN", "BEGIN TRANSACTION", "COMMIT",
            "ROLLBACK", "CALL p()", "SET x = 1", "EXECUTE IMMEDIATE 'DROP TABLE t'", "USE db", "EXPLAIN SELECT 1",
            "DESCRIBE t", "SHOW TABLES", "(DELETE FROM t)", "/* c */ DELETE FROM t", ".shell echo hi",
            // A WITH whose main statement is no query, or that is not readable.
            "WITH x AS (SELECT 1) DELETE FROM t", "with x as (select 1) delete from t",
            "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "WITH x AS (SELECT 1) UPDATE t SET a = 1",
            "WITH x AS (SELECT 1) MERGE INTO t USING x ON TRUE WHEN MATCHED THEN DELETE",
            "WITH x AS (SELECT 1)", "WITH x AS (SELECT 1) WITH y AS (SELECT 2) SELECT 1", "WITH x SELECT 1",
            "WITH x AS (SELECT 1), SELECT 1", "WITH x AS SELECT 1",
            // Data changes inside a query.
            "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x",
            "WITH x AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM x",
            "WITH x AS (SELECT 1), y AS (INSERT INTO t VALUES (1) RETURNING *) SELECT 1",
            "WITH x AS (DROP TABLE t) SELECT 1", "WITH x AS (t) SELECT 1",
            "SELECT * FROM (DELETE FROM t RETURNING *)", "SELECT * FROM ( /* c */ delete FROM t RETURNING *)",
            "SELECT 1 UNION ALL (INSERT INTO t VALUES (1))", "SELECT 1 UNION ALL DELETE FROM t",
            "SELECT * FROM (WITH x AS (SELECT 1) DELETE FROM t RETURNING *)",
            "SELECT * FROM (WITH x AS (SELECT 1) SELECT 1 UNION (WITH y AS (SELECT 2) UPDATE t SET a = 1))",
            "SELECT (CALL p())", "SELECT * FROM (COPY (SELECT 1) TO 'x')", "SELECT * FROM (EXPLAIN (ANALYZE) SELECT 1)",
            "SELECT (SET x = 1)", "SELECT (CREATE TABLE t (a INT))",
            // SELECT ... INTO in its forms.
            "SELECT * INTO t2 FROM t", "SELECT a INTO :v FROM t", "SELECT a FROM t INTO @v",
            "select 1 into x", "WITH x AS (SELECT 1 INTO y) SELECT 1")));

// These are refused in one dialect only, and most of the same texts pass in the per-dialect table
// below.
class SqlCheckRefuses : public ::testing::TestWithParam<DialectCase> {};

// Refusals here are the NotQuery kind, not syntax errors, so the display is again the text itself.
TEST_P(SqlCheckRefuses, ShowsTheText) {
  const DialectCase& c = GetParam();
  EXPECT_EQ(outcome(c.sql, c.dialect), "not a query: " + std::string(c.sql))
      << dialect_name(c.dialect) << " " << shown(c.sql);
}

INSTANTIATE_TEST_SUITE_P(
    SqlCheckDuckDb, SqlCheckRefuses,
    ::testing::Values(
        DialectCase{kDuckDb, "ATTACH 'x.db' AS x"}, DialectCase{kDuckDb, "DETACH x"},
        DialectCase{kDuckDb, "COPY t TO 'x.csv'"}, DialectCase{kDuckDb, "COPY (SELECT 1) TO 'x.csv'"},
        DialectCase{kDuckDb, "PRAGMA version"}, DialectCase{kDuckDb, "INSTALL httpfs"},
        DialectCase{kDuckDb, "LOAD httpfs"}, DialectCase{kDuckDb, "FORCE INSTALL httpfs"},
        DialectCase{kDuckDb, "EXPORT DATABASE 'dir'"}, DialectCase{kDuckDb, "IMPORT DATABASE 'dir'"},
        DialectCase{kDuckDb, "SUMMARIZE t"}, DialectCase{kDuckDb, "PIVOT t ON a USING sum(b)"},
        DialectCase{kDuckDb, "CREATE TEMP TABLE x AS SELECT 1"}, DialectCase{kDuckDb, "CREATE MACRO m(a) AS a"},
        DialectCase{kDuckDb, "VACUUM"}, DialectCase{kDuckDb, "CHECKPOINT"}, DialectCase{kDuckDb, "RESET x"},
        DialectCase{kDuckDb, "FROM t; DROP TABLE t"}, DialectCase{kDuckDb, "SELECT * FROM (LOAD 'ext')"},
        DialectCase{kDuckDb, "SELECT * FROM (ATTACH 'x.db')"}, DialectCase{kDuckDb, "SELECT * FROM (PRAGMA x)"},
        // The backslash does not escape, so the text after it is a second statement.
        DialectCase{kDuckDb, "SELECT 'a\\'; DROP TABLE t; --'"},
        DialectCase{kDuckDb, "SELECT \"a\\\"; DROP TABLE t; --\""}, DialectCase{kDuckDb, "SELECT `a;b` FROM t"},
        DialectCase{kDuckDb, "SELECT 1 # ; DROP TABLE t"}, DialectCase{kDuckDb, "SELECT 1 // ; DROP TABLE t"}));

// BigQuery has no VALUES or TABLE query and no dollar quoting, so $$;$$ splits on its semicolon.
// // is no comment, and a BEGIN ... END script is not one query.
INSTANTIATE_TEST_SUITE_P(
    SqlCheckBigQuery, SqlCheckRefuses,
    ::testing::Values(
        DialectCase{kBigQuery, "DECLARE x INT64"}, DialectCase{kBigQuery, "ASSERT (SELECT 1) = 1"},
        DialectCase{kBigQuery, "EXPORT DATA OPTIONS (uri = 'gs://b/x') AS SELECT 1"},
        DialectCase{kBigQuery, "LOAD DATA INTO t FROM FILES (uris = ['x'])"},
        DialectCase{kBigQuery, "VALUES (1)"}, DialectCase{kBigQuery, "TABLE t"},
        DialectCase{kBigQuery, "SELECT $$;$$"}, DialectCase{kBigQuery, "SELECT 1 // ; DROP TABLE t"},
        DialectCase{kBigQuery, "BEGIN SELECT 1; END"}));

// In Snowflake ->> chains statements, and the forms with a space or a comment between the symbols
// are refused as well. LIST, PUT, UNDROP and EXECUTE IMMEDIATE are statements. FROM-first and
// TABLE forms are not queries, and backquote, # and tagged dollar quotes do not hide the
// semicolon.
INSTANTIATE_TEST_SUITE_P(
    SqlCheckSnowflake, SqlCheckRefuses,
    ::testing::Values(
        DialectCase{kSnowflake, "SELECT 1 ->> SELECT 2"}, DialectCase{kSnowflake, "SHOW TABLES ->> SELECT * FROM $1"},
        DialectCase{kSnowflake, "SELECT 1 -> > DELETE FROM t"}, DialectCase{kSnowflake, "SELECT 1 >/* */> 2"},
        DialectCase{kSnowflake, "LIST @stage"}, DialectCase{kSnowflake, "PUT file:///tmp/x @s"},
        DialectCase{kSnowflake, "UNDROP TABLE t"}, DialectCase{kSnowflake, "EXECUTE IMMEDIATE $$SELECT 1$$"},
        DialectCase{kSnowflake, "FROM t"}, DialectCase{kSnowflake, "TABLE t"},
        DialectCase{kSnowflake, "SELECT `a;b` FROM t"}, DialectCase{kSnowflake, "SELECT 1 # ; DROP TABLE t"},
        DialectCase{kSnowflake, "SELECT $tag$ ; $tag$"}));

// ---------------------------------------------------------------------------
// One text, three readings: the hiding attempts, and why each dialect
// answers as it does.

struct SameTextCase {
  // The same text is checked under all three dialects.
  std::string_view sql;
  // Each expected outcome uses the same form that outcome returns.
  std::string_view duckdb, bigquery, snowflake;  // "query", "not a query: ..." or "syntax: ..."
};

// Only the text is printed, since every case checks all three dialects.
void PrintTo(const SameTextCase& c, std::ostream* os) { *os << shown(c.sql); }

class SqlCheckPerDialect : public ::testing::TestWithParam<SameTextCase> {};

// The three readings are checked separately, so a failure names the dialect that disagreed.
TEST_P(SqlCheckPerDialect, ReadsAsTheWarehouseDoes) {
  const SameTextCase& c = GetParam();
  EXPECT_EQ(outcome(c.sql, kDuckDb), c.duckdb) << "DuckDB " << shown(c.sql);
  EXPECT_EQ(outcome(c.sql, kBigQuery), c.bigquery) << "BigQuery " << shown(c.sql);
  EXPECT_EQ(outcome(c.sql, kSnowflake), c.snowflake) << "Snowflake " << shown(c.sql);
}

// The expected outcome for a text read as one query.
constexpr std::string_view kQuery = "query";

// In the first case the C++ text is SELECT 'a\'; DROP TABLE t; --'. DuckDB ends the literal at the
// quote after the backslash, leaving a second statement. BigQuery and Snowflake read \' as an
// escaped quote and end at the final quote. A prefix whose escaping differs is a syntax error in
// every dialect, reported at the quote after the prefix, column 9. In SELECT a$$;$$, the name a
// takes column 8 and the first $ column 9. DuckDB names a single $ there, Snowflake names $$, and
// BigQuery just sees a second statement.
INSTANTIATE_TEST_SUITE_P(
    SqlCheck, SqlCheckPerDialect,
    ::testing::Values(
        // Backslash: no escape in DuckDB (two statements), an escape elsewhere (one literal).
        SameTextCase{"SELECT 'a\\'; DROP TABLE t; --'", "not a query: SELECT 'a\\'; DROP TABLE t; --'", kQuery,
                     kQuery},
        // A prefix whose escaping is uncertain moves the end of the literal: refused.
        SameTextCase{"SELECT E'\\'; DROP TABLE t; --'",
                     "syntax: ambiguous backslash in the string literal starting at line 1 column 9",
                     "syntax: ambiguous backslash in the string literal starting at line 1 column 9",
                     "syntax: ambiguous backslash in the string literal starting at line 1 column 9"},
        SameTextCase{"SELECT r'\\'; DROP TABLE t; --'",
                     "syntax: ambiguous backslash in the string literal starting at line 1 column 9",
                     "syntax: ambiguous backslash in the string literal starting at line 1 column 9",
                     "syntax: ambiguous backslash in the string literal starting at line 1 column 9"},
        // Double quotes: a name in DuckDB (no escape), a string in BigQuery
        // (escape), a name whose backslash Snowflake readers may disagree on.
        SameTextCase{"SELECT \"a\\\"; DROP TABLE t; --\"", "not a query: SELECT \"a\\\"; DROP TABLE t; --\"", kQuery,
                     "syntax: ambiguous backslash in the quoted name starting at line 1 column 8"},
        // `#` comments only in BigQuery, `//` comments only in Snowflake.
        SameTextCase{"SELECT 1 # ; DROP TABLE t", "not a query: SELECT 1 # ; DROP TABLE t", kQuery,
                     "not a query: SELECT 1 # ; DROP TABLE t"},
        SameTextCase{"SELECT 1 // ; DROP TABLE t", "not a query: SELECT 1 // ; DROP TABLE t",
                     "not a query: SELECT 1 // ; DROP TABLE t", kQuery},
        SameTextCase{"SELECT 1 # '\n; DROP TABLE t; --'", kQuery, "not a query: SELECT 1 # '\n; DROP TABLE t; --'",
                     kQuery},
        // Dollar quoting in DuckDB and Snowflake only.
        SameTextCase{"SELECT $$;$$", kQuery, "not a query: SELECT $$;$$", kQuery},
        SameTextCase{"SELECT $x$;$x$", kQuery, "not a query: SELECT $x$;$x$", "not a query: SELECT $x$;$x$"},
        SameTextCase{"SELECT a$$;$$", "syntax: '$' inside a name could open a dollar-quoted string at line 1 column 9",
                     "not a query: SELECT a$$;$$",
                     "syntax: '$$' inside a name could open a dollar-quoted string at line 1 column 9"},
        SameTextCase{"SELECT 1$$'$$; DROP TABLE t; --'",
                     "syntax: '$' inside a name could open a dollar-quoted string at line 1 column 9",
                     kQuery,
                     "syntax: '$$' inside a name could open a dollar-quoted string at line 1 column 9"},
        // Triple quotes are BigQuery's; elsewhere '' is a quote inside the literal.
        SameTextCase{"SELECT '''a;b'''", kQuery, kQuery, kQuery},
        SameTextCase{"SELECT '''a'; DROP TABLE t; --'''", "not a query: SELECT '''a'; DROP TABLE t; --'''", kQuery,
                     "not a query: SELECT '''a'; DROP TABLE t; --'''"},
        // Backquotes are BigQuery's names.
        SameTextCase{"SELECT `a;b` FROM t", "not a query: SELECT `a;b` FROM t", kQuery,
                     "not a query: SELECT `a;b` FROM t"},
        // A line break inside '...' is allowed except in BigQuery.
        SameTextCase{"SELECT 'a\n;b'", kQuery, "syntax: unterminated string literal starting at line 1 column 8",
                     kQuery},
        // Snowflake's ->> chains statements; elsewhere it is an operator.
        SameTextCase{"SELECT 1 ->> SELECT 2", kQuery, kQuery, "not a query: SELECT 1 ->> SELECT 2"},
        // Comments whose end readers disagree on.
        SameTextCase{"SELECT 1 /* /* */ ; DROP TABLE t; */", "syntax: nested block comment at line 1 column 13",
                     "syntax: nested block comment at line 1 column 13",
                     "syntax: nested block comment at line 1 column 13"},
        SameTextCase{"SELECT 1 -- x\r; DROP TABLE t",
                     "syntax: carriage return without line feed ends a comment ambiguously at line 1 column 14",
                     "syntax: carriage return without line feed ends a comment ambiguously at line 1 column 14",
                     "syntax: carriage return without line feed ends a comment ambiguously at line 1 column 14"},
        SameTextCase{"SELECT 1 /*/ ; DROP TABLE t; */",
                     "syntax: ambiguous comment opening '/*/' at line 1 column 10",
                     "syntax: ambiguous comment opening '/*/' at line 1 column 10",
                     "syntax: ambiguous comment opening '/*/' at line 1 column 10"},
        SameTextCase{"SELECT 1 /* unterminated", "syntax: unterminated block comment starting at line 1 column 10",
                     "syntax: unterminated block comment starting at line 1 column 10",
                     "syntax: unterminated block comment starting at line 1 column 10"},
        // Quoted names holding ; and keywords.
        SameTextCase{"SELECT \"x; DELETE FROM t\" FROM t", kQuery, kQuery, kQuery}));

// ---------------------------------------------------------------------------
// Text that does not tokenise or parse: the message, with its position.

struct SyntaxCase {
  // The dialect whose lexing rules produce the error.
  SqlDialect dialect;
  std::string_view sql;
  // The error's display text, holding its position as a line and column counted from one.
  std::string_view message;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << dialect_name(c.dialect) << " " << shown(c.sql); }

class SqlCheckSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// ASSERT guards the error accessors. The kind must be Syntax, so a text that merely fails as
// NotQuery does not pass.
TEST_P(SqlCheckSyntax, ShowsTheMessage) {
  const SyntaxCase& c = GetParam();
  const auto r = require_select_only(c.sql, c.dialect);
  ASSERT_FALSE(r.has_value()) << shown(c.sql);
  EXPECT_EQ(r.error().kind, SqlCheckError::Kind::Syntax) << shown(c.sql);
  EXPECT_EQ(r.error().display(), c.message) << shown(c.sql);
}

// Literal errors point at the opening quote, column 8, or at the quote after a prefix. With rb,
// which takes two columns, that is column 10. A NUL byte is reported where it sits. An unclosed
// '(' is reported at that parenthesis, and an unmatched ')' at itself. Columns count characters:
// in SELECT 'é' FROM t WHERE (, é takes one column, so the parenthesis is at 25. Lexing errors win
// over statement counting, so in the last case the unterminated literal at column 18 is reported,
// not the second statement.
INSTANTIATE_TEST_SUITE_P(
    SqlCheck, SqlCheckSyntax,
    ::testing::Values(
        SyntaxCase{kDuckDb, "SELECT 'abc", "unterminated string literal starting at line 1 column 8"},
        SyntaxCase{kSnowflake, "SELECT 'abc\\'", "unterminated string literal starting at line 1 column 8"},
        SyntaxCase{kBigQuery, "SELECT \"abc", "unterminated string literal starting at line 1 column 8"},
        SyntaxCase{kBigQuery, "SELECT '''abc''", "unterminated string literal starting at line 1 column 8"},
        SyntaxCase{kBigQuery, "SELECT 'abc\\", "unterminated string literal starting at line 1 column 8"},
        SyntaxCase{kDuckDb, "SELECT \"abc", "unterminated quoted name starting at line 1 column 8"},
        SyntaxCase{kSnowflake, "SELECT \"abc\"\"", "unterminated quoted name starting at line 1 column 8"},
        SyntaxCase{kBigQuery, "SELECT `abc", "unterminated quoted name starting at line 1 column 8"},
        SyntaxCase{kBigQuery, "SELECT `a\nb`", "unterminated quoted name starting at line 1 column 8"},
        SyntaxCase{kBigQuery, "SELECT `a\\`; DROP TABLE t; --`",
                   "ambiguous backslash in the quoted name starting at line 1 column 8"},
        SyntaxCase{kDuckDb, "SELECT $x$ abc $X$", "unterminated dollar-quoted string starting at line 1 column 8"},
        SyntaxCase{kSnowflake, "SELECT $$abc", "unterminated dollar-quoted string starting at line 1 column 8"},
        SyntaxCase{kDuckDb, "SELECT e'\\''", "ambiguous backslash in the string literal starting at line 1 column 9"},
        SyntaxCase{kDuckDb, "SELECT x'\\' /* '; DROP TABLE t; -- */'",
                   "ambiguous backslash in the string literal starting at line 1 column 9"},
        SyntaxCase{kSnowflake, "SELECT X'\\'; DROP TABLE t; --'",
                   "ambiguous backslash in the string literal starting at line 1 column 9"},
        SyntaxCase{kBigQuery, "SELECT rb'''\\''''", "ambiguous backslash in the string literal starting at line 1 column 10"},
        SyntaxCase{kDuckDb, "SELECT 1\n  /* a /* b */ */", "nested block comment at line 2 column 8"},
        SyntaxCase{kSnowflake, "SELECT 1 -- a\rb", "carriage return without line feed ends a comment ambiguously at line 1 column 14"},
        SyntaxCase{kBigQuery, "SELECT 1 # a\r", "carriage return without line feed ends a comment ambiguously at line 1 column 13"},
        SyntaxCase{kDuckDb, std::string_view("SELECT 1\0", 9), "NUL byte at line 1 column 9"},
        SyntaxCase{kSnowflake, std::string_view("SELECT '\0'", 10), "NUL byte at line 1 column 9"},
        SyntaxCase{kDuckDb, "SELECT a$b FROM t", "'$' inside a name could open a dollar-quoted string at line 1 column 9"},
        SyntaxCase{kDuckDb, "SELECT $1$", "'$' inside a name could open a dollar-quoted string at line 1 column 10"},
        SyntaxCase{kSnowflake, "SELECT $a$$x$$", "'$$' inside a name could open a dollar-quoted string at line 1 column 10"},
        SyntaxCase{kDuckDb, "SELECT (1", "unclosed '(' at line 1 column 8"},
        SyntaxCase{kBigQuery, "SELECT 1)", "unmatched ')' at line 1 column 9"},
        SyntaxCase{kSnowflake, "SELECT ((1)", "unclosed '(' at line 1 column 8"},
        SyntaxCase{kDuckDb, "SELECT 'é' FROM t WHERE (", "unclosed '(' at line 1 column 25"},
        SyntaxCase{kDuckDb, "SELECT 1,\n\n  'x' = (\n", "unclosed '(' at line 3 column 9"},
        SyntaxCase{kDuckDb, "SELECT 1; SELECT 'unterminated", "unterminated string literal starting at line 1 column 18"}));

// ---------------------------------------------------------------------------
// The tokens themselves: literal boundaries exactly as each dialect has them.

struct TokenCase {
  // The dialect whose tokenising rules are checked.
  SqlDialect dialect;
  std::string_view sql;
  // Each token is written as its kind tag followed by its exact source text; whitespace and
  // comments leave no token.
  std::vector<std::string> tokens;  // "W:" word, "N:" quoted name, "L:" literal, "S:" symbol
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << dialect_name(c.dialect) << " " << shown(c.sql); }

class SqlCheckTokens : public ::testing::TestWithParam<TokenCase> {};

// Each token's offset must point at its own text in the input, and the list of tagged tokens must
// match exactly in order.
TEST_P(SqlCheckTokens, CutsAsTheWarehouse) {
  const TokenCase& c = GetParam();
  const auto tokens = tokenize_sql(c.sql, c.dialect);
  ASSERT_TRUE(tokens.has_value()) << shown(c.sql) << ": " << tokens.error().display();
  std::vector<std::string> got;
  for (const SqlToken& t : *tokens) {
    const char* tag = t.kind == SqlTokenKind::Word         ? "W:"
                      : t.kind == SqlTokenKind::QuotedName ? "N:"
                      : t.kind == SqlTokenKind::Literal    ? "L:"
                                                           : "S:";
    got.push_back(tag + std::string(t.text));
    EXPECT_EQ(c.sql.substr(t.offset, t.text.size()), t.text) << "the offset points at the token";
  }
  EXPECT_EQ(got, c.tokens) << shown(c.sql);
}

// Prefixes such as E and r are separate word tokens before the literal. DuckDB splits ->> and //
// into single-character symbols. BigQuery reads 'a''b' as two adjacent literals, not one with a
// doubled quote, and 'a''''b''' as 'a' followed by a triple-quoted literal. In BigQuery $ is a
// symbol, while in Snowflake # is a symbol and // begins a comment.
INSTANTIATE_TEST_SUITE_P(
    SqlCheck, SqlCheckTokens,
    ::testing::Values(
        TokenCase{kDuckDb, "SELECT 'a\\' ; x", {"W:SELECT", "L:'a\\'", "S:;", "W:x"}},
        TokenCase{kDuckDb, "'a''b' \"c\"\"d\"", {"L:'a''b'", "N:\"c\"\"d\""}},
        TokenCase{kDuckDb, "$a$ $$ $a$ $$b$$ $1 $n", {"L:$a$ $$ $a$", "L:$$b$$", "W:$1", "W:$n"}},
        TokenCase{kDuckDb, "E'x' e'\\n' -- c\n/* d */ 1", {"W:E", "L:'x'", "W:e", "L:'\\n'", "W:1"}},
        TokenCase{kDuckDb, "a->>'b' 7//2", {"W:a", "S:-", "S:>", "S:>", "L:'b'", "W:7", "S:/", "S:/", "W:2"}},
        TokenCase{kBigQuery, "'a\\'' , r\"\\d\"", {"L:'a\\''", "S:,", "W:r", "L:\"\\d\""}},
        TokenCase{kBigQuery, "'a''b'", {"L:'a'", "L:'b'"}},
        TokenCase{kBigQuery, "'''a''b''' \"\"\"\n\"\"\" ''", {"L:'''a''b'''", "L:\"\"\"\n\"\"\"", "L:''"}},
        TokenCase{kBigQuery, "'a''''b'''", {"L:'a'", "L:'''b'''"}},
        TokenCase{kBigQuery, "# c\n`a\\\\b` $x", {"N:`a\\\\b`", "S:$", "W:x"}},
        TokenCase{kSnowflake, "'a''b\\'c' \"d\"\"e\"", {"L:'a''b\\'c'", "N:\"d\"\"e\""}},
        TokenCase{kSnowflake, "$$a'$$ $1 $x SYSTEM$F // c\n", {"L:$$a'$$", "W:$1", "W:$x", "W:SYSTEM$F"}},
        TokenCase{kSnowflake, "a->>b", {"W:a", "S:-", "S:>", "S:>", "W:b"}},
        TokenCase{kSnowflake, "1 /* a\n b */ # x", {"W:1", "S:#", "W:x"}}));

}  // namespace
}  // namespace vesk::runtime::evaluate
