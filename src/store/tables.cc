/*
 * Builds every SQL statement text from the table descriptions and keeps them for the whole
 * process. Insert, Update and Select assemble the texts column by column. A column's type chooses
 * its printf conversion, and its insertLead or reservedWord flag shapes its spelling. Build maps
 * each Statement to its text. BuildAll runs Build once per enumerator into a static vector that
 * StatementText indexes. ValuesAt finds where an insert's value list starts in that text, so rows
 * can be joined into one multi-row insert.
 */
#include "store/tables.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tables {

namespace {

// A column a statement names: its name as the statement spells it and the
// whitespace before it.
struct Named {
  const char* name;
  const char* lead;
};

// The column of table named name (the server ignores case); a name no
// description holds is a fault of this file, found by its test.
const Column& Find(const Table& table, const char* name) {
  // Case-insensitive, so a statement may name a column in a different case than its description.
  for (const Column& column : table) {
    if (strcasecmp(column.name, name) == 0) return column;
  }
  fprintf(stderr, "no column %s in table %s\n", name, table.name);
  // An unknown name stops the process while the statements are first built, so no malformed
  // statement is ever sent.
  abort();
}

std::string Quoted(const Column& column) {
  // For example, videro_domain's offset column is written `offset`; other names go as they are.
  return column.reservedWord ? std::string("`") + column.name + "`" : column.name;
}

// The printf conversion of one value of column in table.
std::string Conversion(const Table& table, const Column& column) {
  switch (column.type) {
    case ColumnType::kInteger: return "%d";
    // PRId64 is the platform's conversion for int64_t, so a kBigInt value is passed as int64_t.
    case ColumnType::kBigInt: return "%" PRId64;
    // realDigits 3 gives "%.3f"; domain_stat_temp has 2 and so gets "%.2f".
    case ColumnType::kReal: return "%." + std::to_string(table.realDigits) + "f";
    // The quotes are part of the format, so the caller passes text already escaped, without
    // quotes.
    case ColumnType::kText: return "'%s'";
  }
  return "";
}

// "INSERT INTO t(id,a,...)<beforeValues>VALUE(NULL,%d,...)<end>": every
// column, in order, the numbered id first.
std::string Insert(const Table& table, const char* beforeValues, const char* end) {
  std::string names;
  std::string values;
  for (const Column& column : table) {
    if (!names.empty()) {
      names += ',';
      values += ',';
    }
    // The lead goes after the comma and before the name. For example, realtime_list's list has
    // ",\t\t\tTotalSendKB".
    names += column.insertLead;
    names += Quoted(column);
    // && binds before ?:, so the first column of a numbered table gets NULL and the server numbers
    // it; every other column gets its conversion.
    values += &column == table.columns && table.insertsNumberedRows ? "NULL"
                                                                    : Conversion(table, column);
  }
  // The word is "VALUE(", singular; ValuesAt searches for that exact text.
  return std::string("INSERT INTO ") + table.name + "(" + names + ")" + beforeValues + "VALUE(" +
         values + ")" + end;
}

// "name=<conversion>" of each column, joined by separator.
std::string Assignments(const Table& table, const std::vector<Named>& columns,
                        const char* separator) {
  std::string out;
  for (const Named& named : columns) {
    if (!out.empty()) out += separator;
    out += named.lead;
    out += named.name;
    out += '=';
    // Find checks that the name exists and supplies its type. kUpdateNodeSession becomes "update
    // videro_node set zel_version='%s',SessionID='%s',zel_LastLoginTime='%s',version_ext='%s'
    // where id=%d".
    out += Conversion(table, Find(table, named.name));
  }
  return out;
}

// "update t set a=%d,... where k=%d AND ...".
std::string Update(const Table& table, const std::vector<Named>& set,
                   const std::vector<Named>& where) {
  return std::string("update ") + table.name + " set " + Assignments(table, set, ",") +
         " where " + Assignments(table, where, " AND ");
}

// "select * from t" for a table loaded by name, else its columns by name.
std::string Select(const Table& table) {
  // Tables loaded with select * have their columns found by name; the others are read by position,
  // so their columns are listed in description order, for example "select
  // id,hostname,...,`offset`,... from videro_domain".
  if (table.loadedBySelectAll) return std::string("select * from ") + table.name;
  std::string names;
  for (const Column& column : table) {
    if (!names.empty()) names += ',';
    names += Quoted(column);
  }
  return "select " + names + " from " + table.name;
}

std::string Build(Statement statement) {
  switch (statement) {
    case Statement::kInsertRealtime:
      // The whitespace before VALUE and the end ";" or "" differ per statement only to reproduce
      // each statement's pinned text.
      return Insert(kRealtimeTable, " \t\t\t", ";");
    case Statement::kInsertTotals:
      return Insert(kTotalsTable, " \t\t\t", "");
    case Statement::kInsertHostBandwidth:
      return Insert(kHostBandwidthTable, " \t\t\t\t\t", "");
    case Statement::kInsertProductBandwidth:
      return Insert(kProductBandwidthTable, "\t\t\t\t\t", "");
    case Statement::kInsertSnapshot:
      return Insert(kSnapshotTable, " \t\t", ";");
    case Statement::kUpdateSnapshot:
      return Update(kSnapshotTable,
                    {{"time", ""},
                     {"NO", ""},
                     {"ProxyID", ""},
                     {"StartTime", ""},
                     {"EndTime", ""},
                     {"RequestCount", ""},
                     {"UploadCount", "\t\t"},
                     {"DownloadCount", ""},
                     {"IpCount", ""},
                     {"bandwidth_down", ""},
                     {"bandwidth_up", ""},
                     {"UserConnections", ""},
                     {"UpstreamConnections", ""}},
                    {{"node_id", ""}, {"host", ""}});
    case Statement::kUpdateNodeSession:
      return Update(kNodeTable,
                    {{"zel_version", ""},
                     {"SessionID", ""},
                     {"zel_LastLoginTime", ""},
                     {"version_ext", ""}},
                    {{"id", ""}});
    case Statement::kLoadNodes:
      return Select(kNodeTable);
    case Statement::kLoadDomains:
      return Select(kDomainTable);
    case Statement::kLoadBuys:
      return Select(kBuyTable);
    case Statement::kReadColumns:
      return "select TABLE_NAME,COLUMN_NAME,DATA_TYPE,EXTRA from information_schema.COLUMNS "
             "where TABLE_SCHEMA=DATABASE()";
    case Statement::kNewestDomainRow:
      return std::string("select id,time from ") + kHostBandwidthTable.name +
             " order by id desc Limit 1";
    case Statement::kCountDomains:
      return std::string("select count(*) from ") + kDomainTable.name + ";";
  }
  return "";
}

std::vector<std::string> BuildAll() {
  std::vector<std::string> texts;
  // The enumerators run from 0 to kStatementCount-1, so each text's index equals its Statement's
  // value.
  for (int i = 0; i < kStatementCount; ++i) texts.push_back(Build(static_cast<Statement>(i)));
  return texts;
}

}  // namespace

const char* StatementText(Statement statement) {
  // A function-local static: built on the first call, initialised once even with concurrent
  // callers, and never changed, so the returned pointers stay valid.
  static const std::vector<std::string> kTexts = BuildAll();
  // statement must be one of the declared enumerators, since its value is used directly as the
  // index.
  return kTexts[static_cast<size_t>(statement)].c_str();
}

size_t ValuesAt(Statement insert) {
  const char* text = StatementText(insert);
  // Only the inserts contain "VALUE("; any other statement aborts rather than returning a wrong
  // offset.
  const char* list = strstr(text, "VALUE(");
  if (list == nullptr) {
    fprintf(stderr, "statement %d is not an insert\n", static_cast<int>(insert));
    abort();
  }
  // "VALUE(" has its "(" at offset 5, so text "...VALUE(NULL,%d)" with VALUE at 100 gives 105.
  return static_cast<size_t>(list - text) + 5;
}

}  // namespace tables
