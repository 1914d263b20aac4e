/*
 * Gathers the service's counters and gauges from the jobs and renders them in the Prometheus text
 * exposition format. Jobs report through Metrics' Set, Add and Record methods, and each one takes
 * mu_ for a single short update. RenderPrometheus takes the same lock once, so its Render helpers
 * read all shared state at one moment. Read copies that state into a Snapshot for callers that
 * format it elsewhere. DomainCycleFigures keeps only the largest domain and purchase rows of a
 * cycle in bounded heaps, which are sorted largest first when read. GlobalMetrics hands out one
 * process-wide instance.
 */
#include "log/metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#ifndef DAVORUV_VERSION
// Builds that do not define DAVORUV_VERSION report "unknown" through DefaultVersion and the
// build_info label.
#define DAVORUV_VERSION "unknown"
#endif

namespace metrics {

namespace {

// These arrays fix the iteration order: every rendered family lists jobs, outcomes and tables in
// this order.
constexpr Job kJobs[] = {Job::kNode, Job::kDomain, Job::kSnapshot};
constexpr Outcome kOutcomes[] = {Outcome::kCompleted, Outcome::kStopped, Outcome::kFailed};
constexpr Table kTables[] = {Table::kRealtimeList,    Table::kRealtimeListAll,
                             Table::kHostBandwidth,   Table::kProductBandwidth,
                             Table::kDomainStatTemp,  Table::kVideroNode};

// The enum value is used directly as the slot in jobs_.
int Index(Job job) { return static_cast<int>(job); }

// A label value between double quotes: backslash, quote and line feed are
// the characters the format escapes.
std::string EscapeLabel(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Each family gets its HELP line and then its TYPE line, before any of its samples.
void Header(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// One sample line; labels is the text between the braces (may be empty).
void Sample(std::string* out, const char* name, const std::string& labels, const char* value) {
  *out += name;
  // Empty labels print no braces, e.g. "davoruv_active 1".
  if (!labels.empty()) {
    *out += '{';
    *out += labels;
    *out += '}';
  }
  *out += ' ';
  *out += value;
  *out += '\n';
}

// The largest uint64_t has 20 digits, so 32 bytes always hold it with its terminator.
void SampleInt(std::string* out, const char* name, const std::string& labels, uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%" PRIu64, value);
  Sample(out, name, labels, text);
}

// Whole numbers (times, counts: exact in a double up to 2^53) without a
// fraction, others with nine significant digits.
void SampleNumber(std::string* out, const char* name, const std::string& labels,
                  double value) {
  char text[64];
  // NaN and the infinities are spelled the way the exposition format expects them.
  if (std::isnan(value)) {
    snprintf(text, sizeof(text), "NaN");
  } else if (std::isinf(value)) {
    snprintf(text, sizeof(text), "%s", value > 0 ? "+Inf" : "-Inf");
  } else if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(value));
  } else {
    snprintf(text, sizeof(text), "%.9g", value);
  }
  Sample(out, name, labels, text);
}

// Sum of both directions, in whatever unit the rows carry.
double Bandwidth(const Figures& f) { return f.bandwidthDown + f.bandwidthUp; }

// Heap order for keeping the largest rows: the smallest bandwidth on top
// (ties: the later host or purchase id), so it is the one dropped.
bool LargerDomain(const DomainFigures& a, const DomainFigures& b) {
  // Rows of equal bandwidth are ranked by host, so the comparison still gives a strict order.
  if (Bandwidth(a.figures) != Bandwidth(b.figures)) {
    return Bandwidth(a.figures) > Bandwidth(b.figures);
  }
  return a.host < b.host;
}

bool LargerPurchase(const PurchaseFigures& a, const PurchaseFigures& b) {
  if (Bandwidth(a.figures) != Bandwidth(b.figures)) {
    return Bandwidth(a.figures) > Bandwidth(b.figures);
  }
  return a.buyId < b.buyId;
}

// Adds row to heap, which keeps the max largest rows offered.
template <typename Row, typename Larger>
void KeepLargest(Row row, size_t max, Larger larger, std::vector<Row>* heap) {
  // A limit of 0 keeps nothing, though AddDomain and AddPurchase still count the row.
  if (max == 0) return;
  if (heap->size() == max) {
    // With larger as the heap comparator, the front is the smallest kept row. Trace with max 2 and
    // kept bandwidths 5 and 3: a row of 4 beats the front 3, pop_heap moves 3 to the back, 4
    // overwrites it, and push_heap restores the order, leaving 5 and 4. A row of 2, or an exact
    // tie with the front, is dropped.
    if (!larger(row, heap->front())) return;
    std::pop_heap(heap->begin(), heap->end(), larger);
    heap->back() = std::move(row);
  } else {
    heap->push_back(std::move(row));
  }
  std::push_heap(heap->begin(), heap->end(), larger);
}

template <typename Row, typename Larger>
std::vector<Row> LargestFirst(std::vector<Row> rows, Larger larger) {
  // Sorting a copy by larger gives descending bandwidth, with equal bandwidth ordered by ascending
  // host or buyId. The stored heap is left untouched.
  std::sort(rows.begin(), rows.end(), larger);
  return rows;
}

// JobLabel(Job::kNode) gives job="node". JobAndLabel appends ,key="value", e.g.
// job="node",outcome="failed".
std::string JobLabel(Job job) { return std::string("job=\"") + JobName(job) + "\""; }

std::string JobAndLabel(Job job, const char* key, const char* value) {
  return JobLabel(job) + "," + key + "=\"" + value + "\"";
}

}  // namespace

const char* JobName(Job job) {
  switch (job) {
    case Job::kNode: return "node";
    case Job::kDomain: return "domain";
    case Job::kSnapshot: return "snapshot";
  }
  // Reached only for a value outside the enumerators, e.g. one cast from an integer.
  return "unknown";
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCompleted: return "completed";
    case Outcome::kStopped: return "stopped";
    case Outcome::kFailed: return "failed";
  }
  return "unknown";
}

