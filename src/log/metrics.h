// Metrics: the process-wide record of what the jobs did, for operators. The
// statistics jobs, the crontab and the database connections report each
// event here; the status listener renders it as the Prometheus text
// exposition format (RenderPrometheus) and reads a copy for the status page
// (Read).
//
// DESIGN: plain counters and gauges behind one lock. Every report is one
// short critical section (a few additions), so a job never waits for a
// scrape longer than it takes to copy the figures. Label sets are fixed
// enums (job, table, kind, result, outcome), so the number of series does
// not depend on input, except for the per-node status, which holds one entry
// per node id the jobs report (ForgetNodesExcept drops vanished ones).
//
// The network's figures for the status page come from the rows the jobs
// wrote: each node's last realtime row, the last system totals row (and a
// bounded history of them for the chart), and the largest domain and
// purchase rows of the last domain cycle.
//
// Memory of the figures: one NodeStatus per node; the totals history holds
// at most kHistoryPoints points of sizeof(HistoryPoint) = 32 bytes (46 KB
// for a day of one-minute cycles); a domain cycle keeps kTopDomains domain
// rows and kShownPurchases purchase rows.
//
// Thread safety: every method may be called from any thread; each takes
// the lock for itself (never call one while holding it). DomainCycleFigures
// belongs to the job that fills it.
// Lifetime: the clock handed to the constructor must outlive the object;
// the process-wide instance (GlobalMetrics) lives until the process ends.
#ifndef DAVORUV_LOG_METRICS_H_
#define DAVORUV_LOG_METRICS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log/node_failure.h"
#include "platform/clock.h"
#include "platform/mutex.h"

namespace metrics {

enum class Job { kNode, kDomain, kSnapshot };
constexpr int kJobCount = 3;

enum class Outcome { kCompleted, kStopped, kFailed };
constexpr int kOutcomeCount = 3;

// The tables the service writes; kVideroNode is the session write-back.
enum class Table {
  kRealtimeList,
  kRealtimeListAll,
  kHostBandwidth,
  kProductBandwidth,
  kDomainStatTemp,
  kVideroNode,
};
constexpr int kTableCount = 6;

enum class NodeState { kNeverAsked, kUp, kDown, kClosed };

// Whether this instance writes: always without the database lock, else
// while it holds the lock.
enum class Role { kLockOff, kActive, kStandby };

// Label values and display texts.
const char* JobName(Job job);
const char* OutcomeName(Outcome outcome);
const char* TableName(Table table);
const char* NodeStateName(NodeState state);
const char* RoleName(Role role);

// One finished cycle of a job.
struct CycleReport {
  int64_t startUnix = 0;         // seconds since 1970
  double durationSeconds = 0;
  Outcome outcome = Outcome::kCompleted;
  int64_t nodesAsked = 0;
  int64_t nodesAnswered = 0;
  FailureCounts nodesFailed;
  int64_t logins = 0;
  int64_t rowsWritten = 0;       // every table, this cycle

  void AddFailure(NodeFailure kind) { nodesFailed.Add(kind); }
  int64_t TotalFailed() const { return nodesFailed.Total(); }
};

// Bandwidth in Mbit/s and traffic in MB, down and up, as in the rows
// (client side, or origin side).
struct Figures {
  double bandwidthDown = 0;
  double bandwidthUp = 0;
  double trafficDown = 0;
  double trafficUp = 0;
};

// A system totals row: the sums over the nodes of one node cycle.
struct SystemTotals {
  int64_t timeUnix = 0;  // the cycle time
  Figures client;
  Figures origin;
};

// One node cycle in the chart's history: written false when its totals row
// could not be written (a gap in the chart).
struct HistoryPoint {
  int64_t timeUnix = 0;
  double bandwidthDown = 0;  // client side, Mbit/s
  double bandwidthUp = 0;
  bool written = false;
};

// One domain's row of a domain cycle. The host is untrusted text.
struct DomainFigures {
  std::string host;
  int32_t groupId = 0;
  int32_t buyId = 0;
  Figures figures;
  int64_t requests = 0;
};

// One purchase's row of a domain cycle.
struct PurchaseFigures {
  int32_t buyId = 0;
  Figures figures;
  int64_t requests = 0;
};

// The rows of one domain cycle the status page shows: the largest domains
// and purchases by bandwidth (down plus up), and how many rows there were.
// The job fills one as it writes its rows and hands it to RecordDomainCycle;
// it holds at most its limits, whatever the number of rows.
class DomainCycleFigures {
 public:
  DomainCycleFigures(int64_t timeUnix = 0, size_t maxDomains = 20, size_t maxPurchases = 100)
      : timeUnix_(timeUnix), maxDomains_(maxDomains), maxPurchases_(maxPurchases) {}

