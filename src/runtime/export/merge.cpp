/*
 * Builds the MERGE text for one export table in the connection's dialect. The table's key columns
 * become an AND-joined equality between the target alias T and the staging alias S, each column
 * quoted by the dialect's own quoting function, and the two table paths are quoted for that
 * dialect before they are placed into the statement.
 */
#include "runtime/export/merge.hpp"

#include <fmt/format.h>

#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/duckdb.hpp"

namespace vesk::runtime::export_ {
namespace {

using kind::connection::SqlDialect;

// For the keys {"execution_id", "stage"} with backquoted this gives T.`execution_id` =
// S.`execution_id` AND T.`stage` = S.`stage`, in the order key_columns lists them.
std::string condition(ExportTable table, std::string (*quote)(std::string_view)) {
  std::string out;
  for (std::string_view column : key_columns(table)) {
    if (!out.empty()) out += " AND ";
    const std::string q = quote(column);
    out += fmt::format("T.{} = S.{}", q, q);
  }
  return out;
}

std::string backquoted(std::string_view name) { return fmt::format("`{}`", name); }

// Doubles each backquote so the text can sit inside a backquoted name: a`b becomes a``b.
std::string double_backquotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '`') out += '`';
  }
  return out;
}

// The dataset, when given, becomes a separately quoted prefix joined by a dot, so a dot inside
// either name stays part of that name.
std::string duckdb_table(std::string_view dataset, std::string_view table) {
  std::string out = kind::connection::quote_duckdb_identifier(table);
  if (dataset.empty()) return out;
  return fmt::format("{}.{}", kind::connection::quote_duckdb_identifier(dataset), out);
}

}  // namespace

std::string build_merge_sql(SqlDialect dialect, std::string_view dataset, ExportTable table,
                            std::string_view staging) {
  const std::string_view name = table_name(table);
  switch (dialect) {
    case SqlDialect::DuckDb:
      return fmt::format("MERGE INTO {} AS T USING {} AS S ON {} WHEN NOT MATCHED THEN INSERT BY NAME",
                         duckdb_table(dataset, name), duckdb_table(dataset, staging),
                         condition(table, kind::connection::quote_duckdb_identifier));
    case SqlDialect::BigQuery:
      return fmt::format("MERGE {} T USING {} S ON {} WHEN NOT MATCHED THEN INSERT ROW",
                         kind::connection::quote_bigquery_identifier(fmt::format("{}.{}", dataset, name)),
                         kind::connection::quote_bigquery_identifier(fmt::format("{}.{}", dataset, staging)),
                         condition(table, backquoted));
    case SqlDialect::Snowflake: break;
  }
  // Reached for Snowflake and for any value outside the listed dialects; only the dataset and the
  // staging name go through double_backquotes here.
  const std::string ds = double_backquotes(dataset);
  return fmt::format("MERGE `{}.{}` T USING `{}.{}` S ON {} WHEN NOT MATCHED THEN INSERT ROW", ds, name, ds,
                     double_backquotes(staging), condition(table, backquoted));
}

}  // namespace vesk::runtime::export_
