#include "store/registry.h"

#include <cstdio>

#include "config/config.h"
#include "log/metrics.h"
#include "log/zel_log.h"
#include "store/db_lock.h"

VidERO* g_cdn = nullptr;

namespace {

constexpr unsigned int kConnectTimeoutSeconds = 5;
constexpr unsigned int kReadWriteTimeoutSeconds = 30;
// The holder speaks on its lock connection every few seconds; this much
// silence means it is gone, and the server frees the lock for a standby.
constexpr unsigned int kLockIdleSeconds = 20;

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

bool ConnectMysql(const VidERO& cdn, std::unique_ptr<ZelMysql>* slot, unsigned long clientFlags,
                  const char* successLine, bool quiet) {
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
  if (mysql_real_connect(conn->handle, cdn.mysqlHost, cdn.mysqlUser, cdn.mysqlPasswd,
                         cdn.mysqlDb, static_cast<unsigned int>(cdn.mysqlPort), nullptr,
                         clientFlags) != nullptr) {
    // Some client versions clear the reconnect option on connect.
    my_bool reconnect = 1;
    mysql_options(conn->handle, MYSQL_OPT_RECONNECT, &reconnect);
    conn->connected = true;
    printf("%s", successLine);
    return true;
  }
  conn->Close();
  if (quiet) return false;
  printf("mysql_real_connect return failed.\r\n");
  g_log.Writef("warning: cann't connect to mysql server on %s:%d", cdn.mysqlHost, cdn.mysqlPort);
  return false;
}

VidERO::VidERO() : VidERO(GetConfigPath()) {}

VidERO::VidERO(const std::string& iniPath) {
  // The client library's global set-up is not thread-safe; the registry is
  // created before any thread that opens a connection.
  mysql_library_init(0, nullptr, nullptr);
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
  dbLockOn = cfg.dbLock != 0;
  zelStatTimeval = cfg.zelStatTimeval;
  domainStatTimeval = cfg.domainStatTimeval;
  offsetFactor = cfg.offsetFactor;
  requestZip = cfg.requestZip;
  maxRequestsInFlight = cfg.maxRequestsInFlight;
  nodeBodyLimit = cfg.nodeBodyLimit;
  hostIdleCycles = cfg.hostIdleCycles;
  maxNewHostsPerAnswer = cfg.maxNewHostsPerAnswer;
  snapshotLimit = cfg.snapshotLimit;
  answerReaders = cfg.answerReaders;
  shortAnswerLimit = cfg.shortAnswerLimit;
  treeAnswerLimit = cfg.treeAnswerLimit;
}

bool VidERO::ConnectNodeMysql() {
  nsKemUtil::KemLockGuard guard(&nodeMysqlLock);
  return ConnectMysql(*this, &nodeMysql, 0, "mysql node connect ok.\r\n");
}

void VidERO::CloseNodeMysql() {
  nsKemUtil::KemLockGuard guard(&nodeMysqlLock);
  nodeMysql.reset();
}

void VidERO::KeepDbLock() {
  nsKemUtil::KemLockGuard guard(&dbLockLock);
  if (!lockKept) {
    // From now on only a taken lock makes this instance write.
    lockKept = true;
    activeTerm.store(0, std::memory_order_release);
    metrics::GlobalMetrics().SetRole(metrics::Role::kStandby);
  }
  if (lockHeld) {
    StillHoldsDbLock();
  } else if (OpenLockConnection()) {
    TryDbLock();
  }
}

bool VidERO::ConfirmActive(uint64_t term) {
  nsKemUtil::KemLockGuard guard(&dbLockLock);
  if (!lockKept) return ActiveTerm() == term;
  return lockHeld && ActiveTerm() == term && StillHoldsDbLock();
}

bool VidERO::StillHoldsDbLock() {
  DbLockHolder holder;
  const Status status = ReadDbLockHolder(lockMysql.get(), DbLockName(mysqlDb), &holder);
  if (status.ok() && holder.HeldHere()) return true;
  activeTerm.store(0, std::memory_order_release);
  lockHeld = false;
  lockMysql->Close();
  g_log.Writef("warning: database lock %s lost (%s); standing by.", DbLockName(mysqlDb).c_str(),
               status.ok() ? "another connection holds it" : status.message().c_str());
  standbyLogged = true;
  metrics::GlobalMetrics().SetRole(metrics::Role::kStandby);
  return false;
}

bool VidERO::OpenLockConnection() {
  if (lockMysql && lockMysql->connected) return true;
  if (!ConnectMysql(*this, &lockMysql, 0, "mysql lock connect ok.\r\n", true)) return false;
  // A silent reconnect would lose the lock unseen; a lost connection must
  // show as a failed statement instead.
  my_bool reconnect = 0;
  mysql_options(lockMysql->handle, MYSQL_OPT_RECONNECT, &reconnect);
  if (LimitDbLockIdle(lockMysql.get(), kLockIdleSeconds).ok()) return true;
  lockMysql->Close();
  return false;
}

void VidERO::TryDbLock() {
  const std::string name = DbLockName(mysqlDb);
  bool taken = false;
  if (!TryTakeDbLock(lockMysql.get(), name, &taken).ok()) {
    lockMysql->Close();  // connected afresh at the next try
    return;
  }
  if (!taken) {
    if (!standbyLogged) {
      g_log.Writef("notice: database lock %s is held by another instance; standing by.",
                   name.c_str());
      standbyLogged = true;
    }
    return;
  }
  lockHeld = true;
  standbyLogged = false;
  activeTerm.store(++termsBegun, std::memory_order_release);
  g_log.Writef("notice: database lock %s taken; this instance writes the statistics.",
               name.c_str());
  metrics::GlobalMetrics().SetRole(metrics::Role::kActive);
}

void VidERO::ReleaseDbLock() {
  nsKemUtil::KemLockGuard guard(&dbLockLock);
  if (lockHeld) (void)::ReleaseDbLock(lockMysql.get(), DbLockName(mysqlDb));
  lockHeld = false;
  activeTerm.store(0, std::memory_order_release);
  lockMysql.reset();
}

bool VidERO::CycleOverdue(JobIndex job, uint32_t now, uint64_t limitMs) const {
  const uint32_t since = cycleSince[job].load(std::memory_order_relaxed);
  return since != 0 && static_cast<uint64_t>(now - since) > limitMs;
}

std::string SnapshotQueue::Key(const DomainRealtime& item) {
  std::string key(reinterpret_cast<const char*>(&item.nodeId), sizeof(item.nodeId));
  key += item.host;
  return key;
}

bool SnapshotQueue::Put(std::unique_ptr<DomainRealtime> item, size_t limit) {
  std::string key = Key(*item);
  auto waiting = byPair_.find(key);
  if (waiting != byPair_.end()) {
    *waiting->second = *item;
    return true;
  }
  if (order_.size() >= limit) return false;
  byPair_.emplace(std::move(key), item.get());
  order_.push_back(std::move(item));
  return true;
}

std::unique_ptr<DomainRealtime> SnapshotQueue::Take() {
  if (order_.empty()) return nullptr;
  std::unique_ptr<DomainRealtime> front = std::move(order_.front());
  order_.pop_front();
  byPair_.erase(Key(*front));
  return front;
}

void SnapshotQueue::clear() {
  order_.clear();
  byPair_.clear();
}

bool VidERO::QueueSnapshot(std::unique_ptr<DomainRealtime> snapshot) {
  if (!snapshot) return false;
  nsKemUtil::KemLockGuard guard(&snapshotLock);
  if (snapshotQueue.Put(std::move(snapshot), snapshotLimit)) return true;
  ++snapshotDrops;
  return false;
}

void VidERO::ClearSnapshots() {
  nsKemUtil::KemLockGuard guard(&snapshotLock);
  snapshotQueue.clear();
}

std::unique_ptr<DomainRealtime> VidERO::TakeSnapshot() {
  nsKemUtil::KemLockGuard guard(&snapshotLock);
  return snapshotQueue.Take();
}

size_t VidERO::SnapshotQueueLength() {
  nsKemUtil::KemLockGuard guard(&snapshotLock);
  return snapshotQueue.size();
}

uint64_t VidERO::SnapshotDrops() {
  nsKemUtil::KemLockGuard guard(&snapshotLock);
  return snapshotDrops;
}

template <typename Write>
Status NodeConnectionRowSink::Locked(Write&& write) {
  return cdn_->WithNodeMysql([&](ZelMysql* mysql) {
    MysqlRowSink sink(mysql);
    Status status = write(&sink);
    lastStatement_ = sink.LastStatement();
    return status;
  });
}

Status NodeConnectionRowSink::InsertRealtime(const RealtimeRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertRealtime(row); });
}
Status NodeConnectionRowSink::InsertTotals(const TotalsRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertTotals(row); });
}
Status NodeConnectionRowSink::InsertDomainBandwidth(const DomainBandwidthRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertDomainBandwidth(row); });
}
Status NodeConnectionRowSink::InsertProductBandwidth(const ProductBandwidthRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertProductBandwidth(row); });
}
Status NodeConnectionRowSink::UpdateSnapshot(const SnapshotRow& row, bool* matched) {
  return Locked([&](MysqlRowSink* sink) { return sink->UpdateSnapshot(row, matched); });
}
Status NodeConnectionRowSink::InsertSnapshot(const SnapshotRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertSnapshot(row); });
}
Status NodeConnectionRowSink::UpdateNodeSession(const NodeSessionRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->UpdateNodeSession(row); });
}
