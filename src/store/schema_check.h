// Schema check: the tables and columns the service reads and writes (every
// column of the descriptions in tables.h), with the kind of type each
// needs, and a check of a live database against them through
// information_schema. Used by the check command before a start, so
// that a missing column is named at once instead of failing every cycle.
//
// Thread safety: the table is constant; CheckSchema uses the connection it
// is given on the calling thread only.
// Lifetime: nothing is kept between calls.
#ifndef DAVORUV_STORE_SCHEMA_CHECK_H_
#define DAVORUV_STORE_SCHEMA_CHECK_H_

#include <string>
#include <vector>

#include "store/mysql.h"
#include "store/tables.h"

namespace schema {

// What a column must be able to hold.
using ColumnKind = tables::ColumnType;

struct RequiredColumn {
  const char* table;
  const char* column;
  ColumnKind kind;
  // The service finds the column by its exact name in a result (select *),
  // so the letters' case must match too.
  bool exactCase;
  // Rows are inserted with a NULL id, which the server must number.
  bool autoIncrement;
};

// Every column the service's statements and loaders use, table by table
// in the order of tables::kAllTables.
const std::vector<RequiredColumn>& RequiredColumns();

// One column as the database describes it (information_schema.COLUMNS).
struct FoundColumn {
  std::string table;
  std::string column;
  std::string dataType;  // DATA_TYPE, lower case: "int", "varchar", ...
  bool autoIncrement = false;
};

// The problems of found against the required columns, one readable line
// each ("table realtime_list is missing", "column realtime_list.time is
// missing", "column realtime_list.time has type int, needs a 64-bit
// integer"); empty when everything is usable.
std::vector<std::string> CompareSchema(const std::vector<FoundColumn>& found);

// Reads the columns of the connection's current database: a database error
// ("cannot read the table columns: <server's reason>") when the query fails.
Status ReadColumns(MysqlConnection* mysql, std::vector<FoundColumn>* found);

}  // namespace schema

#endif  // DAVORUV_STORE_SCHEMA_CHECK_H_
