// Small helpers shared by the statistics jobs.
#ifndef DAVORUV_STAT_STAT_UTIL_H_
#define DAVORUV_STAT_STAT_UTIL_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/clock.h"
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

// The skeleton every job runs on.

// Calls connect until it succeeds (true) or a stop is requested (false),
// sleeping 5 s between attempts and printing failureLine (when not null)
// after each failed one.
bool ConnectUntilStopped(platform::Clock* clock, const std::function<bool()>& connect,
                         const char* failureLine);

// Runs cycle every periodMs, measured from the start of one cycle to the
// start of the next, until a stop is requested; a period too long for the
// 32-bit tick never passes. The first cycle runs at once when runAtOnce,
// else one period after the call. After the first cycle (or from the start,
// when not runAtOnce) idle(now) runs every pollMs and right before each
// cycle. A cycle that returns false did not run: the period does not
// restart and the next try comes pollMs later.
struct Periodic {
  uint64_t periodMs;
  bool runAtOnce;
  uint32_t pollMs;
};
void RunPeriodically(platform::Clock* clock, const Periodic& period,
                     const std::function<void(uint32_t now)>& idle,
                     const std::function<bool()>& cycle);

// Marks a job's cycle as in progress (the tick it began, never 0) for the
// life of the object.
class CycleInProgress {
 public:
  CycleInProgress(std::atomic<uint32_t>* since, platform::Clock* clock) : since_(since) {
    since_->store(clock->TickCount() | 1, std::memory_order_relaxed);
  }
  ~CycleInProgress() { since_->store(0, std::memory_order_relaxed); }
  CycleInProgress(const CycleInProgress&) = delete;
  CycleInProgress& operator=(const CycleInProgress&) = delete;

 private:
  std::atomic<uint32_t>* const since_;
};

#endif  // DAVORUV_STAT_STAT_UTIL_H_
