// The node realtime statistics job (thread RunZelStat): once per interval it
// reloads the nodes, asks every open node for its realtime counters, turns
// the difference to the node's previous reading into bandwidth and traffic
// figures, writes one realtime_list row per node and one realtime_list_all
// row with the system totals, then runs the stall watchdog.
//
// DESIGN: for each node, fetching the answer (FetchRealtime, with one login
// when the session has expired) is kept apart from computing the figures
// (ApplyRealtimeReading, no I/O) and from writing the row, so answers can
// later be fetched concurrently and still be processed in node order.
//
// Thread safety: RunZelStat's thread alone uses nodeMap, nodeSql and
// restartTick; nodeMysql is used under nodeMysqlLock.
// Lifetime: the registry (and its clock) outlives the thread.
#ifndef DAVORUV_STAT_NODE_STAT_H_
#define DAVORUV_STAT_NODE_STAT_H_

#include <cstdint>

#include "store/records.h"

class VidERO;

// Thread entry; prints "RunZelStat return failed.\r\n" when the job is off.
int RunZelStat(VidERO* cdn);

// The job body: false at once when zelStatTimeval is 0, true when stopFlag
// ended it.
bool ZelStatJob(VidERO* cdn);

// One cycle at cycleTime: reload the nodes, ask each open node, write the
// totals row, run the watchdog. False when a stop request cut it short (the
// totals of a partial cycle would be wrong, so neither they nor the
// watchdog run).
bool RunNodeCycle(VidERO* cdn, int64_t cycleTime);

// Asks one node and writes its realtime_list row. True when the node's
// figures count in this cycle's totals.
bool StatZelRealtime(VidERO* cdn, ZelNode* node, int64_t cycleTime);

// What a new reading yields against the stored one.
enum class RealtimeVariant {
  kNone,       // first reading, or no positive interval: no row
  kContinued,  // counters continue: differences over the node's tick count
  kRestarted,  // counters restarted: totals over the seconds since the restart
};

// Computes the figures of fresh against *last (the node's previous reading)
// and, unless kNone is returned for a non-positive interval, stores fresh as
// the new previous reading with the figures. k is the offset factor.
RealtimeVariant ApplyRealtimeReading(const ZelRealtime& fresh, double k, ZelRealtime* last);

#endif  // DAVORUV_STAT_NODE_STAT_H_
