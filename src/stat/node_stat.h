// The node realtime statistics job (thread RunNodeJob): once per interval it
// reloads the nodes, asks every open node for its realtime counters (all at
// once, see NodePoller), turns the difference to the node's previous reading
// into bandwidth and traffic figures, writes one realtime_list row per node
// and one realtime_list_all row with the system totals, then runs the stall
// watchdog.
//
// DESIGN: fetching the answers is kept apart from computing the figures
// (ComputeRealtimeReading, no I/O) and from writing the rows: the answers
// arrive in any order, and the rows and the totals are then made in node
// order, so they are the same whatever the order of the answers. A cycle
// runs in three steps: compute every node's result without touching its
// stored reading (PendingReading), write the rows and the totals, then
// adopt the results that are confirmed. A node whose row failed keeps its
// stored reading, so its next row covers the failed interval too and no
// traffic is lost.
//
// Thread safety: the job's thread alone uses the job object: its node
// records and the watchdog's tick. The rows go through the registry's node
// connection under its lock.
// Lifetime: the registry (and its clock) outlives the job.
#ifndef DAVORUV_STAT_NODE_STAT_H_
#define DAVORUV_STAT_NODE_STAT_H_

#include <cstdint>
#include <vector>

#include "stat/active_writer.h"
#include "stat/node_poller.h"
#include "store/records.h"
#include "log/node_health.h"
#include "store/registry.h"
#include "store/rows.h"

// Thread entry; prints "RunNodeJob return failed.\r\n" when the job is off.
int RunNodeJob(SharedState* shared);

// What a new reading yields against the stored one.
enum class RealtimeVariant {
  kFirst,       // no reading stored yet: the new one is the base, no row
  kNoInterval,  // the interval is not positive: nothing changes, no row
  kContinued,   // counters continue: differences over the node's tick count
  kRestarted,   // counters restarted: totals over the seconds since the restart
  kWentBack,    // a byte counter or the tick fell with the same start: the
                // new base, no row
};

// True for the variants that write a realtime_list row.
inline bool WritesRow(RealtimeVariant variant) {
  return variant == RealtimeVariant::kContinued || variant == RealtimeVariant::kRestarted;
}

// A reading computed against the node's stored one.
struct RealtimeResult {
  RealtimeVariant variant = RealtimeVariant::kNoInterval;
  // What the stored reading becomes once the result is adopted: the new
  // reading with the new figures (the stored figures for kFirst and
  // kWentBack); the stored reading itself for kNoInterval.
  RealtimeEntry next;
};

// Computes the figures of fresh against last (the node's stored reading);
// k is the offset factor. Changes nothing.
RealtimeResult ComputeRealtimeReading(const RealtimeEntry& fresh, double k,
                                      const RealtimeEntry& last);

// One node's part of a cycle: its result, computed without touching the
// node's stored reading, and whether it may be adopted. A result that
// writes a row is confirmed only once its row is written; one that writes
// none (a first reading, a new base) needs no confirmation.
struct PendingReading {
  NodeRecord* node = nullptr;
  bool answered = false;  // a usable answer came; result is valid only then
  RealtimeResult result;
  bool rowWritten = false;

  bool Confirmed() const { return answered && (!WritesRow(result.variant) || rowWritten); }
};

class NodeStatJob {
 public:
  // rows: where the rows go; null for the registry's node connection.
  explicit NodeStatJob(SharedState* shared, RowSink* rows = nullptr);
  NodeStatJob(const NodeStatJob&) = delete;
  NodeStatJob& operator=(const NodeStatJob&) = delete;

  // The whole job: false at once when nodeIntervalS is 0, true when
  // stopFlag ended it.
  bool Run();

  // One cycle at cycleTime: reload the nodes, ask each open node, write the
  // rows and the totals row, run the watchdog. False when a stop request
  // cut it short (the totals of a partial cycle would be wrong, so no totals
  // row is written and the watchdog does not run; node rows written before
  // the stop stand, and so do their nodes' new readings), or when this
  // instance stands by or the database lock turned out lost before the rows
  // (nothing written). After a change of the lock's term it starts from
  // fresh readings (see ActiveWriter).
  bool RunCycle(int64_t cycleTime);

  NodeMap& nodes() { return nodes_; }
  // The watchdog's reference tick; 0 = not set.
  uint32_t& restartTick() { return restartTick_; }

 private:
  // Writes the realtime_list row of every pending result that has one, in
  // transactions, and marks those committed; *rows and *failed count them.
  // False when a stop request cut the rows short.
  bool WriteNodeRows(std::vector<PendingReading>* pending, int64_t cycleTime, int* rows,
                     int* failed);
  // The confirmed results become the nodes' stored readings; a new base is
  // logged then. rowWritten must hold only for rows stored for good.
  void AdoptConfirmed(const std::vector<PendingReading>& pending);
  // The realtime_list row of node for its next reading.
  static RealtimeRow NodeRow(const NodeRecord& node, const RealtimeEntry& next, int64_t cycleTime);
  bool InsertTotalsRow(const TotalsRow& row);

  SharedState* const shared_;
  platform::Clock* const clock_;
  NodeConnectionRowSink nodeRows_;
  ActiveWriter rows_;  // over nodeRows_ or the injected sink
  HealthLog health_;  // the nodes' and the node connection's
  bool everConnected_ = false;
  NodeMap nodes_;
  uint32_t restartTick_ = 0;
};

#endif  // DAVORUV_STAT_NODE_STAT_H_