  void AddDomain(DomainFigures row);
  void AddPurchase(PurchaseFigures row);

  int64_t timeUnix() const { return timeUnix_; }
  int64_t domainRows() const { return domainRows_; }
  int64_t purchaseRows() const { return purchaseRows_; }
  // The rows kept, largest bandwidth first.
  std::vector<DomainFigures> Domains() const;
  std::vector<PurchaseFigures> Purchases() const;

 private:
  int64_t timeUnix_;
  size_t maxDomains_;
  size_t maxPurchases_;
  int64_t domainRows_ = 0;
  int64_t purchaseRows_ = 0;
  std::vector<DomainFigures> domains_;      // a heap, smallest bandwidth on top
  std::vector<PurchaseFigures> purchases_;  // the same
};

// What the status page shows of one node. Texts are untrusted (they come
// from the node table and from the nodes' answers).
struct NodeStatus {
  int32_t id = 0;
  std::string name;
  std::string address;           // "ip:port"
  int32_t groupId = 0;
  NodeState state = NodeState::kNeverAsked;
  int64_t lastAnswerUnix = 0;    // 0 = never answered
  double lastAnswerSeconds = 0;  // how long the last answer took
  std::string lastError;         // empty after an answer
  int64_t lastLoginUnix = -1;    // the session's login time; -1 = unknown
  // The node's last realtime row (client side); kept by the registry
  // across UpdateNode. 0 = no row yet.
  int64_t lastRowUnix = 0;
  Figures lastRow;
};

// A consistent copy of everything, for the status page.
struct Snapshot {
  struct JobView {
    bool hasCycle = false;       // a cycle was reported
    CycleReport lastCycle;
    bool databaseKnown = false;  // SetDatabaseUp was called
    bool databaseUp = false;
    uint64_t databaseReconnects = 0;
    uint64_t databaseErrors = 0;
  };
  int64_t nowUnix = 0;
  Role role = Role::kLockOff;
  JobView jobs[kJobCount];
  std::vector<NodeStatus> nodes;  // by id
  uint32_t nodeIntervalSeconds = 0;  // the node job's interval; 0 = unknown or off
  bool hasTotals = false;         // a totals row was written
  SystemTotals totals;            // the last one
  std::vector<HistoryPoint> history;  // oldest first
  bool hasDomainCycle = false;    // a domain cycle wrote rows
  DomainCycleFigures domainCycle;
  int64_t lastRowUnix = 0;        // 0 = none yet
  uint64_t snapshotQueueLength = 0;
  uint64_t snapshotDrops = 0;
};

// Seconds since the session's login at nowUnix; -1 when unknown (no login
// time, or one in the future).
int64_t SessionAgeSeconds(const NodeStatus& node, int64_t nowUnix);

class Metrics {
 public:
  // The chart's history: one point per node cycle, at most a day of them.
  static constexpr size_t kHistoryPoints = 1440;
  static constexpr int64_t kHistorySeconds = 86400;

  explicit Metrics(platform::Clock* clock = platform::SystemClock(),
                   std::string version = DefaultVersion());
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The version this program was built as.
  static std::string DefaultVersion();