const char* TableName(Table table) {
  switch (table) {
    case Table::kRealtimeList: return "realtime_list";
    case Table::kRealtimeListAll: return "realtime_list_all";
    case Table::kHostBandwidth: return "domain_stat_host_bandwidth";
    case Table::kProductBandwidth: return "domain_stat_product_bandwidth";
    case Table::kDomainStatTemp: return "domain_stat_temp";
    case Table::kVideroNode: return "videro_node";
  }
  return "unknown";
}

const char* NodeStateName(NodeState state) {
  switch (state) {
    case NodeState::kNeverAsked: return "never asked";
    case NodeState::kUp: return "up";
    case NodeState::kDown: return "down";
    case NodeState::kClosed: return "closed";
  }
  return "unknown";
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::kLockOff: return "active (database lock off)";
    case Role::kActive: return "active (holds the database lock)";
    case Role::kStandby: return "standby (another instance holds the database lock)";
  }
  return "unknown";
}

// -1 marks no usable age: either a negative stamp or one later than nowUnix. Example: a login at
// 1000 with now at 1600 gives 600.
int64_t SessionAgeSeconds(const NodeStatus& node, int64_t nowUnix) {
  if (node.lastLoginUnix < 0 || node.lastLoginUnix > nowUnix) return -1;
  return nowUnix - node.lastLoginUnix;
}

void DomainCycleFigures::AddDomain(DomainFigures row) {
  // Counts every offered row, including those KeepLargest drops, so the cycle's full row count
  // survives the cap.
  ++domainRows_;
  KeepLargest(std::move(row), maxDomains_, LargerDomain, &domains_);
}

void DomainCycleFigures::AddPurchase(PurchaseFigures row) {
  ++purchaseRows_;
  KeepLargest(std::move(row), maxPurchases_, LargerPurchase, &purchases_);
}

std::vector<DomainFigures> DomainCycleFigures::Domains() const {
  return LargestFirst(domains_, LargerDomain);
}

std::vector<PurchaseFigures> DomainCycleFigures::Purchases() const {
  return LargestFirst(purchases_, LargerPurchase);
}

// startUnix_ is read once here, and it is the value davoruv_start_time_seconds reports.
Metrics::Metrics(platform::Clock* clock, std::string version)
    : clock_(clock), version_(std::move(version)), startUnix_(clock->Now()) {}

std::string Metrics::DefaultVersion() { return DAVORUV_VERSION; }

void Metrics::SetJobInterval(Job job, uint32_t seconds) {
  platform::MutexLock lock(&mu_);
  // Until this is called, the job has no davoruv_job_interval_seconds sample.
  jobs_[Index(job)].intervalKnown = true;
  jobs_[Index(job)].intervalSeconds = seconds;
}

