// SharedState: the process-wide registry: only what the jobs really share. That
// is the settings, the clock, the node database connection (the node job's
// rows and loads, the watchdog's queries and the session write-back of a
// login in either statistics job), the snapshot queue through which the
// domain job hands proxy-list entries to the snapshot job, and the database
// lock that makes this instance the one that writes. Each job object
// owns everything else it uses: its records, its own connection, its
// statement buffers and ticks (see stat/).
//
// Thread safety: written on each group of members below. The settings are
// constant; the clock and programDir are set by the start-up code (or a
// test) before the jobs start, and only read afterwards, without a lock.
// Lifetime: one instance, created by the run body and passed to each job.
// It must outlive every job thread.
#ifndef DAVORUV_STORE_REGISTRY_H_
#define DAVORUV_STORE_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "store/mysql.h"
#include "store/records.h"
#include "store/rows.h"

// Snapshot rows of proxy-list entries waiting for domain_stat_temp, at most
// one per node and host: a newer entry replaces the waiting one in place,
// which leaves the table as writing both in turn would. Oldest first. Not
// thread-safe: the registry guards it.
//
// DESIGN: a million pairs may wait, so a waiting pair keeps only what its
// row needs (the times already converted, no text buffers): the items sit
// in arrival order, and a table of 32-bit positions, open addressing with
// linear probing, finds the waiting item of a pair. A host's name is kept
// once, however many nodes list it (a CDN's hosts are served by many
// nodes), and the items refer to it by number: about 105 bytes per pair,
// plus the names.
// A queued entry's times, converted before the queue's lock is taken.
struct SnapshotTimes {
  int64_t startTime;
  int64_t endTime;
};

// The host names of the waiting snapshot items, each kept once with the
// number of items that refer to it; a name no item refers to is freed.
class SnapshotHostNames {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number of host, or kNone when no waiting item has it.
  uint32_t Find(std::string_view host) const;
  // The number of host, kept (once more) for one more item.
  uint32_t Hold(std::string_view host);
  // One item less refers to the name numbered id.
  void Release(uint32_t id);
  std::string_view Name(uint32_t id) const { return names_[id].text; }
  void clear();

 private:
  struct Held {
    std::string text;
    uint32_t items;
  };
  // A number for a name not kept yet (its count still 0).
  uint32_t Keep(std::string_view host);

  std::deque<Held> names_;  // a deque: the index's views stay valid as it grows
  std::vector<uint32_t> unused_;
  std::unordered_map<std::string_view, uint32_t> index_;  // views of names_
};

class SnapshotQueue {
 public:
  // False (and the entry dropped) when limit pairs are already waiting and
  // this one is not among them.
  // times: the item's start and end times as seconds.
  bool Put(const ProxyEntry& item, const SnapshotTimes& times, size_t limit);
  // The oldest waiting row into *row (its time left 0); false when none.
  bool Take(SnapshotRow* row);
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void clear();

 private:
  struct Waiting {
    int32_t nodeId;
    int32_t groupId;
    int32_t no;
    int32_t proxyId;
    int32_t balance;
    int32_t ipCount;
    int32_t userConnections;
    int32_t upstreamConnections;
    int64_t startTime;
    int64_t endTime;
    int64_t requestCount;
    int64_t uploadCount;
    int64_t downloadCount;
    double bandwidthDown;
    double bandwidthUp;
    uint32_t hostId;  // in hosts_
  };
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kUsed = 0x80000000u;  // marks a slot's number in use

  static size_t Hash(int32_t nodeId, uint32_t hostId);
  static void Fill(const ProxyEntry& item, const SnapshotTimes& times, Waiting* waiting);
  // The slot holding the pair's number, or the free slot where it belongs.
  size_t Find(int32_t nodeId, uint32_t hostId) const;
  // The position in order_ of the item whose number a used slot holds.
  size_t PositionOf(uint32_t slot) const;
  // The slot of the item at the front of order_, emptied; later slots of
  // its probe run move up so that every lookup still finds its item.
  void EraseFront();
  // Doubles the table (or makes the first one) and places every item again.
  void Grow();

  std::deque<Waiting> order_;
  SnapshotHostNames hosts_;
  uint32_t taken_ = 0;            // items ever taken, modulo 2^31
  std::vector<uint32_t> slots_;   // kUsed | number (modulo 2^31), or kFree
};

