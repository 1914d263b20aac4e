// What a job tells operators about its cycles and its database connection:
// the summary line in the log, the metrics, and the connection's health in
// the log (a line when it starts failing, reminders, a line when it works
// again).
//
// Thread safety: any job thread; the metrics and the log lock themselves,
// the HealthLog belongs to the calling job.
#ifndef DAVORUV_STAT_CYCLE_REPORT_H_
#define DAVORUV_STAT_CYCLE_REPORT_H_

#include <cstdint>

#include "log/metrics.h"
#include "log/node_health.h"
#include "stat/node_poller.h"
#include "store/rows.h"

// Writes the cycle's summary line to the log: job is "node" or "domain".
void LogCycleSummary(const char* job, const PollCounts& counts, int rows, uint32_t durationMs);

// The figures of the rows written, for the status page: a node's row, the
// system totals (written false: its statement failed, a gap in the chart),
// and a domain cycle's rows.
void ReportNodeRow(const RealtimeRow& row);
void ReportTotalsRow(const TotalsRow& row, bool written);
metrics::DomainFigures ShownDomain(const DomainBandwidthRow& row);
metrics::PurchaseFigures ShownPurchase(const ProductBandwidthRow& row);

// Reports a finished (or stopped) cycle to the metrics.
void ReportCycle(metrics::Job job, const PollCounts& counts, int rows, int64_t startUnix,
                 uint32_t durationMs, bool completed);

// The statements of one cycle: rows written and failed. Failures mark the
// job's connection down; written rows without failures mark it up.
void ReportDatabase(metrics::Job job, const char* name, int written, int failed,
                    HealthLog* health);

// One connection attempt of the job named name ("node", "domain",
// "snapshot"): a failure is an error; a success after an earlier one is a
// reconnect (*everConnected remembers it for the job).
void ReportConnect(metrics::Job job, const char* name, bool connected, bool* everConnected,
                   HealthLog* health);

// A node's counters went backwards and the reading became the new base:
// one warning per node and hour (host names the proxy-list entry, or null
// for the node's own counters). The node record keeps when it was logged.
void LogCountersWentBack(NodeRecord* node, const char* host, platform::Clock* clock);

// A node's proxy list of bytes was refused: the fast reader could not read
// it and it is too large for a document tree. One warning per node and
// hour, kept in the node record.
void LogAnswerTooLargeForTree(NodeRecord* node, size_t bytes, platform::Clock* clock);

#endif  // DAVORUV_STAT_CYCLE_REPORT_H_
