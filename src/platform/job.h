// RunJob: the one timing skeleton of every job that repeats: the statistics
// jobs, the database lock job and each crontab unit. It waits out a start
// delay, connects until that succeeds, then runs the cycle once a period has
// passed since the last cycle began, until a stop is requested or the job
// says it is finished. Times are readings of the clock's wrapping 32-bit
// tick, compared only through their unsigned difference, so the tick's wrap
// does no harm.
//
// Thread safety: RunJob runs on the job's own thread and calls every hook of
// the schedule there. The in-progress marker is the one item other threads read
// (an atomic).
// Lifetime: the clock, the marker and whatever the hooks use must outlive
// RunJob.
#ifndef DAVORUV_PLATFORM_JOB_H_
#define DAVORUV_PLATFORM_JOB_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace platform {

// Whether the job is to end; null stands for the process's stop request
// (StopRequested).
using StopTest = std::function<bool()>;

// Sleeps ms in short slices and returns early once stopped holds, so a long
// pause never delays shutdown.
void SleepUnlessStopped(Clock* clock, uint32_t ms, const StopTest& stopped = nullptr);

struct JobSchedule {
  Clock* clock = nullptr;

  // Waited out before anything else; a stop ends the wait.
  uint32_t startDelayMs = 0;

  // Called until it returns true, kConnectRetryMs apart, printing
  // connectFailureLine (when not null) after each failure. A stop before it
  // succeeded ends the job without a cycle. Null: nothing to connect.
  std::function<bool()> connect;
  const char* connectFailureLine = nullptr;

  // From the start of one cycle to the start of the next. A period of 2^32
  // ms or more cannot be told apart on the tick: it never passes, and only
  // a first cycle run at once ever runs.
  uint64_t periodMs = 0;
  // The first cycle comes at once, else one period after the connection.
  bool runAtOnce = false;
  // The pause between two looks while a cycle is not due.
  uint32_t pollMs = 200;

  // Runs every pass while waiting (the first pass too when not runAtOnce,
  // otherwise from the first cycle on) and right before each cycle, with
  // the pass's tick. Null: nothing.
  std::function<void(uint32_t now)> idle;
  // Asked once the period has passed: false refuses the cycle for now (a
  // standby, a job waiting for another, a crontab unit outside its minute).
  // A refused cycle does not restart the period and is asked again pollMs
  // later. Null: always ready.
  std::function<bool()> ready;
  // One cycle. The next pass follows at once.
  std::function<void()> cycle;
  // Holds the tick the running cycle began (never 0) while it runs, and 0
  // otherwise, for a watchdog on another thread. Null: not marked.
  std::atomic<uint32_t>* inProgress = nullptr;
  // Asked after each cycle: true ends the job. Null: only a stop ends it.
  std::function<bool()> finished;
  // Runs last, however the job ended. Null: nothing.
  std::function<void()> teardown;

  // Null: the process's stop request.
  StopTest stopped;
};

constexpr uint32_t kConnectRetryMs = 5000;

void RunJob(const JobSchedule& schedule);

}  // namespace platform

#endif  // DAVORUV_PLATFORM_JOB_H_
