// Clock: every time source of the service in one small interface, so that job
// loops (minute intervals, 10-minute flushes, 25-minute stalls, 06:10 daily)
// run on simulated time in tests.
//
// Thread safety: SystemClock and SimulatedClock may be used from any thread.
// Lifetime: a clock handed to a job, the log or the crontab must outlive them.
#ifndef DAVORUV_PLATFORM_CLOCK_H_
#define DAVORUV_PLATFORM_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <ctime>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds on a 32-bit counter that wraps; compare two readings only
  // through their unsigned difference.
  virtual uint32_t TickCount() = 0;
  // Wall clock, seconds since 1970.
  virtual int64_t Now() = 0;
  virtual void SleepMs(uint32_t ms) = 0;

  // Local broken-down time of Now(); false when the conversion fails.
  bool LocalNow(struct tm* out);
};

// The machine's clocks.
Clock* SystemClock();

// Time that moves only when told to, or when a thread sleeps on it: each
// SleepMs advances the clock by the requested span and then yields for a
// scaled-down real time (realMicrosPerSecond of real time per simulated
// second), so that a job waiting for a 60 s interval spins through it in a
// few milliseconds while other threads still get to run.
class SimulatedClock : public Clock {
 public:
  SimulatedClock(int64_t wallSeconds, uint32_t startTick,
                 uint32_t realMicrosPerSecond = 1000);

  uint32_t TickCount() override;
  int64_t Now() override;
  void SleepMs(uint32_t ms) override;

  void AdvanceMs(uint64_t ms);

 private:
  const int64_t startWallMs_;
  const uint32_t startTick_;
  const uint32_t realMicrosPerSecond_;
  std::atomic<uint64_t> elapsedMs_{0};
};

}  // namespace platform

#endif  // DAVORUV_PLATFORM_CLOCK_H_
