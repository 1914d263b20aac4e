// VidERO: the process-wide registry. It holds the database and job settings,
// the node, domain and purchase records, the three database connections,
// the SQL buffers of the two statistics jobs and the queue through which the
// domain job hands proxy-list snapshots to the snapshot job.
//
// DESIGN: confinement rather than locking. Each map, each SQL buffer and
// each connection belongs to one thread (written on the members). The
// exceptions are the snapshot queue (snapshotLock) and nodeMysql, which the
// session write-back of a login uses from both statistics threads
// (nodeMysqlLock, rule on the member).
//
// Thread safety: as written on each member. The settings are written by
// the constructor and LoadConfig before the statistics threads start and
// only read afterwards.
// Lifetime: one instance, created at start-up and reached through g_cdn or
// passed to each thread. It must outlive every statistics thread; if it is
// destroyed, those threads must have left their loops first.
#ifndef DAVORUV_STORE_REGISTRY_H_
#define DAVORUV_STORE_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "platform/clock.h"
#include "store/kem_lock.h"
#include "store/mysql.h"
#include "store/records.h"

class VidERO {
 public:
  static constexpr size_t kSnapshotQueueLimit = 20000;

  // Loads the configuration from GetConfigPath().
  VidERO();
  // Loads the configuration from iniPath.
  explicit VidERO(const std::string& iniPath);
  VidERO(const VidERO&) = delete;
  VidERO& operator=(const VidERO&) = delete;

  // Reads the "mysql" and "ZelStat" settings of iniPath into the fields
  // below. Start-up thread only, before the statistics threads run.
  void LoadConfig(const std::string& iniPath);

  // Connect operations: create the slot's connection on first use and open
  // it. Each prints its success line, or prints and logs the failure.
  // ConnectNodeMysql takes nodeMysqlLock itself.
  bool ConnectNodeMysql();
  bool ConnectDomainMysql();
  bool ConnectDomainTempMysql();
  // Deletes nodeMysql under nodeMysqlLock (the node job, at stop).
  void CloseNodeMysql();

  // Loaders: merge a table into its map (new rows become records, known rows
  // refresh their record's table fields, records of vanished rows are kept
  // and marked stale). True when the table was read; false leaves the map
  // as it was. QueryAllZelNode takes nodeMysqlLock itself.
  bool QueryAllZelNode();
  bool QueryAllDomainNode();
  bool QueryAllDomain();
  bool QueryAllBuy();

  void MarkNodesStale();
  void MarkDomainNodesStale();
  void MarkDomainsStale();
  void MarkBuysStale();

  // The record under key, or null.
  ZelDomain* FindDomain(const std::string& key) const;
  ZelBuy* FindBuy(int32_t id) const;

  // Appends a snapshot for the snapshot job. False when the queue already
  // holds kSnapshotQueueLimit entries: the snapshot is dropped (deleted).
  bool QueueSnapshot(std::unique_ptr<DomainRealtime> snapshot);
  // Takes the oldest snapshot out of the queue; null when it is empty.
  std::unique_ptr<DomainRealtime> TakeSnapshot();

  // Node statistics thread.
  std::map<int32_t, std::unique_ptr<ZelNode>> nodeMap;
  // Domain statistics thread: its own records of the same nodes (they carry
  // the proxy-list entries), the domains by MakeDomainKey(host, group), the
  // purchases by id.
  std::map<int32_t, std::unique_ptr<ZelNode>> domainNodeMap;
  std::map<std::string, std::unique_ptr<ZelDomain>> domainMap;
  std::map<int32_t, std::unique_ptr<ZelBuy>> buyMap;

  // Settings (see config/config.h for keys, defaults and clamps).
  double offsetFactor = 1.0;
  char mysqlHost[128] = {};
  char mysqlUser[64] = {};
  char mysqlPasswd[64] = {};
  char mysqlDb[64] = {};
  int32_t mysqlPort = 0;
  uint32_t zelStatTimeval = 0;     // seconds; 0 = node job off
  uint32_t domainStatTimeval = 0;  // seconds; 0 = snapshot job off

  // Set to 1 by the domain job after each cycle that wrote rows; never goes
  // back to 0. Stored with release, loaded with acquire order.
  std::atomic<int> domainStatDone{0};

  // Directory of the executable with its trailing '/': the watchdog's
  // restart.sh lives there. Set before the threads start (tests point it at
  // a scratch directory).
  std::string programDir = GetProgramDir();

  // Every tick, wall time and sleep of the jobs comes from here (tests put a
  // SimulatedClock in). Set before the threads start; must outlive them.
  platform::Clock* clock = platform::SystemClock();

  // Guards the nodeMysql slot and every use of its connection: connect,
  // loader, the node job's statements, the watchdog's queries, the session
  // write-back of a login from either statistics thread, and the delete at
  // stop. Rule: VidERO's own operations (ConnectNodeMysql, QueryAllZelNode,
  // CloseNodeMysql) take it themselves, so never call them while holding
  // it; every other piece of code holds it (std::lock_guard) around its
  // whole use of nodeMysql: ping, query and result reading together.
  std::mutex nodeMysqlLock;
  std::unique_ptr<ZelMysql> nodeMysql;       // guarded by nodeMysqlLock
  std::unique_ptr<ZelMysql> domainMysql;     // domain statistics thread
  std::unique_ptr<ZelMysql> domainTempMysql; // snapshot thread

  // Domain statistics thread: tick at job start and at the end of each cycle.
  uint32_t lastDomainCycleTick = 0;
  // Node statistics thread (watchdog): last reference tick; 0 = not set.
  uint32_t restartTick = 0;

  // Statement buffers, reserved once and reused; grown when a statement
  // does not fit (FormatSql). nodeSql: node statistics thread; domainSql:
  // domain statistics thread.
  std::string nodeSql;
  std::string domainSql;

  // Guards snapshotQueue; held only for one append or one removal.
  nsKemUtil::KemLock snapshotLock;
  // Oldest first; owns its entries. Appended by the domain statistics
  // thread, drained by the snapshot thread. Guarded by snapshotLock.
  std::deque<std::unique_ptr<DomainRealtime>> snapshotQueue;

 private:
  bool Connect(std::unique_ptr<ZelMysql>* slot, unsigned long clientFlags,
               const char* successLine);
};

// The process-wide registry; null until the service's start-up sets it.
extern VidERO* g_cdn;

#endif  // DAVORUV_STORE_REGISTRY_H_