  // The job's configured interval (0: the job is off), for alert rules.
  void SetJobInterval(Job job, uint32_t seconds) EXCLUDES(mu_);
  void RecordCycle(Job job, const CycleReport& cycle) EXCLUDES(mu_);
  // Rows that the statement wrote, and rows whose statement failed; a
  // written row also moves the time of the last row written to now.
  void AddRows(Table table, uint64_t written, uint64_t failed) EXCLUDES(mu_);
  void AddDatabaseReconnect(Job job) EXCLUDES(mu_);
  void AddDatabaseError(Job job) EXCLUDES(mu_);
  void SetDatabaseUp(Job job, bool up) EXCLUDES(mu_);
  void SetSnapshotQueueLength(uint64_t length) EXCLUDES(mu_);
  void AddSnapshotDrops(uint64_t dropped) EXCLUDES(mu_);
  void AddCrontabCall(bool ok) EXCLUDES(mu_);
  void SetRole(Role role) EXCLUDES(mu_);
  // Inserts or replaces the status of node.id.
  void UpdateNode(const NodeStatus& node) EXCLUDES(mu_);
  // The node's realtime row was written (figures of that row).
  void RecordNodeRow(int32_t id, int64_t timeUnix, const Figures& figures) EXCLUDES(mu_);
  // The end of a node cycle: its totals, and whether their row was written
  // (if not, the page keeps the last written totals and the chart a gap).
  void RecordTotals(const SystemTotals& totals, bool written) EXCLUDES(mu_);
  // The rows of a domain cycle that wrote rows.
  void RecordDomainCycle(DomainCycleFigures cycle) EXCLUDES(mu_);
  // Drops the status of every node whose id is not in ids (after a reload
  // of the node table).
  void ForgetNodesExcept(const std::set<int32_t>& ids) EXCLUDES(mu_);

  // The Prometheus text exposition format (version 0.0.4), "\n" line ends.
  std::string RenderPrometheus() const EXCLUDES(mu_);
  Snapshot Read() const EXCLUDES(mu_);

 private:
  struct JobFigures {
    bool intervalKnown = false;
    uint32_t intervalSeconds = 0;
    bool hasCycle = false;
    CycleReport lastCycle;
    uint64_t cycles[kOutcomeCount] = {};
    uint64_t nodesAsked = 0;
    uint64_t nodesAnswered = 0;
    FailureCounts nodesFailed;
    uint64_t logins = 0;
    bool databaseKnown = false;
    bool databaseUp = false;
    uint64_t databaseReconnects = 0;
    uint64_t databaseErrors = 0;
  };

  void RenderJobs(std::string* out) const REQUIRES(mu_);
  void RenderRows(std::string* out) const REQUIRES(mu_);
  void RenderDatabase(std::string* out) const REQUIRES(mu_);
  void RenderOthers(std::string* out) const REQUIRES(mu_);
  void RenderTotals(std::string* out) const REQUIRES(mu_);

  platform::Clock* const clock_;
  const std::string version_;
  const int64_t startUnix_;  // when the registry was made: the process start

  // ---- State below is protected by mu_ ----
  mutable platform::Mutex mu_;
  JobFigures jobs_[kJobCount] GUARDED_BY(mu_);
  uint64_t rowsWritten_[kTableCount] GUARDED_BY(mu_) = {};
  uint64_t rowsFailed_[kTableCount] GUARDED_BY(mu_) = {};
  int64_t lastRowUnix_ GUARDED_BY(mu_) = 0;
  uint64_t snapshotQueueLength_ GUARDED_BY(mu_) = 0;
  uint64_t snapshotDrops_ GUARDED_BY(mu_) = 0;
  uint64_t crontabOk_ GUARDED_BY(mu_) = 0;
  uint64_t crontabFailed_ GUARDED_BY(mu_) = 0;
  Role role_ GUARDED_BY(mu_) = Role::kLockOff;
  std::map<int32_t, NodeStatus> nodes_ GUARDED_BY(mu_);
  bool hasTotals_ GUARDED_BY(mu_) = false;
  SystemTotals totals_ GUARDED_BY(mu_);
  std::deque<HistoryPoint> history_ GUARDED_BY(mu_);
  bool hasDomainCycle_ GUARDED_BY(mu_) = false;
  DomainCycleFigures domainCycle_ GUARDED_BY(mu_);
};

// The process-wide registry the jobs report to.
Metrics& GlobalMetrics();

}  // namespace metrics

#endif  // DAVORUV_LOG_METRICS_H_
