#include "store/loaders.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "config/config.h"
#include "log/logger.h"
#include "store/tables.h"

namespace {

// What a loader runs and what it reports when it fails; a null log text
// means the failure is not logged.
struct LoadTexts {
  tables::Statement statement;
  const tables::Table& table;
  const char* queryFailedConsole;
  const char* queryFailedLog;
  const char* resultFailedConsole;
  const char* resultFailedLog;
};

const LoadTexts kNodeTexts = {
    tables::Statement::kLoadNodes,
    tables::kNodeTable,
    "QueryAllZelNode,mysql_query return failed.\r\n",
    nullptr,
    "QueryAllZelNode,mysql_store_result return failed.\r\n",
    "warning: mysql error, cann't query to the zelmar node.",
};
const LoadTexts kDomainNodeTexts = {
    tables::Statement::kLoadNodes,
    tables::kNodeTable,
    "QueryAllDomainNode,mysql_query return failed.\r\n",
    "warning: mysql error, cann't query to the zelmar node.",
    "QueryAllDomainNode,mysql_store_result return failed.\r\n",
    "warning: mysql error, QueryAllDomainNode,mysql_store_result return failed.",
};
const LoadTexts kDomainTexts = {
    tables::Statement::kLoadDomains,
    tables::kDomainTable,
    "QueryAllDomain,mysql_query return failed.\r\n",
    "error: mysql error, cann't query to the domain.",
    "QueryAllDomain,mysql_store_result return failed.\r\n",
    "warning: mysql error, QueryAllDomain,mysql_store_result return failed.",
};
const LoadTexts kBuyTexts = {
    tables::Statement::kLoadBuys,
    tables::kBuyTable,
    "QueryAllBuy,mysql_query return failed.\r\n",
    "error: mysql error, cann't query to the buy.",
    "QueryAllBuy,mysql_store_result return failed.\r\n",
    "warning: mysql error, QueryAllBuy,mysql_store_result return failed.",
};

template <typename Map>
void MarkAllStale(Map* map) {
  for (auto& entry : *map) {
    if (entry.second) entry.second->stale = 1;
  }
}

// Pings (which reopens a dropped connection; its result does not matter
// here), runs the statement and stores the whole result in *res. A failure
// is reported (console and log) and returned with the table's name.
Status RunLoadQuery(MysqlConnection* conn, const LoadTexts& texts, MysqlResult* res) {
  MysqlPing(conn);
  const std::string context = std::string("load ") + texts.table.name;
  const Status query = MysqlQuery(conn, tables::StatementText(texts.statement));
  if (!query.ok()) {
    printf("%s", texts.queryFailedConsole);
    if (texts.queryFailedLog != nullptr) g_log.Write(texts.queryFailedLog);
    return query.Within(context);
  }
  res->reset(mysql_store_result(conn->handle));
  if (*res) return Status::Ok();
  printf("%s", texts.resultFailedConsole);
  g_log.Write(texts.resultFailedLog);
  return MysqlError(conn).Within(context + ": reading the result");
}

// A double column stored in a float field; values beyond the float range
// are held at its limits.
float ToFloat(const char* text) {
  double value = strtod(text, nullptr);
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

// How a loader stores one column of its table's description (tables.h),
// the columns in the description's order.
template <typename Record>
struct Column {
  const char* name;  // matched exactly, case-sensitive
  void (*store)(Record* record, const char* value);
};

// True when the loader's columns are the table's, in its order.
template <typename Record, size_t N>
constexpr bool SameColumns(const Column<Record> (&loader)[N], const tables::Table& table) {
  if (N != table.columnCount) return false;
  for (size_t i = 0; i < N; ++i) {
    if (!tables::SameName(loader[i].name, table.columns[i].name)) return false;
  }
  return true;
}

constexpr Column<NodeRecord> kNodeColumns[] = {
    {"id", [](NodeRecord* r, const char* v) { r->id = DecimalToInt32(v); }},
    {"name", [](NodeRecord* r, const char* v) { CopyField(r->name, v); }},
    {"ip", [](NodeRecord* r, const char* v) { CopyField(r->ip, v); }},
    {"unicom_ip", [](NodeRecord* r, const char* v) { CopyField(r->unicomIp, v); }},
    {"admin_port", [](NodeRecord* r, const char* v) { r->adminPort = DecimalToInt32(v); }},
    {"password", [](NodeRecord* r, const char* v) { CopyField(r->password, v); }},
    {"groupid", [](NodeRecord* r, const char* v) { r->groupId = DecimalToInt32(v); }},
    {"SessionID", [](NodeRecord* r, const char* v) { CopyField(r->sessionId, v); }},
    {"auth_domain", [](NodeRecord* r, const char* v) { CopyField(r->authDomain, v); }},
    {"zel_version", [](NodeRecord* r, const char* v) { CopyField(r->nodeVersion, v); }},
    {"version_ext", [](NodeRecord* r, const char* v) { CopyField(r->versionExt, v); }},
    {"is_close", [](NodeRecord* r, const char* v) { r->closed = DecimalToInt32(v) != 0; }},
    {"zel_LastLoginTime",
     [](NodeRecord* r, const char* v) { CopyField(r->lastLoginTime, v); }},
};

constexpr Column<DomainRecord> kDomainColumns[] = {
    {"id", [](DomainRecord* r, const char* v) { r->id = DecimalToInt32(v); }},
    {"hostname", [](DomainRecord* r, const char* v) { r->hostname = v; }},
    {"username", [](DomainRecord* r, const char* v) { CopyField(r->username, v); }},
    {"buy_id", [](DomainRecord* r, const char* v) { r->buyId = DecimalToInt32(v); }},
    {"group_id", [](DomainRecord* r, const char* v) { r->groupId = DecimalToInt32(v); }},
    {"offset", [](DomainRecord* r, const char* v) { r->offset = ToFloat(v); }},
    {"upoffset", [](DomainRecord* r, const char* v) { r->upoffset = ToFloat(v); }},
    {"down_begin_val", [](DomainRecord* r, const char* v) { r->downBeginVal = DecimalToInt32(v); }},
    {"up_begin_val", [](DomainRecord* r, const char* v) { r->upBeginVal = DecimalToInt32(v); }},
};

constexpr Column<Purchase> kBuyColumns[] = {
    {"id", [](Purchase* r, const char* v) { r->id = DecimalToInt32(v); }},
    {"username", [](Purchase* r, const char* v) { CopyField(r->username, v); }},
    {"product_id", [](Purchase* r, const char* v) { r->productId = DecimalToInt32(v); }},
};

static_assert(SameColumns(kNodeColumns, tables::kNodeTable), "videro_node's loader");
static_assert(SameColumns(kDomainColumns, tables::kDomainTable), "videro_domain's loader");
static_assert(SameColumns(kBuyColumns, tables::kBuyTable), "videro_buy's loader");

template <typename Record, size_t N>
using ColumnTable = const Column<Record> (&)[N];

// For each column of the result, the store function of the first table
// entry with its name, or null for a column the loader does not read.
template <typename Record, size_t N>
std::vector<void (*)(Record*, const char*)> BindColumns(MYSQL_RES* res,
                                                        ColumnTable<Record, N> table) {
  unsigned int count = mysql_num_fields(res);
  std::vector<void (*)(Record*, const char*)> stores(count, nullptr);
  for (unsigned int i = 0; i < count; ++i) {
    MYSQL_FIELD* field = mysql_fetch_field_direct(res, i);
    if (field == nullptr || field->name == nullptr) continue;
    for (const Column<Record>& column : table) {
      if (strcmp(field->name, column.name) == 0) {
        stores[i] = column.store;
        break;
      }
    }
  }
  return stores;
}

int32_t RecordKey(const NodeRecord& node) { return node.id; }
int32_t RecordKey(const Purchase& buy) { return buy.id; }
std::string RecordKey(const DomainRecord& domain) {
  return MakeDomainKey(domain.hostname.c_str(), domain.groupId);
}

// Rules a row must meet beyond its column conversions.
void FinishRow(NodeRecord*) {}
void FinishRow(Purchase*) {}
void FinishRow(DomainRecord* domain) {
  // The correction factors only ever raise the figures; NaN counts as low.
  if (!(domain->offset >= 1.0f)) domain->offset = 1.0f;
  if (!(domain->upoffset >= 1.0f)) domain->upoffset = 1.0f;
  if (domain->downBeginVal < 0) domain->downBeginVal = 0;
  if (domain->upBeginVal < 0) domain->upBeginVal = 0;
}

// Merges every row of res into map: a row under a new key becomes a new
// record, a row under a known key refreshes that record's table fields
// (CopyConfig) and revives it. The caller has marked the map stale. Fails
// only when memory runs out; the rows merged until then stay merged.
template <typename Key, typename Record, size_t N>
Status MergeRows(MYSQL_RES* res, ColumnTable<Record, N> table,
                 std::map<Key, std::unique_ptr<Record>>* map) {
  try {
    const auto stores = BindColumns(res, table);
    // One scratch record, reused by every row that refreshes a known record.
    std::unique_ptr<Record> scratch;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (!scratch) scratch = std::make_unique<Record>();
      scratch->Reset();
      for (size_t i = 0; i < stores.size(); ++i) {
        if (stores[i] != nullptr && row[i] != nullptr) stores[i](scratch.get(), row[i]);
      }
      FinishRow(scratch.get());
      Key key = RecordKey(*scratch);
      auto it = map->find(key);
      if (it != map->end() && it->second) {
        it->second->stale = 0;
        it->second->CopyConfig(*scratch);
      } else {
        scratch->stale = 0;
        (*map)[key] = std::move(scratch);
      }
    }
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return Status::Internal("out of memory merging the rows");
  }
}

}  // namespace

