#include "store/registry.h"

#include <cstdio>

#include "config/config.h"
#include "log/zel_log.h"

VidERO* g_cdn = nullptr;

namespace {

constexpr size_t kNodeSqlReserve = 2048;
constexpr size_t kDomainSqlReserve = 1024;
constexpr unsigned int kConnectTimeoutSeconds = 5;
constexpr unsigned int kReadWriteTimeoutSeconds = 30;

// Automatic reconnect (mysql_ping reopens a dropped connection), and time
// limits so that an unreachable or stuck server costs a job a bounded wait
// instead of hanging it.
void SetConnectionOptions(MYSQL* handle) {
  my_bool reconnect = 1;
  unsigned int connectTimeout = kConnectTimeoutSeconds;
  unsigned int readWriteTimeout = kReadWriteTimeoutSeconds;
  mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &readWriteTimeout);
  mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &readWriteTimeout);
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
}

}  // namespace

VidERO::VidERO() : VidERO(GetConfigPath()) {}

VidERO::VidERO(const std::string& iniPath) {
  // The client library's global set-up is not thread-safe; the registry is
  // created before any thread that opens a connection.
  mysql_library_init(0, nullptr, nullptr);
  nodeSql.reserve(kNodeSqlReserve);
  domainSql.reserve(kDomainSqlReserve);
  LoadConfig(iniPath);
}

void VidERO::LoadConfig(const std::string& iniPath) {
  ZelStatConfig cfg;
  LoadZelStatConfig(iniPath, &cfg);
  CopyField(mysqlHost, cfg.mysqlHost);
  CopyField(mysqlUser, cfg.mysqlUser);
  CopyField(mysqlPasswd, cfg.mysqlPasswd);
  CopyField(mysqlDb, cfg.mysqlDb);
  mysqlPort = cfg.mysqlPort;
  zelStatTimeval = cfg.zelStatTimeval;
  domainStatTimeval = cfg.domainStatTimeval;
  offsetFactor = cfg.offsetFactor;
}

bool VidERO::Connect(std::unique_ptr<ZelMysql>* slot, unsigned long clientFlags,
                     const char* successLine) {
  if (!*slot) *slot = std::make_unique<ZelMysql>();
  ZelMysql* conn = slot->get();
  if (conn->connected) {
    if (MysqlPing(conn)) {
      printf("%s", successLine);
      return true;
    }
    conn->Close();
  }
  // Every attempt starts from a fresh handle: a handle whose connect failed
  // (or whose init failed earlier) is never reused.
  if (conn->handle == nullptr) {
    conn->handle = mysql_init(nullptr);
    if (conn->handle == nullptr) {
      printf("mysql_init return failed.\r\n");
      return false;
    }
    SetConnectionOptions(conn->handle);
  }
  if (mysql_real_connect(conn->handle, mysqlHost, mysqlUser, mysqlPasswd, mysqlDb,
                         static_cast<unsigned int>(mysqlPort), nullptr,
                         clientFlags) != nullptr) {
    // Some client versions clear the reconnect option on connect.
    my_bool reconnect = 1;
    mysql_options(conn->handle, MYSQL_OPT_RECONNECT, &reconnect);
    conn->connected = true;
    printf("%s", successLine);
    return true;
  }
  conn->Close();
  printf("mysql_real_connect return failed.\r\n");
  g_log.Writef("warning: cann't connect to mysql server on %s:%d", mysqlHost, mysqlPort);
  return false;
}

bool VidERO::ConnectNodeMysql() {
  std::lock_guard<std::mutex> lock(nodeMysqlLock);
  return Connect(&nodeMysql, 0, "mysql node connect ok.\r\n");
}

bool VidERO::ConnectDomainMysql() {
  return Connect(&domainMysql, 0, "mysql domain connect ok.\r\n");
}

bool VidERO::ConnectDomainTempMysql() {
  // Found rows: an UPDATE reports the rows it matched, not only those it
  // changed, so rewriting a snapshot row with equal values is not taken
  // for a missing row.
  return Connect(&domainTempMysql, CLIENT_FOUND_ROWS, "mysql domain temp connect ok.\r\n");
}

void VidERO::CloseNodeMysql() {
  std::lock_guard<std::mutex> lock(nodeMysqlLock);
  nodeMysql.reset();
}

namespace {

template <typename Map>
void MarkAllStale(Map* map) {
  for (auto& entry : *map) {
    if (entry.second) entry.second->stale = 1;
  }
}

}  // namespace

void VidERO::MarkNodesStale() { MarkAllStale(&nodeMap); }
void VidERO::MarkDomainNodesStale() { MarkAllStale(&domainNodeMap); }
void VidERO::MarkDomainsStale() { MarkAllStale(&domainMap); }
void VidERO::MarkBuysStale() { MarkAllStale(&buyMap); }

ZelDomain* VidERO::FindDomain(const std::string& key) const {
  auto it = domainMap.find(key);
  return it == domainMap.end() ? nullptr : it->second.get();
}

ZelBuy* VidERO::FindBuy(int32_t id) const {
  auto it = buyMap.find(id);
  return it == buyMap.end() ? nullptr : it->second.get();
}

bool VidERO::QueueSnapshot(std::unique_ptr<DomainRealtime> snapshot) {
  if (!snapshot) return false;
  std::lock_guard<nsKemUtil::KemLock> lock(snapshotLock);
  if (snapshotQueue.size() >= kSnapshotQueueLimit) return false;
  snapshotQueue.push_back(std::move(snapshot));
  return true;
}

std::unique_ptr<DomainRealtime> VidERO::TakeSnapshot() {
  std::lock_guard<nsKemUtil::KemLock> lock(snapshotLock);
  if (snapshotQueue.empty()) return nullptr;
  std::unique_ptr<DomainRealtime> front = std::move(snapshotQueue.front());
  snapshotQueue.pop_front();
  return front;
}
