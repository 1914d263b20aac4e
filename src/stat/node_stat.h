// The node realtime statistics job (thread RunZelStat): once per interval it
// reloads the nodes, asks every open node for its realtime counters (all at
// once, see NodePoller), turns the difference to the node's previous reading
// into bandwidth and traffic figures, writes one realtime_list row per node
// and one realtime_list_all row with the system totals, then runs the stall
// watchdog.
//
// DESIGN: fetching the answers is kept apart from computing the figures
// (ApplyRealtimeReading, no I/O) and from writing the rows: the answers
// arrive in any order, and the rows and the totals are then made in node
// order, so they are the same whatever the order of the answers.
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

// Thread entry; prints "RunZelStat return failed.\r\n" when the job is off.
int RunZelStat(VidERO* cdn);

// What a new reading yields against the stored one.
enum class RealtimeVariant {
  kNone,       // first reading, or no positive interval: no row
  kContinued,  // counters continue: differences over the node's tick count
  kRestarted,  // counters restarted: totals over the seconds since the restart
  kWentBack,   // a byte counter fell with the same start: the new base, no row
};

// Computes the figures of fresh against *last (the node's previous reading)
// and, unless kNone is returned for a non-positive interval, stores fresh as
// the new previous reading (with the new figures, except for kWentBack,
// which keeps the previous ones). k is the offset factor.
RealtimeVariant ApplyRealtimeReading(const ZelRealtime& fresh, double k, ZelRealtime* last);

class NodeStatJob {
 public:
  // rows: where the rows go; null for the registry's node connection.
  explicit NodeStatJob(VidERO* cdn, RowSink* rows = nullptr);
  NodeStatJob(const NodeStatJob&) = delete;
  NodeStatJob& operator=(const NodeStatJob&) = delete;

  // The whole job: false at once when zelStatTimeval is 0, true when
  // stopFlag ended it.
  bool Run();

  // One cycle at cycleTime: reload the nodes, ask each open node, write the
  // rows and the totals row, run the watchdog. False when a stop request
  // cut it short (the totals of a partial cycle would be wrong, so no row
  // of it is written and the watchdog does not run), or when this instance
  // stands by or the database lock turned out lost before the rows
  // (nothing written). After a change
  // of the lock's term it starts from fresh readings (see ActiveWriter).
  bool RunCycle(int64_t cycleTime);

  NodeMap& nodes() { return nodes_; }
  // The watchdog's reference tick; 0 = not set.
  uint32_t& restartTick() { return restartTick_; }

 private:
  // Computes and writes node's row from its answer; true when the node's
  // figures count in the totals. *rows and *failed count the statements.
  bool CountNode(ZelNode* node, const ZelRealtime* fresh, int64_t cycleTime, int* rows,
                 int* failed);
  bool InsertNodeRow(const ZelNode& node, const ZelRealtime& fresh, int64_t cycleTime);
  bool InsertTotalsRow(const ZelRealtime& totals, int64_t cycleTime);

  VidERO* const cdn_;
  platform::Clock* const clock_;
  NodeConnectionRowSink nodeRows_;
  ActiveWriter rows_;  // over nodeRows_ or the injected sink
  HealthLog health_;  // the nodes' and the node connection's
  bool everConnected_ = false;
  NodeMap nodes_;
  uint32_t restartTick_ = 0;
};

#endif  // DAVORUV_STAT_NODE_STAT_H_
