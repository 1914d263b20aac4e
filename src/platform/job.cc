#include "platform/job.h"

#include <cstdio>

#include "platform/stop_flag.h"

namespace platform {

namespace {

bool Stopped(const StopTest& stopped) { return stopped ? stopped() : StopRequested(); }

bool ConnectUntilStopped(const JobSpec& spec) {
  while (!Stopped(spec.stopped)) {
    if (spec.connect()) return true;
    if (spec.connectFailureLine != nullptr) printf("%s", spec.connectFailureLine);
    SleepUnlessStopped(spec.clock, kConnectRetryMs, spec.stopped);
  }
  return false;
}

// One cycle with its in-progress marker: the tick it began, made odd so it
// is never 0, which means "no cycle".
void RunMarkedCycle(const JobSpec& spec) {
  if (spec.inProgress != nullptr) {
    spec.inProgress->store(spec.clock->TickCount() | 1, std::memory_order_relaxed);
  }
  spec.cycle();
  if (spec.inProgress != nullptr) spec.inProgress->store(0, std::memory_order_relaxed);
}

void RunCycles(const JobSpec& spec) {
  Clock* const clock = spec.clock;
  bool timed = !spec.runAtOnce;
  uint32_t lastStart = clock->TickCount();
  while (!Stopped(spec.stopped)) {
    const uint32_t now = clock->TickCount();
    if (timed) {
      if (spec.idle) spec.idle(now);
      if (static_cast<uint64_t>(now - lastStart) < spec.periodMs) {
        clock->SleepMs(spec.pollMs);
        continue;
      }
    }
    if (spec.ready && !spec.ready()) {
      clock->SleepMs(spec.pollMs);
      continue;
    }
    RunMarkedCycle(spec);
    timed = true;
    lastStart = now;
    if (spec.finished && spec.finished()) return;
  }
}

}  // namespace

void SleepUnlessStopped(Clock* clock, uint32_t ms, const StopTest& stopped) {
  constexpr uint32_t kSlice = 100;
  while (ms > 0 && !Stopped(stopped)) {
    const uint32_t step = ms < kSlice ? ms : kSlice;
    clock->SleepMs(step);
    ms -= step;
  }
}

void RunJob(const JobSpec& spec) {
  SleepUnlessStopped(spec.clock, spec.startDelayMs, spec.stopped);
  if (!spec.connect || ConnectUntilStopped(spec)) RunCycles(spec);
  if (spec.teardown) spec.teardown();
}

}  // namespace platform
