// The stall watchdog: restarts the service once a day at 06:10 and
// whenever the domain statistics have written no row for more than 25
// minutes while there are nodes and domains to count. Under systemd it ends
// the run with a failure status (the unit's Restart= starts it again);
// elsewhere it launches restart.sh from the program directory. It has no
// thread of its own: the node statistics job calls checkDailyRestart and then
// isNeedRestart at the end of every cycle.
//
// Thread safety: the node statistics thread only (the tick is the job's);
// its reads (store/watchdog_queries.h) run on nodeMysql under nodeMysqlLock.
#ifndef DAVORUV_STAT_WATCHDOG_H_
#define DAVORUV_STAT_WATCHDOG_H_

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

class SharedState;

constexpr int64_t kStallSeconds = 1500;        // a newest row older than this is a stall
constexpr uint32_t kStallWaitMs = 1800000;     // 30 minutes after the reference tick
constexpr uint32_t kDailyGapMs = 3600000;      // one hour between daily launches
constexpr int kDailyHour = 6;
constexpr int kDailyMinute = 10;

// restartTick: the node job's reference tick (0 = not set yet).
void checkDailyRestart(SharedState* shared, uint32_t* restartTick);
// True when it launched the script. nodeCount: the node job's node records.
bool isNeedRestart(SharedState* shared, uint32_t* restartTick, size_t nodeCount);
// Rows of videro_domain into *count (0 without a usable count); a failed
// read is printed and returned.
Status getDomainCount(SharedState* shared, int32_t* count);

#endif  // DAVORUV_STAT_WATCHDOG_H_
