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
// Thread safety: every method may be called from any thread; each takes
// the lock for itself (never call one while holding it).
// Lifetime: the clock handed to the constructor must outlive the object;
// the process-wide instance (GlobalMetrics) lives until the process ends.
#ifndef DAVORUV_LOG_METRICS_H_
#define DAVORUV_LOG_METRICS_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/kem_lock.h"

namespace metrics {

enum class Job { kNode, kDomain, kSnapshot };
constexpr int kJobCount = 3;

enum class Outcome { kCompleted, kStopped, kFailed };
constexpr int kOutcomeCount = 3;

// Why a node gave no usable answer.
enum class FailKind { kRefused, kTimeout, kBadAnswer, kErrorCode, kNoAddress };
constexpr int kFailKindCount = 5;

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
const char* FailKindName(FailKind kind);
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
  int64_t nodesFailed[kFailKindCount] = {};  // indexed by FailKind
  int64_t logins = 0;
  int64_t rowsWritten = 0;       // every table, this cycle

  void AddFailure(FailKind kind) { ++nodesFailed[static_cast<int>(kind)]; }
  int64_t TotalFailed() const;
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
  int64_t lastRowUnix = 0;        // 0 = none yet
  uint64_t snapshotQueueLength = 0;
  uint64_t snapshotDrops = 0;
};

// Seconds since the session's login at nowUnix; -1 when unknown (no login
// time, or one in the future).
int64_t SessionAgeSeconds(const NodeStatus& node, int64_t nowUnix);

class Metrics {
 public:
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
    uint64_t nodesFailed[kFailKindCount] = {};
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

  platform::Clock* const clock_;
  const std::string version_;
  const int64_t startUnix_;  // when the registry was made: the process start

  // ---- State below is protected by mu_ ----
  mutable nsKemUtil::KemLock mu_;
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
};

// The process-wide registry the jobs report to.
Metrics& GlobalMetrics();

}  // namespace metrics

#endif  // DAVORUV_LOG_METRICS_H_
