/*
 * Turns a job's cycle outcomes into operator output: a summary log line, a metrics cycle report,
 * database health from statement and connection results, and the figures of written rows for the
 * status page. The two per-node warnings are rate-limited through fields kept in the node record,
 * measured with the clock's tick count. Metrics go to the global metrics object; health goes to
 * the caller's HealthLog.
 */
#include "stat/cycle_report.h"

#include <cinttypes>
#include <string>

#include "log/logger.h"
#include "stat/stat_util.h"

void LogCycleSummary(const char* job, const PollCounts& counts, int rows, uint32_t durationMs) {
  // "refused=0,timeout=2,...": every kind, in the table's order.
  std::string byKind;
  // Each failure kind is read from counts.failed by its kind field, in kNodeFailures' order.
  for (const NodeFailureInfo& kind : kNodeFailures) {
    if (!byKind.empty()) byKind += ',';
    byKind += kind.name;
    byKind += '=';
    byKind += std::to_string(counts.failed[kind.kind]);
  }
  g_log.Writef("notice: %s cycle,asked=%d,answered=%d,failed=%" PRId64
               "(%s),logins=%d,rows=%d,duration_ms=%u",
               job, counts.asked, counts.answered, counts.failed.Total(), byKind.c_str(),
               counts.logins, rows, durationMs);
}

void ReportCycle(metrics::Job job, const PollCounts& counts, int rows, int64_t startUnix,
                 uint32_t durationMs, bool completed) {
  metrics::CycleReport report;
  report.startUnix = startUnix;
  // Milliseconds become fractional seconds: 2500 ms gives 2.5.
  report.durationSeconds = durationMs / 1000.0;
  report.outcome = completed ? metrics::Outcome::kCompleted : metrics::Outcome::kStopped;
  report.nodesAsked = counts.asked;
  report.nodesAnswered = counts.answered;
  report.nodesFailed = counts.failed;
  report.logins = counts.logins;
  report.rowsWritten = rows;
  metrics::GlobalMetrics().RecordCycle(job, report);
}

namespace {

// True at most once an hour for one note: *logged and *tick keep when it
// last was.
bool DueThisHour(bool* logged, uint32_t* tick, platform::Clock* clock) {
  constexpr uint32_t kGapMs = 3600000;
  const uint32_t now = clock->TickCount();
  // The unsigned difference stays right when the tick count wraps; the first call always passes
  // because *logged is still false.
  if (*logged && now - *tick < kGapMs) return false;
  *logged = true;
  *tick = now;
  return true;
}

}  // namespace

void LogAnswerTooLargeForTree(NodeRecord* node, size_t bytes, platform::Clock* clock) {
  if (!DueThisHour(&node->treeRefusedLogged, &node->treeRefusedTick, clock)) return;
  g_log.Writef("warning: proxy list of %zu bytes too large to read, taken as a bad answer,node=%d",
               bytes, node->id);
}

void LogCountersWentBack(NodeRecord* node, const char* host, platform::Clock* clock) {
  if (!DueThisHour(&node->counterBackLogged, &node->counterBackTick, clock)) return;
  // A null host means the node's own counters, so the host field is left out; otherwise it passes
  // through OneLine first.
  if (host == nullptr) {
    g_log.Writef("warning: counters went backwards, taken as a new base,node=%d", node->id);
  } else {
    g_log.Writef("warning: counters went backwards, taken as a new base,node=%d,host=%s",
                 node->id, OneLine(host).c_str());
  }
}

void ReportDatabase(metrics::Job job, const char* name, int written, int failed,
                    HealthLog* health) {
  // Any failure outweighs written rows: 5 written and 1 failed marks the connection down; nothing
  // written and nothing failed changes nothing.
  if (failed > 0) {
    metrics::GlobalMetrics().AddDatabaseError(job);
    metrics::GlobalMetrics().SetDatabaseUp(job, false);
    health->DatabaseFailed(name, "statements fail");
  } else if (written > 0) {
    metrics::GlobalMetrics().SetDatabaseUp(job, true);
    health->DatabaseUp(name);
  }
}

void ReportConnect(metrics::Job job, const char* name, bool connected, bool* everConnected,
                   HealthLog* health) {
  metrics::GlobalMetrics().SetDatabaseUp(job, connected);
  if (!connected) {
    metrics::GlobalMetrics().AddDatabaseError(job);
    health->DatabaseFailed(name, "cannot connect");
    return;
  }
  // Only a success after an earlier success counts as a reconnect; the first one just sets
  // *everConnected.
  if (*everConnected) metrics::GlobalMetrics().AddDatabaseReconnect(job);
  *everConnected = true;
  health->DatabaseUp(name);
}

namespace {

// trafficScale turns the row's increases into megabytes.
metrics::Figures ClientFigures(const NodeFigures& f, double trafficScale) {
  // Bandwidth passes unchanged; only the two increases are scaled.
  return metrics::Figures{f.bandwidthDown, f.bandwidthUp, f.downIncrease * trafficScale,
                          f.upIncrease * trafficScale};
}

}  // namespace

void ReportNodeRow(const RealtimeRow& row) {
  // A node row's increases are kilobytes.
  metrics::GlobalMetrics().RecordNodeRow(row.nodeId, row.time,
                                         ClientFigures(row.figures, kPerKibi));
}

void ReportTotalsRow(const TotalsRow& row, bool written) {
  // The totals row holds its increases in megabytes already.
  metrics::SystemTotals totals;
  totals.timeUnix = row.time;
  totals.client = ClientFigures(row.figures, 1.0);
  const NodeFigures& f = row.figures;
  // The upstream figures are taken as they are, without scaling.
  totals.origin = metrics::Figures{f.upstreamBandwidthDown, f.upstreamBandwidthUp,
                                   f.upstreamDownIncrease, f.upstreamUpIncrease};
  metrics::GlobalMetrics().RecordTotals(totals, written);
}

// Copies host, group, purchase, bandwidth, increases and request increase into the status page's
// form; the address count is not carried over.
metrics::DomainFigures ShownDomain(const DomainBandwidthRow& row) {
  metrics::DomainFigures out;
  out.host = row.host;
  out.groupId = row.groupId;
  out.buyId = row.buyId;
  out.figures =
      metrics::Figures{row.bandwidthDown, row.bandwidthUp, row.downIncrease, row.upIncrease};
  out.requests = row.requestCountIncrease;
  return out;
}

// Like ShownDomain for a purchase row, identified by purchase alone.
metrics::PurchaseFigures ShownPurchase(const ProductBandwidthRow& row) {
  metrics::PurchaseFigures out;
  out.buyId = row.buyId;
  out.figures =
      metrics::Figures{row.bandwidthDown, row.bandwidthUp, row.downIncrease, row.upIncrease};
  out.requests = row.requestCountIncrease;
  return out;
}