Status QueryAllNodes(SharedState* shared, NodeMap* nodes) {
  return shared->WithNodeMysql([nodes](MysqlConnection* conn) {
    MysqlResult res;
    const Status read = RunLoadQuery(conn, kNodeTexts, &res);
    if (!read.ok()) return read;
    MarkAllStale(nodes);
    printf("fieldcount=%d.\r\n", static_cast<int>(mysql_num_fields(res.get())));
    const Status merged = MergeRows(res.get(), kNodeColumns, nodes);
    printf("QueryAllZelNode END .\r\n");
    return merged;
  });
}

Status QueryAllDomainNode(MysqlConnection* conn, NodeMap* nodes) {
  MysqlResult res;
  const Status read = RunLoadQuery(conn, kDomainNodeTexts, &res);
  if (!read.ok()) return read;
  MarkAllStale(nodes);
  return MergeRows(res.get(), kNodeColumns, nodes);
}

Status QueryAllDomain(MysqlConnection* conn, DomainMap* domains) {
  MysqlResult res;
  const Status read = RunLoadQuery(conn, kDomainTexts, &res);
  if (!read.ok()) return read;
  MarkAllStale(domains);
  return MergeRows(res.get(), kDomainColumns, domains);
}

Status QueryAllBuy(MysqlConnection* conn, BuyMap* buys) {
  MysqlResult res;
  const Status read = RunLoadQuery(conn, kBuyTexts, &res);
  if (!read.ok()) return read;
  MarkAllStale(buys);
  printf("nRows=%d.\r\n", static_cast<int>(mysql_num_rows(res.get())));
  return MergeRows(res.get(), kBuyColumns, buys);
}
