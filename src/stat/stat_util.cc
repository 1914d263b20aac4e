/*
 * Retries a connection every five seconds until it succeeds or a stop is requested, and runs a
 * cycle once per period, polling in between; the period counts from the start of the last
 * successful cycle.
 */
#include "stat/stat_util.h"

#include <cstdio>

namespace {

constexpr uint32_t kConnectRetryMs = 5000;

}  // namespace

bool ConnectUntilStopped(platform::Clock* clock, const std::function<bool()>& connect,
                         const char* failureLine) {
  while (!StopRequested()) {
    if (connect()) return true;
    if (failureLine != nullptr) printf("%s", failureLine);
    SleepUnlessStopped(clock, kConnectRetryMs);
  }
  return false;
}

void RunPeriodically(platform::Clock* clock, const Periodic& period,
                     const std::function<void(uint32_t now)>& idle,
                     const std::function<bool()>& cycle) {
  bool timed = !period.runAtOnce;
  uint32_t lastStart = clock->TickCount();
  while (!StopRequested()) {
    const uint32_t now = clock->TickCount();
    if (timed) {
      if (idle) idle(now);
      // The unsigned tick difference wraps, so elapsed time stays right when the tick counter
      // overflows.
      if (static_cast<uint64_t>(now - lastStart) < period.periodMs) {
        clock->SleepMs(period.pollMs);
        continue;
      }
    }
    // A failed cycle leaves timed and lastStart unchanged, so it is retried after pollMs rather
    // than a full period.
    if (!cycle()) {
      clock->SleepMs(period.pollMs);
      continue;
    }
    timed = true;
    lastStart = now;
  }
}
