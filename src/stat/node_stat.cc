#include "stat/node_stat.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "api/node_api.h"
#include "config/config.h"
#include "log/logger.h"
#include "log/metrics.h"
#include "platform/job.h"
#include "stat/committed_rows.h"
#include "stat/cycle_report.h"
#include "stat/stat_util.h"
#include "stat/watchdog.h"
#include "store/loaders.h"

namespace {

// Reads the realtime answers into one reading per node (on the reader
// threads, each node's slots by the reader holding its answer).
class RealtimeAnswers : public NodePoller::Handler {
 public:
  explicit RealtimeAnswers(const std::vector<NodeRecord*>& nodes)
      : nodes_(nodes), readings_(nodes.size()), outcomes_(nodes.size()) {}

  Status ReadAnswer(size_t index, NodeApi* api, const NodeRequest& request,
                    const Status& transfer) override {
    readings_[index].Clear();
    return api->FinishRealtimeList(*nodes_[index], request, transfer, &readings_[index]);
  }
  void Done(size_t index, const NodeOutcome& outcome) override { outcomes_[index] = outcome; }

  // The node's reading, or null when it gave no usable answer.
  const RealtimeEntry* Reading(size_t index) const {
    return outcomes_[index].result.ok() ? &readings_[index] : nullptr;
  }
  const NodeOutcome& Outcome(size_t index) const { return outcomes_[index]; }
  PollCounts Counts() const { return PollCounts::Of(outcomes_); }

 private:
  const std::vector<NodeRecord*>& nodes_;
  std::vector<RealtimeEntry> readings_;
  std::vector<NodeOutcome> outcomes_;  // a node not asked to its end: no answer
};

void AddBandwidth(const RealtimeFigures& from, RealtimeFigures* totals) {
  totals->bandwidthDown += from.bandwidthDown;
  totals->bandwidthUp += from.bandwidthUp;
  totals->upstreamBandwidthDown += from.upstreamBandwidthDown;
  totals->upstreamBandwidthUp += from.upstreamBandwidthUp;
}

void AddTraffic(const RealtimeFigures& from, RealtimeFigures* totals) {
  totals->downIncrease += from.downIncrease;
  totals->upIncrease += from.upIncrease;
  totals->upstreamDownIncrease += from.upstreamDownIncrease;
  totals->upstreamUpIncrease += from.upstreamUpIncrease;
}

// What one node adds to the totals. A written row adds all its figures. A
// node without a usable answer (none at all, no positive interval, a new
// base) adds its stored bandwidth, so the totals keep their level, but no
// traffic: its next row carries that traffic, which must reach the totals
// once. A first reading and a failed row add nothing.
void AddToTotals(const PendingReading& p, RealtimeFigures* totals) {
  if (p.answered && WritesRow(p.result.variant)) {
    if (!p.rowWritten) return;
    AddBandwidth(p.result.next, totals);
    AddTraffic(p.result.next, totals);
    return;
  }
  if (p.answered && p.result.variant == RealtimeVariant::kFirst) return;
  AddBandwidth(p.node->lastRealtime, totals);
}

// The sums over the nodes in node order; traffic in megabytes.
RealtimeFigures TotalsOf(const std::vector<PendingReading>& pending) {
  RealtimeFigures totals;
  for (const PendingReading& p : pending) AddToTotals(p, &totals);
  totals.downIncrease *= kPerKibi;
  totals.upIncrease *= kPerKibi;
  totals.upstreamDownIncrease *= kPerKibi;
  totals.upstreamUpIncrease *= kPerKibi;
  return totals;
}

metrics::NodeStatus StatusOf(const NodeRecord& node) {
  metrics::NodeStatus status;
  status.id = node.id;
  status.name = node.name;
  const char* address = node.ip[0] != '\0' ? node.ip : node.unicomIp;
  status.address = std::string(address) + ":" + std::to_string(node.adminPort);
  status.groupId = node.groupId;
  status.lastAnswerUnix = node.lastAnswerTime;
  const int64_t login = TextToTime(node.lastLoginTime);
  status.lastLoginUnix = node.lastLoginTime[0] != '\0' && login > 0 ? login : -1;
  return status;
}

// What the node health log and the status page learn from one exchange.
void ReportNode(NodeRecord* node, const NodeOutcome& outcome, HealthLog* health, int64_t now) {
  if (outcome.failure == NodeFailure::kNone) node->lastAnswerTime = now;
  metrics::NodeStatus status = StatusOf(*node);
  status.lastAnswerSeconds = outcome.answerMs / 1000.0;
  if (outcome.failure == NodeFailure::kNone) {
    status.state = metrics::NodeState::kUp;
    health->NodeAnswered(node->id, status.address);
  } else {
    status.state = metrics::NodeState::kDown;
    status.lastError = NodeFailureText(outcome.failure);
    health->NodeFailed(node->id, status.address, status.lastError);
  }
  metrics::GlobalMetrics().UpdateNode(status);
}

// The nodes not asked: closed ones are shown as such; vanished ones are
// forgotten by the status page and the health log.
void ReportNodesNotAsked(const NodeMap& nodes, HealthLog* health) {
  std::set<int32_t> known;
  for (const auto& entry : nodes) {
    const NodeRecord& node = *entry.second;
    if (node.stale) {
      health->ForgetNode(node.id);
      continue;
    }
    known.insert(node.id);
    if (!node.closed) continue;
    metrics::NodeStatus status = StatusOf(node);
    status.state = metrics::NodeState::kClosed;
    metrics::GlobalMetrics().UpdateNode(status);
  }
  metrics::GlobalMetrics().ForgetNodesExcept(known);
}

}  // namespace

