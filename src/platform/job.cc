/*
 * RunJob drives one JobSchedule on the calling thread. It sleeps out the start delay in stop-aware
 * slices, then retries connect every kConnectRetryMs until it succeeds or a stop comes. RunCycles
 * then polls the clock and runs a marked cycle once the period has passed and ready agrees.
 * Teardown runs last. Every wait checks the same stop test: schedule.stopped, or the process stop
 * flag when that is null.
 */
#include "platform/job.h"

#include <cstdio>

#include "platform/stop_flag.h"

namespace platform {

namespace {

bool Stopped(const StopTest& stopped) { return stopped ? stopped() : StopRequested(); }

bool ConnectUntilStopped(const JobSchedule& schedule) {
  while (!Stopped(schedule.stopped)) {
    if (schedule.connect()) return true;
    if (schedule.connectFailureLine != nullptr) printf("%s", schedule.connectFailureLine);
    SleepUnlessStopped(schedule.clock, kConnectRetryMs, schedule.stopped);
  }
  return false;
}

// One cycle with its in-progress marker: the tick it began, made odd so it
// is never 0, which means "no cycle".
void RunMarkedCycle(const JobSchedule& schedule) {
  if (schedule.inProgress != nullptr) {
    schedule.inProgress->store(schedule.clock->TickCount() | 1, std::memory_order_relaxed);
  }
  schedule.cycle();
  if (schedule.inProgress != nullptr) schedule.inProgress->store(0, std::memory_order_relaxed);
}

void RunCycles(const JobSchedule& schedule) {
  Clock* const clock = schedule.clock;
  bool timed = !schedule.runAtOnce;
  uint32_t lastStart = clock->TickCount();
  while (!Stopped(schedule.stopped)) {
    const uint32_t now = clock->TickCount();
    if (timed) {
      if (schedule.idle) schedule.idle(now);
      // The unsigned difference survives the tick's wrap: lastStart 0xFFFFFF00 and now 0x100 give
      // 0x200, which is 512 ms.
      if (static_cast<uint64_t>(now - lastStart) < schedule.periodMs) {
        clock->SleepMs(schedule.pollMs);
        continue;
      }
    }
    if (schedule.ready && !schedule.ready()) {
      clock->SleepMs(schedule.pollMs);
      continue;
    }
    RunMarkedCycle(schedule);
    timed = true;
    // The period counts from the tick read at the top of this pass, before idle ran; passes that
    // ready refused leave it unchanged.
    lastStart = now;
    if (schedule.finished && schedule.finished()) return;
  }
}

}  // namespace

void SleepUnlessStopped(Clock* clock, uint32_t ms, const StopTest& stopped) {
  constexpr uint32_t kSlice = 100;
  while (ms > 0 && !Stopped(stopped)) {
    // For example, 250 ms sleeps 100, 100, then 50.
    const uint32_t step = ms < kSlice ? ms : kSlice;
    clock->SleepMs(step);
    ms -= step;
  }
}

void RunJob(const JobSchedule& schedule) {
  SleepUnlessStopped(schedule.clock, schedule.startDelayMs, schedule.stopped);
  if (!schedule.connect || ConnectUntilStopped(schedule)) RunCycles(schedule);
  if (schedule.teardown) schedule.teardown();
}

}  // namespace platform
