// The tables the service reads and writes, one description each (the
// table's name, its columns in order, their types), and every statement
// the service sends to them. The row writers (rows.h), the loaders
// (loaders.h) and the schema check (schema_check.h) take their names from
// these descriptions: a column added to a table is inserted, loaded and
// checked by the schema check together. The metrics' table labels sit above
// this layer; a test ties each of them to a table here.
//
// Usage:
//   FormatSql(&sql, tables::StatementText(tables::Statement::kInsertTotals),
//             row.time, ...);  // values in the order of the table's columns
//
// The statements are printf formats built from the descriptions: a column's
// type gives its conversion ("%d", "%" PRId64, "%.3f", "'%s'"). Their texts
// are exactly those the service has always sent, spaces and tabs included;
// tests/store/tables_test.cc pins each of them.
//
// Thread safety: everything here is constant; the statements are built on
// their first use (a thread-safe static) and never change.
// Lifetime: static, for the whole process.
#ifndef DAVORUV_STORE_TABLES_H_
#define DAVORUV_STORE_TABLES_H_

#include <cstddef>
#include <iterator>

namespace tables {

// What a column must be able to hold; also the conversion of its values.
enum class ColumnType {
  kInteger,  // any integer type of at least 32 bits; int32_t values
  kBigInt,   // a 64-bit integer (times, counters); int64_t values
  kReal,     // a floating-point or decimal type; double values
  kText,     // a character type; escaped text values
};

struct Column {
  const char* name;
  ColumnType type;
  // Whitespace the table's insert has always had before this column.
  const char* insertLead = "";
  // A reserved word of current servers: quoted wherever it is named.
  bool reservedWord = false;
};

struct Table {
  const char* name;
  const Column* columns;
  size_t columnCount;
  // Rows are inserted with a NULL id (its first column), which the server
  // must number.
  bool insertsNumberedRows;
  // Loaded with "select *" and its columns found by exact name, so the
  // letters' case must match too.
  bool loadedBySelectAll;
  // Digits after the point of real values in its statements.
  int realDigits;