RealtimeResult ComputeRealtimeReading(const RealtimeEntry& fresh, double k,
                                      const RealtimeEntry& last) {
  RealtimeResult result;
  RealtimeEntry* next = &result.next;
  *next = last;
  if (last.startTime[0] == '\0') {
    next->CopyReading(fresh);
    result.variant = RealtimeVariant::kFirst;
    return result;
  }
  if (strcmp(fresh.startTime, last.startTime) == 0) {
    int64_t dtTicks = CounterDiff(fresh.currentTickCount, last.currentTickCount);
    if (dtTicks == 0) return result;
    const int64_t s1 = CounterDiff(fresh.totalSendKB, last.totalSendKB);
    const int64_t s2 = CounterDiff(fresh.totalRecvKB, last.totalRecvKB);
    const int64_t s3 = CounterDiff(fresh.totalSendToResponseKB, last.totalSendToResponseKB);
    const int64_t s4 = CounterDiff(fresh.totalRecvFromResponseKB, last.totalRecvFromResponseKB);
    next->CopyReading(fresh);
    // A counter that fell without a restart would bill negative traffic; a
    // tick that fell (the node's 32-bit tick wraps every 49.7 days, or its
    // clock was reset) would make every later interval negative until the
    // tick passed the stored one again. Either way the reading is the new
    // base.
    if (dtTicks < 0 || s1 < 0 || s2 < 0 || s3 < 0 || s4 < 0) {
      result.variant = RealtimeVariant::kWentBack;
      return result;
    }
    double dt = static_cast<double>(dtTicks);
    double d1 = static_cast<double>(s1);
    double d2 = static_cast<double>(s2);
    double d3 = static_cast<double>(s3);
    double d4 = static_cast<double>(s4);
    // The offset enters the client bandwidth twice (through the increase and
    // again at the end): client bandwidth scales with its square.
    next->bandwidthDown = (d1 * k) * 8 / dt * 1000 * k / 1024;
    next->bandwidthUp = (d2 * k) * 8 / dt * 1000 * k / 1024;
    next->downIncrease = d1 * k;
    next->upIncrease = d2 * k;
    next->upstreamBandwidthDown = d3 * 8 / dt * 1000 / 1024;
    next->upstreamBandwidthUp = d4 * 8 / dt * 1000 / 1024;
    next->upstreamDownIncrease = d3;
    next->upstreamUpIncrease = d4;
    result.variant = RealtimeVariant::kContinued;
    return result;
  }
  int64_t seconds = CounterDiff(TextToTime(fresh.currentTime), TextToTime(fresh.startTime));
  if (seconds <= 0) return result;
  double t = static_cast<double>(seconds);
  double s = static_cast<double>(fresh.totalSendKB);
  double r = static_cast<double>(fresh.totalRecvKB);
  double su = static_cast<double>(fresh.totalSendToResponseKB);
  double ru = static_cast<double>(fresh.totalRecvFromResponseKB);
  next->CopyReading(fresh);
  next->bandwidthDown = s / t * 8 / 1024;
  next->bandwidthUp = r / t * 8 / 1024;
  next->downIncrease = s;
  next->upIncrease = r;
  next->upstreamBandwidthDown = su / t * 8 / 1024;
  next->upstreamBandwidthUp = ru / t * 8 / 1024;
  next->upstreamDownIncrease = su;
  next->upstreamUpIncrease = ru;
  result.variant = RealtimeVariant::kRestarted;
  return result;
}

