// Small helpers shared by the statistics jobs.
#ifndef DAVORUV_STAT_STAT_UTIL_H_
#define DAVORUV_STAT_STAT_UTIL_H_

#include <cstdint>

#include "platform/clock.h"
#include "platform/stop_flag.h"

constexpr double kPerMebi = 1.0 / 1048576.0;  // 2^-20: bytes to megabytes

// a - b on 64-bit counters as the node's hardware would: wrapping, never
// undefined, whatever values a node sends.
inline int64_t CounterDiff(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// True when at least intervalSeconds have passed from start to now on the
// wrapping millisecond tick; an interval too large for 32 bits never passes.
inline bool IntervalPassed(uint32_t now, uint32_t start, uint32_t intervalSeconds) {
  return static_cast<uint64_t>(now - start) >= static_cast<uint64_t>(intervalSeconds) * 1000;
}

// Sleeps ms in short slices and returns early when a stop is requested, so a
// long retry pause never delays shutdown.
inline void SleepUnlessStopped(platform::Clock* clock, uint32_t ms) {
  constexpr uint32_t kSlice = 100;
  while (ms > 0 && !StopRequested()) {
    uint32_t step = ms < kSlice ? ms : kSlice;
    clock->SleepMs(step);
    ms -= step;
  }
}

#endif  // DAVORUV_STAT_STAT_UTIL_H_