void Metrics::RecordCycle(Job job, const CycleReport& cycle) {
  platform::MutexLock lock(&mu_);
  JobFigures& f = jobs_[Index(job)];
  f.hasCycle = true;
  f.lastCycle = cycle;
  // The counters accumulate across cycles, while lastCycle holds only the latest report. The
  // outcome's enum value picks the counter slot.
  ++f.cycles[static_cast<int>(cycle.outcome)];
  f.nodesAsked += static_cast<uint64_t>(cycle.nodesAsked);
  f.nodesAnswered += static_cast<uint64_t>(cycle.nodesAnswered);
  f.nodesFailed += cycle.nodesFailed;
  f.logins += static_cast<uint64_t>(cycle.logins);
}

void Metrics::AddRows(Table table, uint64_t written, uint64_t failed) {
  // The clock is read before the lock, and only when rows were written. lastRowUnix_ therefore
  // stays 0 until the first written row, as its help text says.
  const int64_t now = written > 0 ? clock_->Now() : 0;
  platform::MutexLock lock(&mu_);
  rowsWritten_[static_cast<int>(table)] += written;
  rowsFailed_[static_cast<int>(table)] += failed;
  if (written > 0) lastRowUnix_ = now;
}

void Metrics::AddDatabaseReconnect(Job job) {
  platform::MutexLock lock(&mu_);
  ++jobs_[Index(job)].databaseReconnects;
}

void Metrics::AddDatabaseError(Job job) {
  platform::MutexLock lock(&mu_);
  ++jobs_[Index(job)].databaseErrors;
}

void Metrics::SetDatabaseUp(Job job, bool up) {
  platform::MutexLock lock(&mu_);
  // databaseKnown keeps davoruv_database_up absent until the job has reported once.
  jobs_[Index(job)].databaseKnown = true;
  jobs_[Index(job)].databaseUp = up;
}

void Metrics::SetSnapshotQueueLength(uint64_t length) {
  platform::MutexLock lock(&mu_);
  snapshotQueueLength_ = length;
}

void Metrics::AddSnapshotDrops(uint64_t dropped) {
  platform::MutexLock lock(&mu_);
  snapshotDrops_ += dropped;
}

void Metrics::AddCrontabCall(bool ok) {
  platform::MutexLock lock(&mu_);
  // Increments whichever of the two counters the result selects.
  ++(ok ? crontabOk_ : crontabFailed_);
}

void Metrics::SetRole(Role role) {
  platform::MutexLock lock(&mu_);
  role_ = role;
}

void Metrics::UpdateNode(const NodeStatus& node) {
  platform::MutexLock lock(&mu_);
  // operator[] adds an entry for an unknown id. Every field is replaced except lastRowUnix and
  // lastRow, which only RecordNodeRow sets. Status updates and row records may therefore arrive in
  // either order without losing each other's data.
  NodeStatus& kept = nodes_[node.id];
  const int64_t rowUnix = kept.lastRowUnix;
  const Figures row = kept.lastRow;
  kept = node;
  kept.lastRowUnix = rowUnix;
  kept.lastRow = row;
}

void Metrics::RecordNodeRow(int32_t id, int64_t timeUnix, const Figures& figures) {
  platform::MutexLock lock(&mu_);
  NodeStatus& node = nodes_[id];
  // id is set here too, because operator[] may have just created the entry.
  node.id = id;
  node.lastRowUnix = timeUnix;
  node.lastRow = figures;
}

void Metrics::RecordTotals(const SystemTotals& totals, bool written) {
  // Built before the lock. An unwritten row still adds a point, with written false and its
  // bandwidth fields left as HistoryPoint constructs them.
  HistoryPoint point;
  point.timeUnix = totals.timeUnix;
  point.written = written;
  if (written) {
    point.bandwidthDown = totals.client.bandwidthDown;
    point.bandwidthUp = totals.client.bandwidthUp;
  }
  platform::MutexLock lock(&mu_);
  // totals_ only follows written rows, so RenderTotals shows the last written row.
  if (written) {
    hasTotals_ = true;
    totals_ = totals;
  }
  history_.push_back(point);
  // Points are dropped from the front while there are more than kHistoryPoints of them. They are
  // also dropped while the oldest lies kHistorySeconds or more before the new point, because the
  // test uses <=, so a point exactly kHistorySeconds older is removed too.
  while (history_.size() > kHistoryPoints ||
         history_.front().timeUnix <= point.timeUnix - kHistorySeconds) {
    history_.pop_front();
  }
}

