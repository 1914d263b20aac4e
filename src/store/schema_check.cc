/*
 * Checks a live database against the columns the table descriptions require, and reports each
 * problem as one readable line. ReadColumns runs the kReadColumns statement and fills a list of
 * FoundColumn. CompareSchema walks RequiredColumns(), which is built once from tables::kAllTables.
 * For each required column it either reports the column's table as missing (only once per table)
 * or lets CheckColumn compare that one column. Only the first problem of a column is reported,
 * tested in this order: spelling, type, AUTO_INCREMENT.
 */
#include "store/schema_check.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <set>

namespace schema {

namespace {

// Every column of every table described in tables.h.
std::vector<RequiredColumn> DescribedColumns() {
  std::vector<RequiredColumn> columns;
  for (const tables::Table* table : tables::kAllTables) {
    for (const tables::Column& column : *table) {
      // Only the first column of a table that inserts numbered rows needs AUTO_INCREMENT.
      // Comparing the address with table->columns picks out element 0, so realtime_list.id
      // qualifies and videro_node.id does not.
      const bool numberedId = table->insertsNumberedRows && &column == table->columns;
      // The exact-case rule is the table's loadedBySelectAll, so every column of videro_node must
      // match its case and no other table's columns need to.
      columns.push_back(
          {table->name, column.name, column.type, table->loadedBySelectAll, numberedId});
    }
  }
  return columns;
}

bool KindAccepts(ColumnKind kind, const std::string& dataType) {
  // kInteger also accepts bigint, since a wider column holds int32_t values. The map has an entry
  // for every kind, so at() finds each ColumnKind.
  static const std::map<ColumnKind, std::set<std::string>> kAccepted = {
      {ColumnKind::kInteger, {"int", "integer", "bigint"}},
      {ColumnKind::kBigInt, {"bigint"}},
      {ColumnKind::kReal, {"double", "float", "decimal", "real"}},
      {ColumnKind::kText, {"varchar", "char", "tinytext", "text", "mediumtext", "longtext"}},
  };
  // dataType must already be lower case; ReadColumns lowers DATA_TYPE before storing it.
  return kAccepted.at(kind).count(dataType) != 0;
}

const char* KindText(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kInteger: return "an integer of at least 32 bits";
    case ColumnKind::kBigInt: return "a 64-bit integer (bigint)";
    case ColumnKind::kReal: return "a floating-point or decimal number";
    case ColumnKind::kText: return "a character type";
  }
  return "";
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return text;
}

// The problem of one required column, or empty when it is usable.
std::string CheckColumn(const RequiredColumn& want, const std::vector<FoundColumn>& found) {
  const std::string name = std::string(want.table) + "." + want.column;
  for (const FoundColumn& f : found) {
    // The table name must match exactly, but the column name is matched ignoring case, the way the
    // server resolves it. So "sessionid" still counts as the SessionID column.
    if (f.table != want.table || strcasecmp(f.column.c_str(), want.column) != 0) continue;
    // A case-only difference matters only for exact-case columns: a found videro_node.sessionid
    // gives "column videro_node.sessionid must be spelled SessionID".
    if (want.exactCase && f.column != want.column) {
      return "column " + f.table + "." + f.column + " must be spelled " + want.column;
    }
    if (!KindAccepts(want.kind, f.dataType)) {
      return "column " + name + " has type " + f.dataType + ", needs " + KindText(want.kind);
    }
    if (want.autoIncrement && !f.autoIncrement) {
      return "column " + name + " must be AUTO_INCREMENT (rows are inserted with a NULL id)";
    }
    return "";
  }
  // Reached only when the table exists but no column of it matches, ignoring case.
  return "column " + name + " is missing";
}

}  // namespace

const std::vector<RequiredColumn>& RequiredColumns() {
  static const std::vector<RequiredColumn> kColumns = DescribedColumns();
  return kColumns;
}

std::vector<std::string> CompareSchema(const std::vector<FoundColumn>& found) {
  std::set<std::string> tables;
  // A table counts as present only through its columns, so a table with none is reported as
  // missing.
  for (const FoundColumn& f : found) tables.insert(f.table);
  std::vector<std::string> problems;
  std::set<std::string> missingTables;
  for (const RequiredColumn& want : RequiredColumns()) {
    if (tables.count(want.table) == 0) {
      // insert().second is true only the first time, so a missing table gives one line rather than
      // one line per column.
      if (missingTables.insert(want.table).second) {
        problems.push_back(std::string("table ") + want.table + " is missing");
      }
      continue;
    }
    std::string problem = CheckColumn(want, found);
    if (!problem.empty()) problems.push_back(problem);
  }
  return problems;
}

Status ReadColumns(MysqlConnection* mysql, std::vector<FoundColumn>* found) {
  // The server's text without its error number: operators read it on the
  // console.
  auto failed = [mysql] {
    return Status::Database(std::string("cannot read the table columns: ") +
                            (mysql != nullptr && mysql->handle != nullptr
                                 ? mysql_error(mysql->handle)
                                 : "no connection"));
  };
  if (!MysqlQuery(mysql, tables::StatementText(tables::Statement::kReadColumns)).ok()) {
    return failed();
  }
  // The whole result is buffered on the client. A null result means the server's answer could not
  // be read.
  MysqlResult res(mysql_store_result(mysql->handle));
  if (!res) return failed();
  // Cleared only after the query and result succeeded, so a failure leaves *found as the caller
  // passed it.
  found->clear();
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // A row without a table, column or type name cannot be matched, so it is dropped.
    if (row[0] == nullptr || row[1] == nullptr || row[2] == nullptr) continue;
    FoundColumn f;
    f.table = row[0];
    f.column = row[1];
    f.dataType = Lower(row[2]);
    // EXTRA may be NULL or hold several words; a column counts as auto-numbered when
    // "auto_increment" appears anywhere in it, whatever its case.
    f.autoIncrement =
        row[3] != nullptr && Lower(row[3]).find("auto_increment") != std::string::npos;
    found->push_back(std::move(f));
  }
  return Status::Ok();
}

}  // namespace schema