NodeStatJob::NodeStatJob(SharedState* shared, RowSink* rows)
    : shared_(shared),
      clock_(shared->clock),
      nodeRows_(shared),
      rows_(shared, rows != nullptr ? rows : &nodeRows_),
      health_(shared->clock) {}

RealtimeRow NodeStatJob::NodeRow(const NodeRecord& node, const RealtimeEntry& next,
                                 int64_t cycleTime) {
  RealtimeRow row;
  row.groupId = node.groupId;
  row.nodeId = node.id;
  row.time = cycleTime;
  row.startTime = TextToTime(next.startTime);
  row.endTime = TextToTime(next.currentTime);
  row.userConnections = next.currentUserConnections;
  row.upstreamConnections = next.currentUpstreamConnections;
  row.totalSendKB = next.totalSendKB;
  row.totalRecvKB = next.totalRecvKB;
  row.totalSendToResponseKB = next.totalSendToResponseKB;
  row.totalRecvFromResponseKB = next.totalRecvFromResponseKB;
  row.figures = next;
  return row;
}

bool NodeStatJob::InsertTotalsRow(const TotalsRow& row) {
  const bool ok = rows_.InsertTotals(row).ok();
  metrics::GlobalMetrics().AddRows(metrics::Table::kRealtimeListAll, ok ? 1 : 0, ok ? 0 : 1);
  ReportTotalsRow(row, ok);
  if (!ok) printf("RunZelStat mysql_query insert realtime_list_all return failed.\r\n");
  return ok;
}

bool NodeStatJob::WriteNodeRows(std::vector<PendingReading>* pending, int64_t cycleTime,
                                int* rows, int* failed) {
  std::vector<PendingReading*> withRow;
  for (PendingReading& p : *pending) {
    if (p.answered && WritesRow(p.result.variant)) withRow.push_back(&p);
  }
  std::vector<RealtimeRow> made(withRow.size());
  for (size_t k = 0; k < withRow.size(); ++k) {
    made[k] = NodeRow(*withRow[k]->node, withRow[k]->result.next, cycleTime);
  }
  // A row is written, and its reading confirmed, only once its transaction
  // has committed.
  const CommittedRows written = WriteCommitted(
      shared_, SharedState::kNodeJob, &rows_, withRow.size(), kRowsPerTransaction,
      [&](size_t from, size_t to, RowSink* sink, const RowFailed& failed) {
        sink->InsertRealtimeRows(made, from, to, [&](size_t k) {
          printf("StatZelRealtime mysql_query insert realtime_list %d return failed.\r\n",
                 withRow[k]->result.variant == RealtimeVariant::kContinued ? 1 : 2);
          failed(k);
        });
      },
      [&](size_t k) {
        withRow[k]->rowWritten = true;
        ReportNodeRow(made[k]);
      },
      *failed);
  metrics::GlobalMetrics().AddRows(metrics::Table::kRealtimeList, written.written,
                                   written.failed);
  *rows += written.written;
  *failed += written.failed;
  // A database in trouble must not hold up a stop for every node's row.
  return !written.stopped;
}

