#include "store/schema_check.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <set>

namespace schema {

namespace {

constexpr ColumnKind kInt = ColumnKind::kInteger;
constexpr ColumnKind kBig = ColumnKind::kBigInt;
constexpr ColumnKind kReal = ColumnKind::kReal;
constexpr ColumnKind kText = ColumnKind::kText;

// The node table is loaded with "select *" and its columns are matched by
// exact name; the other loaders name their columns.
const std::vector<RequiredColumn> kColumns = {
    {"videro_node", "id", kInt, true, false},
    {"videro_node", "name", kText, true, false},
    {"videro_node", "ip", kText, true, false},
    {"videro_node", "unicom_ip", kText, true, false},
    {"videro_node", "admin_port", kInt, true, false},
    {"videro_node", "password", kText, true, false},
    {"videro_node", "groupid", kInt, true, false},
    {"videro_node", "SessionID", kText, true, false},
    {"videro_node", "auth_domain", kText, true, false},
    {"videro_node", "zel_version", kText, true, false},
    {"videro_node", "version_ext", kText, true, false},
    {"videro_node", "is_close", kInt, true, false},
    {"videro_node", "zel_LastLoginTime", kText, true, false},

    {"videro_domain", "id", kInt, false, false},
    {"videro_domain", "hostname", kText, false, false},
    {"videro_domain", "username", kText, false, false},
    {"videro_domain", "buy_id", kInt, false, false},
    {"videro_domain", "group_id", kInt, false, false},
    {"videro_domain", "offset", kReal, false, false},
    {"videro_domain", "upoffset", kReal, false, false},
    {"videro_domain", "down_begin_val", kInt, false, false},
    {"videro_domain", "up_begin_val", kInt, false, false},

    {"videro_buy", "id", kInt, false, false},
    {"videro_buy", "username", kText, false, false},
    {"videro_buy", "product_id", kInt, false, false},

    {"realtime_list", "id", kInt, false, true},
    {"realtime_list", "group_id", kInt, false, false},
    {"realtime_list", "node_id", kInt, false, false},
    {"realtime_list", "time", kBig, false, false},
    {"realtime_list", "StartTime", kBig, false, false},
    {"realtime_list", "EndTime", kBig, false, false},
    {"realtime_list", "CurrentUserConnections", kInt, false, false},
    {"realtime_list", "CurrentUpstreamConnections", kInt, false, false},
    {"realtime_list", "TotalSendKB", kBig, false, false},
    {"realtime_list", "TotalRecvKB", kBig, false, false},
    {"realtime_list", "TotalSendToResponseKB", kBig, false, false},
    {"realtime_list", "TotalRecvFromResponseKB", kBig, false, false},
    {"realtime_list", "bandwidth_down", kReal, false, false},
    {"realtime_list", "bandwidth_up", kReal, false, false},
    {"realtime_list", "down_increase", kReal, false, false},
    {"realtime_list", "up_increase", kReal, false, false},
    {"realtime_list", "upstream_bandwidth_down", kReal, false, false},
    {"realtime_list", "upstream_bandwidth_up", kReal, false, false},
    {"realtime_list", "upstream_down_increase", kReal, false, false},
    {"realtime_list", "upstream_up_increase", kReal, false, false},

    {"realtime_list_all", "id", kInt, false, true},
    {"realtime_list_all", "time", kBig, false, false},
    {"realtime_list_all", "bandwidth_down", kReal, false, false},
    {"realtime_list_all", "bandwidth_up", kReal, false, false},
    {"realtime_list_all", "user_down", kReal, false, false},
    {"realtime_list_all", "user_up", kReal, false, false},
    {"realtime_list_all", "upstream_bandwidth_down", kReal, false, false},
    {"realtime_list_all", "upstream_bandwidth_up", kReal, false, false},
    {"realtime_list_all", "upstream_down", kReal, false, false},
    {"realtime_list_all", "upstream_up", kReal, false, false},

    {"domain_stat_host_bandwidth", "id", kInt, false, true},
    {"domain_stat_host_bandwidth", "group_id", kInt, false, false},
    {"domain_stat_host_bandwidth", "buy_id", kInt, false, false},
    {"domain_stat_host_bandwidth", "domain_id", kInt, false, false},
    {"domain_stat_host_bandwidth", "time", kBig, false, false},
    {"domain_stat_host_bandwidth", "Host", kText, false, false},
    {"domain_stat_host_bandwidth", "down_increase", kReal, false, false},
    {"domain_stat_host_bandwidth", "up_increase", kReal, false, false},
    {"domain_stat_host_bandwidth", "bandwidth_down", kReal, false, false},
    {"domain_stat_host_bandwidth", "bandwidth_up", kReal, false, false},
    {"domain_stat_host_bandwidth", "RequestCount_increase", kBig, false, false},
    {"domain_stat_host_bandwidth", "IpCount_increase", kBig, false, false},

    {"domain_stat_product_bandwidth", "id", kInt, false, true},
    {"domain_stat_product_bandwidth", "buy_id", kInt, false, false},
    {"domain_stat_product_bandwidth", "time", kBig, false, false},
    {"domain_stat_product_bandwidth", "down_increase", kReal, false, false},
    {"domain_stat_product_bandwidth", "up_increase", kReal, false, false},
    {"domain_stat_product_bandwidth", "bandwidth_down", kReal, false, false},
    {"domain_stat_product_bandwidth", "bandwidth_up", kReal, false, false},
    {"domain_stat_product_bandwidth", "RequestCount_increase", kBig, false, false},

    {"domain_stat_temp", "id", kInt, false, true},
    {"domain_stat_temp", "group_id", kInt, false, false},
    {"domain_stat_temp", "node_id", kInt, false, false},
    {"domain_stat_temp", "time", kBig, false, false},
    {"domain_stat_temp", "NO", kInt, false, false},
    {"domain_stat_temp", "ProxyID", kInt, false, false},
    {"domain_stat_temp", "Host", kText, false, false},
    {"domain_stat_temp", "Balance", kInt, false, false},
    {"domain_stat_temp", "Enable", kInt, false, false},
    {"domain_stat_temp", "StartTime", kBig, false, false},
    {"domain_stat_temp", "EndTime", kBig, false, false},
    {"domain_stat_temp", "RequestCount", kBig, false, false},
    {"domain_stat_temp", "UploadCount", kBig, false, false},
    {"domain_stat_temp", "DownloadCount", kBig, false, false},
    {"domain_stat_temp", "IpCount", kInt, false, false},
    {"domain_stat_temp", "UserConnections", kInt, false, false},
    {"domain_stat_temp", "UpstreamConnections", kInt, false, false},
    {"domain_stat_temp", "bandwidth_down", kReal, false, false},
    {"domain_stat_temp", "bandwidth_up", kReal, false, false},
};

bool KindAccepts(ColumnKind kind, const std::string& dataType) {
  static const std::map<ColumnKind, std::set<std::string>> kAccepted = {
      {ColumnKind::kInteger, {"int", "integer", "bigint"}},
      {ColumnKind::kBigInt, {"bigint"}},
      {ColumnKind::kReal, {"double", "float", "decimal", "real"}},
      {ColumnKind::kText, {"varchar", "char", "tinytext", "text", "mediumtext", "longtext"}},
  };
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
    if (f.table != want.table || strcasecmp(f.column.c_str(), want.column) != 0) continue;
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
  return "column " + name + " is missing";
}

}  // namespace

const std::vector<RequiredColumn>& RequiredColumns() { return kColumns; }

std::vector<std::string> CompareSchema(const std::vector<FoundColumn>& found) {
  std::set<std::string> tables;
  for (const FoundColumn& f : found) tables.insert(f.table);
  std::vector<std::string> problems;
  std::set<std::string> missingTables;
  for (const RequiredColumn& want : kColumns) {
    if (tables.count(want.table) == 0) {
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

Status ReadColumns(ZelMysql* mysql, std::vector<FoundColumn>* found) {
  static const char kSql[] =
      "select TABLE_NAME,COLUMN_NAME,DATA_TYPE,EXTRA from information_schema.COLUMNS "
      "where TABLE_SCHEMA=DATABASE()";
  // The server's text without its error number: operators read it on the
  // console.
  auto failed = [mysql] {
    return Status::Database(std::string("cannot read the table columns: ") +
                            (mysql != nullptr && mysql->handle != nullptr
                                 ? mysql_error(mysql->handle)
                                 : "no connection"));
  };
  if (!MysqlQuery(mysql, kSql).ok()) return failed();
  MysqlResult res(mysql_store_result(mysql->handle));
  if (!res) return failed();
  found->clear();
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    if (row[0] == nullptr || row[1] == nullptr || row[2] == nullptr) continue;
    FoundColumn f;
    f.table = row[0];
    f.column = row[1];
    f.dataType = Lower(row[2]);
    f.autoIncrement =
        row[3] != nullptr && Lower(row[3]).find("auto_increment") != std::string::npos;
    found->push_back(std::move(f));
  }
  return Status::Ok();
}

}  // namespace schema