void Metrics::RecordDomainCycle(DomainCycleFigures cycle) {
  platform::MutexLock lock(&mu_);
  hasDomainCycle_ = true;
  // The previous cycle's figures are replaced whole, not merged.
  domainCycle_ = std::move(cycle);
}

void Metrics::ForgetNodesExcept(const std::set<int32_t>& ids) {
  platform::MutexLock lock(&mu_);
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // erase returns the following iterator, so both branches advance exactly one entry. Ids
    // missing from the set are removed.
    it = ids.count(it->first) != 0 ? std::next(it) : nodes_.erase(it);
  }
}

Snapshot Metrics::Read() const {
  Snapshot s;
  // The clock is read before the lock. Everything else is copied under the lock, so the Snapshot
  // reflects one moment and stays usable after the lock is released.
  s.nowUnix = clock_->Now();
  platform::MutexLock lock(&mu_);
  s.role = role_;
  for (int j = 0; j < kJobCount; ++j) {
    const JobFigures& f = jobs_[j];
    Snapshot::JobView& v = s.jobs[j];
    v.hasCycle = f.hasCycle;
    v.lastCycle = f.lastCycle;
    v.databaseKnown = f.databaseKnown;
    v.databaseUp = f.databaseUp;
    v.databaseReconnects = f.databaseReconnects;
    v.databaseErrors = f.databaseErrors;
  }
  // Only the node job's interval is passed on, without its intervalKnown flag.
  s.nodeIntervalSeconds = jobs_[Index(Job::kNode)].intervalSeconds;
  s.hasTotals = hasTotals_;
  s.totals = totals_;
  s.history.assign(history_.begin(), history_.end());
  s.hasDomainCycle = hasDomainCycle_;
  s.domainCycle = domainCycle_;
  s.nodes.reserve(nodes_.size());
  for (const auto& entry : nodes_) s.nodes.push_back(entry.second);
  s.lastRowUnix = lastRowUnix_;
  s.snapshotQueueLength = snapshotQueueLength_;
  s.snapshotDrops = snapshotDrops_;
  return s;
}

std::string Metrics::RenderPrometheus() const {
  std::string out;
  out.reserve(8192);
  // build_info and the start time come from members set in the constructor, and they are rendered
  // before the lock is taken.
  Header(&out, "davoruv_build_info", "gauge",
         "Build information: always 1, the version in a label.");
  Sample(&out, "davoruv_build_info", "version=\"" + EscapeLabel(version_) + "\"", "1");
  Header(&out, "davoruv_start_time_seconds", "gauge", "When the service started, unix seconds.");
  SampleNumber(&out, "davoruv_start_time_seconds", "", static_cast<double>(startUnix_));
  // One lock covers all five sections, so the counters and gauges in a single scrape agree with
  // each other.
  platform::MutexLock lock(&mu_);
  RenderJobs(&out);
  RenderRows(&out);
  RenderDatabase(&out);
  RenderOthers(&out);
  RenderTotals(&out);
  return out;
}