class SharedState {
 public:
  // The registry of settings (the run body loads them once, before it
  // creates the registry).
  explicit SharedState(const Settings& settings);
  // Loads the settings of iniPath (tests and tools).
  explicit SharedState(const std::string& iniPath);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // ---- Constant once the jobs run (no lock) ----
  const Settings settings;
  // Directory of the executable with its trailing '/': the watchdog's
  // restart.sh lives there (tests point it at a scratch directory).
  std::string programDir = GetProgramDir();
  // Every tick, wall time and sleep of the jobs comes from here (tests put
  // a SimulatedClock in). Must outlive the jobs.
  platform::Clock* clock = platform::SystemClock();

  // ---- The node connection, guarded by nodeMysqlLock ----
  // Opens it (printing "mysql node connect ok."), or pings a live one.
  Status ConnectNodeMysql() EXCLUDES(nodeMysqlLock);
  // Deletes it (the node job, at stop).
  void CloseNodeMysql() EXCLUDES(nodeMysqlLock);
  // Runs use(connection) under the lock: ping, statement and reading its
  // result together. The connection may be null before the first connect.
  // Never hold it across a network wait for a node.
  template <typename Use>
  auto WithNodeMysql(Use&& use) EXCLUDES(nodeMysqlLock) {
    platform::MutexLock guard(&nodeMysqlLock);
    return use(nodeMysql.get());
  }

  platform::Mutex nodeMysqlLock;
  std::unique_ptr<MysqlConnection> nodeMysql GUARDED_BY(nodeMysqlLock);

  // ---- The snapshot queue, guarded by snapshotLock ----
  // Put for the snapshot job (held only for one put or one take). False
  // when the entry was dropped; drops are counted.
  bool QueueSnapshot(const ProxyEntry& snapshot) EXCLUDES(snapshotLock);
  // The oldest waiting row; none when none waits.
  std::optional<SnapshotRow> TakeSnapshot() EXCLUDES(snapshotLock);
  // Up to max of the oldest waiting rows, oldest first, under one lock.
  std::vector<SnapshotRow> TakeSnapshots(size_t max) EXCLUDES(snapshotLock);
  size_t SnapshotQueueLength() EXCLUDES(snapshotLock);
  // Copies dropped because the queue was full, since start.
  uint64_t SnapshotDrops() EXCLUDES(snapshotLock);
  // Drops every waiting copy (readings of a term that has ended).
  void ClearSnapshots() EXCLUDES(snapshotLock);

  platform::Mutex snapshotLock;
  SnapshotQueue snapshotQueue GUARDED_BY(snapshotLock);
  uint64_t snapshotDrops GUARDED_BY(snapshotLock) = 0;

  // ---- The database lock, guarded by dbLockLock ----
  // Only the instance whose lock connection holds the database's named lock
  // writes. Each time it takes the lock a new term begins; a job writes a
  // row only in the term its readings were taken in, so readings from
  // before a loss never meet readings from after it.
  //
  // Takes the lock when this instance does not hold it (opening the lock
  // connection as needed), or checks that it still does. Logs each change
  // between active and standby (the metrics are the caller's:
  // stat/db_lock_job.h). The first call starts the
  // keeping: from then on ConfirmActive asks the server.
  void KeepDbLock() EXCLUDES(dbLockLock);
  // True when term is the current term and, once the lock is kept, the
  // lock connection holds the lock right now; a loss found here ends the
  // term (the instance stands by).
  bool ConfirmActive(uint64_t term) EXCLUDES(dbLockLock);
  // Gives the lock back and closes its connection (at stop).
  void ReleaseDbLock() EXCLUDES(dbLockLock);
  // The current term; 0 while standing by. Without the lock (setting off,
  // or tests that run jobs alone) it stays kFirstTerm.
  uint64_t ActiveTerm() const { return activeTerm.load(std::memory_order_acquire); }
  static constexpr uint64_t kFirstTerm = 1;

  // Whether the lock connection holds the lock now; when not, the term
  // ends: the connection is closed and the loss logged.
  bool StillHoldsDbLock() REQUIRES(dbLockLock);
  // Opens the lock connection unless it is open; false when it cannot be.
  bool OpenLockConnection() REQUIRES(dbLockLock);
  // Tries the lock once; a new term begins when it is taken.
  void TryDbLock() REQUIRES(dbLockLock);