void NodeStatJob::AdoptConfirmed(const std::vector<PendingReading>& pending) {
  for (const PendingReading& p : pending) {
    if (!p.Confirmed()) continue;
    p.node->lastRealtime = p.result.next;
    if (p.result.variant == RealtimeVariant::kWentBack) {
      LogCountersWentBack(p.node, nullptr, clock_);
    }
  }
}

bool NodeStatJob::RunCycle(int64_t cycleTime) {
  const uint32_t startTick = clock_->TickCount();
  if (!rows_.BeginCycle()) return false;
  if (rows_.Rebase()) {
    for (auto& entry : nodes_) entry.second->lastRealtime.Clear();
  }
  if (!QueryAllNodes(shared_, &nodes_).ok()) {
    printf("RunZelStat,Cann't query this zelmar.\r\n");
    g_log.Write("error: mysql error, RunZelStat,Cann't query this zelmar.");
  }
  clock_->SleepMs(10);
  const std::vector<NodeRecord*> open = OpenNodes(nodes_);
  RealtimeAnswers answers(open);
  NodePoller poller(shared_, NodeCommand::kRealtimeList);
  if (!open.empty() && (StopRequested() || !poller.Run(open, &answers))) return false;
  if (!rows_.ConfirmBeforeRows()) return false;

  std::vector<PendingReading> pending(open.size());
  for (size_t i = 0; i < open.size(); ++i) {
    pending[i].node = open[i];
    const RealtimeEntry* fresh = answers.Reading(i);
    pending[i].answered = fresh != nullptr;
    if (fresh != nullptr) {
      pending[i].result =
          ComputeRealtimeReading(*fresh, shared_->settings.offsetFactor, open[i]->lastRealtime);
    }
  }
  int rows = 0;
  int failed = 0;
  if (!WriteNodeRows(&pending, cycleTime, &rows, &failed)) {
    // The totals of a cycle cut short would be wrong: none are written. The
    // rows that were written stand.
    AdoptConfirmed(pending);
    return false;
  }
  TotalsRow totals;
  totals.time = cycleTime;
  totals.figures = TotalsOf(pending);
  if (InsertTotalsRow(totals)) {
    ++rows;
  } else {
    ++failed;
  }
  AdoptConfirmed(pending);
  for (size_t i = 0; i < open.size(); ++i) {
    ReportNode(open[i], answers.Outcome(i), &health_, clock_->Now());
  }
  ReportNodesNotAsked(nodes_, &health_);
  ReportDatabase(metrics::Job::kNode, "node", rows, failed, &health_);
  const PollCounts counts = answers.Counts();
  LogCycleSummary("node", counts, rows, clock_->TickCount() - startTick);
  ReportCycle(metrics::Job::kNode, counts, rows, cycleTime,
              clock_->TickCount() - startTick, true);
  checkDailyRestart(shared_, &restartTick_);
  isNeedRestart(shared_, &restartTick_, nodes_.size());
  return true;
}

bool NodeStatJob::Run() {
  if (shared_->settings.nodeIntervalS == 0) return false;
  metrics::GlobalMetrics().SetJobInterval(metrics::Job::kNode, shared_->settings.nodeIntervalS);
  platform::JobSchedule schedule;
  schedule.clock = clock_;
  schedule.connect = [this] {
    const bool connected = shared_->ConnectNodeMysql().ok();
    ReportConnect(metrics::Job::kNode, "node", connected, &everConnected_, &health_);
    return connected;
  };
  schedule.periodMs = uint64_t{shared_->settings.nodeIntervalS} * 1000;
  schedule.runAtOnce = true;
  schedule.ready = [this] { return shared_->ActiveTerm() != 0; };  // else standing by
  schedule.cycle = [this] { RunCycle(clock_->Now()); };
  schedule.inProgress = &shared_->cycleSince[SharedState::kNodeJob];
  schedule.teardown = [this] { shared_->CloseNodeMysql(); };
  platform::RunJob(schedule);
  return true;
}

int RunNodeJob(SharedState* shared) {
  NodeStatJob job(shared);
  if (!job.Run()) printf("RunZelStat return failed.\r\n");
  return 0;
}