  const Column* begin() const { return columns; }
  const Column* end() const { return columns + columnCount; }
};

// Equal texts, usable in constant expressions (static_assert).
constexpr bool SameName(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

constexpr ColumnType kInt = ColumnType::kInteger;
constexpr ColumnType kBig = ColumnType::kBigInt;
constexpr ColumnType kReal = ColumnType::kReal;
constexpr ColumnType kText = ColumnType::kText;

// videro_node: the nodes, and the session a login writes back.
inline constexpr Column kNodeColumns[] = {
    {"id", kInt},          {"name", kText},        {"ip", kText},
    {"unicom_ip", kText},  {"admin_port", kInt},   {"password", kText},
    {"groupid", kInt},     {"SessionID", kText},   {"auth_domain", kText},
    {"zel_version", kText}, {"version_ext", kText}, {"is_close", kInt},
    {"zel_LastLoginTime", kText},
};
inline constexpr Table kNodeTable = {"videro_node", kNodeColumns, std::size(kNodeColumns),
                                     false, true, 3};

// videro_domain: the accelerated domains.
inline constexpr Column kDomainColumns[] = {
    {"id", kInt},          {"hostname", kText},       {"username", kText},
    {"buy_id", kInt},      {"group_id", kInt},        {"offset", kReal, "", true},
    {"upoffset", kReal},   {"down_begin_val", kInt},  {"up_begin_val", kInt},
};
inline constexpr Table kDomainTable = {"videro_domain", kDomainColumns, std::size(kDomainColumns),
                                       false, false, 3};

// videro_buy: the purchases.
inline constexpr Column kBuyColumns[] = {
    {"id", kInt},
    {"username", kText},
    {"product_id", kInt},
};
inline constexpr Table kBuyTable = {"videro_buy", kBuyColumns, std::size(kBuyColumns), false,
                                    false, 3};

// realtime_list: one row per node and node cycle.
inline constexpr Column kRealtimeColumns[] = {
    {"id", kInt},
    {"group_id", kInt},
    {"node_id", kInt},
    {"time", kBig},
    {"StartTime", kBig},
    {"EndTime", kBig},
    {"CurrentUserConnections", kInt},
    {"CurrentUpstreamConnections", kInt},
    {"TotalSendKB", kBig, "\t\t\t"},
    {"TotalRecvKB", kBig},
    {"TotalSendToResponseKB", kBig},
    {"TotalRecvFromResponseKB", kBig},
    {"bandwidth_down", kReal},
    {"bandwidth_up", kReal},
    {"down_increase", kReal},
    {"up_increase", kReal},
    {"upstream_bandwidth_down", kReal, "\t\t\t"},
    {"upstream_bandwidth_up", kReal},
    {"upstream_down_increase", kReal},
    {"upstream_up_increase", kReal},
};
inline constexpr Table kRealtimeTable = {"realtime_list", kRealtimeColumns,
                                         std::size(kRealtimeColumns), true, false, 3};

// realtime_list_all: the sums over all nodes of one node cycle.
inline constexpr Column kTotalsColumns[] = {
    {"id", kInt},
    {"time", kBig},
    {"bandwidth_down", kReal},
    {"bandwidth_up", kReal},
    {"user_down", kReal},
    {"user_up", kReal},
    {"upstream_bandwidth_down", kReal},
    {"upstream_bandwidth_up", kReal},
    {"upstream_down", kReal},
    {"upstream_up", kReal},
};
inline constexpr Table kTotalsTable = {"realtime_list_all", kTotalsColumns,
                                       std::size(kTotalsColumns), true, false, 3};

// domain_stat_host_bandwidth: one row per domain and domain cycle.
inline constexpr Column kHostBandwidthColumns[] = {
    {"id", kInt},
    {"group_id", kInt},
    {"buy_id", kInt},
    {"domain_id", kInt},
    {"time", kBig},
    {"Host", kText},
    {"down_increase", kReal},
    {"up_increase", kReal},
    {"bandwidth_down", kReal, "\t\t\t\t\t"},
    {"bandwidth_up", kReal},
    {"RequestCount_increase", kBig},
    {"IpCount_increase", kBig},
};
inline constexpr Table kHostBandwidthTable = {"domain_stat_host_bandwidth", kHostBandwidthColumns,
                                              std::size(kHostBandwidthColumns), true, false, 3};

// domain_stat_product_bandwidth: one row per purchase and domain cycle.
inline constexpr Column kProductBandwidthColumns[] = {
    {"id", kInt},
    {"buy_id", kInt},
    {"time", kBig},
    {"down_increase", kReal},
    {"up_increase", kReal},
    {"bandwidth_down", kReal},
    {"bandwidth_up", kReal},
    {"RequestCount_increase", kBig},
};
inline constexpr Table kProductBandwidthTable = {
    "domain_stat_product_bandwidth", kProductBandwidthColumns,
    std::size(kProductBandwidthColumns), true, false, 3};

// domain_stat_temp: the latest proxy-list entry per node and host.
inline constexpr Column kSnapshotColumns[] = {
    {"id", kInt},
    {"group_id", kInt},
    {"node_id", kInt},
    {"time", kBig},
    {"NO", kInt},
    {"ProxyID", kInt},
    {"Host", kText},
    {"Balance", kInt},
    {"Enable", kInt},
    {"StartTime", kBig},
    {"EndTime", kBig},
    {"RequestCount", kBig},
    {"UploadCount", kBig},
    {"DownloadCount", kBig},
    {"IpCount", kInt},
    {"UserConnections", kInt},
    {"UpstreamConnections", kInt},
    {"bandwidth_down", kReal},
    {"bandwidth_up", kReal},
};
inline constexpr Table kSnapshotTable = {"domain_stat_temp", kSnapshotColumns,
                                         std::size(kSnapshotColumns), true, false, 2};

// Every table, in the order the schema check reports them.
inline constexpr const Table* kAllTables[] = {
    &kNodeTable,  &kDomainTable,          &kBuyTable,
    &kRealtimeTable, &kTotalsTable,       &kHostBandwidthTable,
    &kProductBandwidthTable, &kSnapshotTable,
};

// Every statement the service sends to its tables.
enum class Statement {
  // The row writers; values in the order of the table's columns (the id
  // excepted), Enable always 0.
  kInsertRealtime,
  kInsertTotals,
  kInsertHostBandwidth,
  kInsertProductBandwidth,
  kInsertSnapshot,
  // Values: time, NO, ProxyID, StartTime, EndTime, RequestCount,
  // UploadCount, DownloadCount, IpCount, bandwidth_down, bandwidth_up,
  // UserConnections, UpstreamConnections; then node_id and host.
  kUpdateSnapshot,
  // Values: zel_version, SessionID, zel_LastLoginTime, version_ext; then id.
  kUpdateNodeSession,
  // The loaders.
  kLoadNodes,
  kLoadDomains,
  kLoadBuys,
  // The schema check: the columns of the current database.
  kReadColumns,
  // The watchdog: the id and time of the newest domain row, and the number
  // of domains.
  kNewestDomainRow,
  kCountDomains,
};
constexpr int kStatementCount = static_cast<int>(Statement::kCountDomains) + 1;

// The statement's text (a printf format for the writers); never null.
const char* StatementText(Statement statement);

// Where the value list of an insert's text begins (its "(" after VALUE).
// Several rows' texts make one multi-row insert: the first row's text, then
// ',' and each further row's list from there.
size_t ValuesAt(Statement insert);

}  // namespace tables

#endif  // DAVORUV_STORE_TABLES_H_