void Metrics::RenderJobs(std::string* out) const {
  Header(out, "davoruv_job_interval_seconds", "gauge",
         "Configured interval of the job, from cycle start to cycle start; 0 = off.");
  for (Job job : kJobs) {
    const JobFigures& f = jobs_[Index(job)];
    // The counters below are printed for every job even at zero. Interval, last-cycle and
    // database-up samples appear only once their values are known.
    if (f.intervalKnown) {
      SampleInt(out, "davoruv_job_interval_seconds", JobLabel(job), f.intervalSeconds);
    }
  }
  Header(out, "davoruv_cycles_total", "counter", "Cycles finished, by job and outcome.");
  for (Job job : kJobs) {
    for (Outcome o : kOutcomes) {
      SampleInt(out, "davoruv_cycles_total", JobAndLabel(job, "outcome", OutcomeName(o)),
                jobs_[Index(job)].cycles[static_cast<int>(o)]);
    }
  }
  Header(out, "davoruv_node_requests_total", "counter", "Nodes asked, by job.");
  for (Job job : kJobs) {
    SampleInt(out, "davoruv_node_requests_total", JobLabel(job), jobs_[Index(job)].nodesAsked);
  }
  Header(out, "davoruv_node_answers_total", "counter", "Nodes that answered, by job.");
  for (Job job : kJobs) {
    SampleInt(out, "davoruv_node_answers_total", JobLabel(job),
              jobs_[Index(job)].nodesAnswered);
  }
  Header(out, "davoruv_node_failures_total", "counter",
         "Nodes that gave no usable answer, by job and kind.");
  for (Job job : kJobs) {
    // nodesFailed is indexed by each entry's kind field from kNodeFailures and labelled with its
    // name.
    for (const NodeFailureInfo& kind : kNodeFailures) {
      SampleInt(out, "davoruv_node_failures_total", JobAndLabel(job, "kind", kind.name),
                jobs_[Index(job)].nodesFailed[kind.kind]);
    }
  }
  Header(out, "davoruv_node_logins_total", "counter",
         "Logins after a node reported an expired session, by job.");
  for (Job job : kJobs) {
    SampleInt(out, "davoruv_node_logins_total", JobLabel(job), jobs_[Index(job)].logins);
  }

  // The last cycle's figures exist only once a job has finished a cycle.
  struct LastCycleGauge {
    const char* name;
    const char* help;
    double (*value)(const CycleReport& c);
  };
  // Captureless lambdas convert to plain function pointers, so this table can be built once as a
  // static.
  static const LastCycleGauge kGauges[] = {
      {"davoruv_last_cycle_start_time_seconds", "Start of the last cycle, unix seconds.",
       [](const CycleReport& c) { return static_cast<double>(c.startUnix); }},
      {"davoruv_last_cycle_duration_seconds", "Duration of the last cycle.",
       [](const CycleReport& c) { return c.durationSeconds; }},
      {"davoruv_last_cycle_nodes_asked", "Nodes asked in the last cycle.",
       [](const CycleReport& c) { return static_cast<double>(c.nodesAsked); }},
      {"davoruv_last_cycle_nodes_answered", "Nodes that answered in the last cycle.",
       [](const CycleReport& c) { return static_cast<double>(c.nodesAnswered); }},
      {"davoruv_last_cycle_nodes_failed", "Nodes that failed in the last cycle.",
       [](const CycleReport& c) { return static_cast<double>(c.TotalFailed()); }},
      {"davoruv_last_cycle_rows_written", "Rows written in the last cycle.",
       [](const CycleReport& c) { return static_cast<double>(c.rowsWritten); }},
  };
  for (const LastCycleGauge& gauge : kGauges) {
    Header(out, gauge.name, "gauge", gauge.help);
    for (Job job : kJobs) {
      const JobFigures& f = jobs_[Index(job)];
      // A job without a finished cycle gets no sample rather than a misleading zero.
      if (f.hasCycle) SampleNumber(out, gauge.name, JobLabel(job), gauge.value(f.lastCycle));
    }
  }
  Header(out, "davoruv_last_cycle_outcome", "gauge",
         "1 for the outcome of the last cycle, 0 for the others.");
  for (Job job : kJobs) {
    const JobFigures& f = jobs_[Index(job)];
    if (!f.hasCycle) continue;
    for (Outcome o : kOutcomes) {
      // Each outcome gets a sample per job, and exactly one of them is 1. A stopped cycle gives
      // completed 0, stopped 1 and failed 0.
      Sample(out, "davoruv_last_cycle_outcome", JobAndLabel(job, "outcome", OutcomeName(o)),
             f.lastCycle.outcome == o ? "1" : "0");
    }
  }
}

void Metrics::RenderRows(std::string* out) const {
  Header(out, "davoruv_rows_written_total", "counter", "Rows written, by table.");
  for (Table t : kTables) {
    SampleInt(out, "davoruv_rows_written_total", std::string("table=\"") + TableName(t) + "\"",
              rowsWritten_[static_cast<int>(t)]);
  }
  Header(out, "davoruv_rows_failed_total", "counter",
         "Rows whose statement failed, by table.");
  for (Table t : kTables) {
    SampleInt(out, "davoruv_rows_failed_total", std::string("table=\"") + TableName(t) + "\"",
              rowsFailed_[static_cast<int>(t)]);
  }
  Header(out, "davoruv_last_row_written_time_seconds", "gauge",
         "When the last row was written, unix seconds; 0 before the first.");
  SampleNumber(out, "davoruv_last_row_written_time_seconds", "",
               static_cast<double>(lastRowUnix_));
}

