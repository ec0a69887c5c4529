// The statement that moves a loaded batch from a staging table (`staging`,
// in the same dataset) into the target table `{table}`, inserting only the rows
// whose key is not there yet, so a batch sent twice is harmless. The text
// follows the connection's SQL dialect.
#pragma once

#include <string>
#include <string_view>

#include "runtime/export/table.hpp"
#include "runtime/kind/connection/connection.hpp"

namespace vesk::runtime::export_ {

// BigQuery: MERGE `ds.t` T USING `ds.{staging}` S ON T.`k` = S.`k` AND ...
//   WHEN NOT MATCHED THEN INSERT ROW, the path escaped by BigQuery's rules.
// DuckDB: MERGE INTO "ds"."t" AS T USING "ds"."{staging}" AS S ON T."k" =
//   S."k" AND ... WHEN NOT MATCHED THEN INSERT BY NAME ("t" alone with an
//   empty dataset; `"` doubled). Needs DuckDB 1.4 or later.
// Snowflake: the BigQuery form with backquotes in the dataset doubled;
//   Snowflake refuses it, and the table's export fails visibly.
std::string build_merge_sql(kind::connection::SqlDialect dialect, std::string_view dataset, ExportTable table,
                            std::string_view staging);

}  // namespace vesk::runtime::export_
