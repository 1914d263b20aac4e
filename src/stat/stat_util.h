// Small helpers shared by the statistics jobs.
#ifndef DAVORUV_STAT_STAT_UTIL_H_
#define DAVORUV_STAT_STAT_UTIL_H_

#include <cstdint>

#include "platform/stop_flag.h"

constexpr double kPerMebi = 1.0 / 1048576.0;  // 2^-20: bytes to megabytes
constexpr double kPerKibi = 1.0 / 1024.0;     // 2^-10: kilobytes to megabytes

// a - b on 64-bit counters as the node's hardware would: wrapping, never
// undefined, whatever values a node sends.
inline int64_t CounterDiff(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// True when a cycle should leave its rows unwritten: a stop is requested
// and a statement of the cycle has already failed. With a database in
// trouble every further statement may wait its time-out, so a stop must not
// wait for all of them; with a working one the rows are completed, so a
// stop loses no figures.
inline bool StopAfterFailedRows(int failedRows) { return failedRows > 0 && StopRequested(); }

#endif  // DAVORUV_STAT_STAT_UTIL_H_