void Metrics::RenderDatabase(std::string* out) const {
  Header(out, "davoruv_database_reconnects_total", "counter",
         "Database connections reopened, by job.");
  for (Job job : kJobs) {
    SampleInt(out, "davoruv_database_reconnects_total", JobLabel(job),
              jobs_[Index(job)].databaseReconnects);
  }
  Header(out, "davoruv_database_errors_total", "counter",
         "Failed database connects and statements, by job.");
  for (Job job : kJobs) {
    SampleInt(out, "davoruv_database_errors_total", JobLabel(job),
              jobs_[Index(job)].databaseErrors);
  }
  Header(out, "davoruv_database_up", "gauge",
         "1 while the job's database connection works, 0 while it is down.");
  for (Job job : kJobs) {
    const JobFigures& f = jobs_[Index(job)];
    if (f.databaseKnown) {
      Sample(out, "davoruv_database_up", JobLabel(job), f.databaseUp ? "1" : "0");
    }
  }
}

void Metrics::RenderOthers(std::string* out) const {
  Header(out, "davoruv_active", "gauge",
         "1 while this instance writes the statistics, 0 while it stands by.");
  // kLockOff and kActive both count as active; only kStandby gives 0.
  SampleInt(out, "davoruv_active", "", role_ == Role::kStandby ? 0 : 1);
  Header(out, "davoruv_snapshot_queue_length", "gauge",
         "Snapshots waiting for the snapshot job.");
  SampleInt(out, "davoruv_snapshot_queue_length", "", snapshotQueueLength_);
  Header(out, "davoruv_snapshot_queue_dropped_total", "counter",
         "Snapshots dropped because the queue was full.");
  SampleInt(out, "davoruv_snapshot_queue_dropped_total", "", snapshotDrops_);
  Header(out, "davoruv_crontab_calls_total", "counter", "Crontab calls, by result.");
  SampleInt(out, "davoruv_crontab_calls_total", "result=\"ok\"", crontabOk_);
  SampleInt(out, "davoruv_crontab_calls_total", "result=\"failed\"", crontabFailed_);
  Header(out, "davoruv_nodes", "gauge", "Nodes on the status page, by state.");
  // One slot per NodeState, indexed by its enum value. All four states are printed, zero counts
  // included.
  uint64_t byState[4] = {};
  for (const auto& entry : nodes_) ++byState[static_cast<int>(entry.second.state)];
  const NodeState states[] = {NodeState::kNeverAsked, NodeState::kUp, NodeState::kDown,
                              NodeState::kClosed};
  for (NodeState s : states) {
    std::string name = NodeStateName(s);
    // Spaces become underscores for the label, so "never asked" is rendered as never_asked.
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    SampleInt(out, "davoruv_nodes", "state=\"" + name + "\"", byState[static_cast<int>(s)]);
  }
}

void Metrics::RenderTotals(std::string* out) const {
  // Only once a totals row was written: a zero before the first cycle
  // would read as a network that carries nothing.
  if (!hasTotals_) return;
  struct Side {
    const char* label;
    const Figures* figures;
  };
  const Side sides[] = {{"client", &totals_.client}, {"origin", &totals_.origin}};
  // The rows' megabits are 2^20 bits: 131072 bytes per second each.
  constexpr double kBytesPerMegabit = 131072;
  Header(out, "davoruv_system_bandwidth_bytes_per_second", "gauge",
         "System bandwidth of the last totals row, by side (client, origin) and direction.");
  for (const Side& side : sides) {
    const std::string label = std::string("side=\"") + side.label + "\",direction=";
    // Example: a client bandwidthDown of 10 is rendered as 1310720 bytes per second.
    SampleNumber(out, "davoruv_system_bandwidth_bytes_per_second", label + "\"down\"",
                 side.figures->bandwidthDown * kBytesPerMegabit);
    SampleNumber(out, "davoruv_system_bandwidth_bytes_per_second", label + "\"up\"",
                 side.figures->bandwidthUp * kBytesPerMegabit);
  }
  Header(out, "davoruv_system_totals_time_seconds", "gauge",
         "The cycle time of the last totals row, unix seconds.");
  SampleNumber(out, "davoruv_system_totals_time_seconds", "",
               static_cast<double>(totals_.timeUnix));
}

Metrics& GlobalMetrics() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at the same time.
  static Metrics* const instance = new Metrics();  // never destroyed: jobs may report late
  return *instance;
}

}  // namespace metrics