  platform::Mutex dbLockLock;
  std::unique_ptr<MysqlConnection> lockMysql GUARDED_BY(dbLockLock);
  bool lockKept GUARDED_BY(dbLockLock) = false;  // KeepDbLock has run
  bool lockHeld GUARDED_BY(dbLockLock) = false;
  bool standbyLogged GUARDED_BY(dbLockLock) = false;  // since the last change
  uint64_t termsBegun GUARDED_BY(dbLockLock) = 0;

  // ---- Lock-free ----
  // Written under dbLockLock, read by every job before each statement.
  std::atomic<uint64_t> activeTerm{kFirstTerm};

  // Set to 1 by the domain job after each cycle that wrote rows; never goes
  // back to 0. Stored with release, loaded with acquire order.
  std::atomic<int> domainStatDone{0};

  // Where each job's cycle stands, for the service's systemd watchdog: the
  // tick (never 0) at which the cycle in progress began, 0 between cycles.
  // Written by the job's thread, read by the run loop.
  enum JobIndex { kNodeJob, kDomainJob, kSnapshotJob, kJobCount };
  std::atomic<uint32_t> cycleSince[kJobCount] = {};
  // The tick (never 0) of each job's latest progress: a statement or a
  // transaction finished, a node answered; 0 before the first.
  std::atomic<uint32_t> progressSince[kJobCount] = {};
  // Records progress of job now (any thread may call it for its own job).
  void MarkProgress(JobIndex job) {
    progressSince[job].store(clock->TickCount() | 1, std::memory_order_relaxed);
  }
  // True when job is inside a cycle and has made no progress for longer than
  // limitMs at now (see CycleStalled).
  bool Stalled(JobIndex job, uint32_t now, uint64_t limitMs) const;
};

// The watchdog's rule for one job: stalled only inside a cycle (cycleSince
// not 0) when more than limitMs have passed since the later of the cycle's
// start and the job's latest progress (lastProgress, 0 for none; progress
// from before the cycle does not count). Ticks wrap at 32 bits.
bool CycleStalled(uint32_t cycleSince, uint32_t lastProgress, uint32_t now, uint64_t limitMs);

// How ConnectMysql opens a connection.
struct ConnectOptions {
  unsigned long clientFlags = 0;  // mysql_real_connect's
  const char* successLine = "";   // printed once connected
  // Failures are returned only, neither printed nor logged: for a
  // connection retried beside the jobs' own, whose failures already show,
  // and for a caller that reports them itself.
  bool quiet = false;
  // The longest wait for one read or write of a statement.
  unsigned int readWriteTimeoutS = 30;
  // A ping reopens a dropped connection. Off where a silent reconnect would
  // lose session state unseen (the database lock).
  bool reconnect = true;
};

// Opens *slot's connection with the database settings (creating the object
// on first use); a live connection is only pinged. Prints the success line
// when connected; a failure is printed and logged (unless quiet) and
// returned: "cannot connect to host:port: <server's reason>".
Status ConnectMysql(const Settings& settings, const ConnectOptions& options,
                    std::unique_ptr<MysqlConnection>* slot);

// The rows written over the registry's node connection: each statement
// takes the connection's lock for itself alone. LastStatement is the latest
// statement this sink built.
class NodeConnectionRowSink : public RowSink {
 public:
  explicit NodeConnectionRowSink(SharedState* shared) : shared_(shared) {}

  Status InsertRealtime(const RealtimeRow& row) override;
  Status InsertTotals(const TotalsRow& row) override;
  Status InsertDomainBandwidth(const DomainBandwidthRow& row) override;
  Status InsertProductBandwidth(const ProductBandwidthRow& row) override;
  Status UpdateSnapshot(const SnapshotRow& row, bool* matched) override;
  Status InsertSnapshot(const SnapshotRow& row) override;
  Status UpdateNodeSession(const NodeSessionRow& row) override;
  const std::string& LastStatement() const override { return lastStatement_; }
  // Holds the connection's lock for the whole transaction: a session
  // write-back of the other job waits for the commit instead of joining it.
  Status WriteTransaction(const std::function<void(RowSink*)>& writes) override;

 private:
  // Runs write on a MysqlRowSink over the node connection, under its lock.
  template <typename Write>
  Status Locked(Write&& write);

  SharedState* const shared_;
  std::string lastStatement_;
};

#endif  // DAVORUV_STORE_REGISTRY_H_
