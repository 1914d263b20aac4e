/*
 * Supplies the machine clock as one shared instance, and a simulated clock whose time is a fixed
 * start plus an atomic count of elapsed milliseconds that AdvanceMs and SleepMs move on.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace platform {

bool Clock::LocalNow(struct tm* out) {
  time_t t = static_cast<time_t>(Now());
  return localtime_r(&t, out) != nullptr;
}

namespace {

class RealClock : public Clock {
 public:
  uint32_t TickCount() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // Keeps the low 32 bits of the steady millisecond count, so the tick wraps about every 49.7
    // days.
    return static_cast<uint32_t>(ms);
  }
  int64_t Now() override { return static_cast<int64_t>(time(nullptr)); }
  void SleepMs(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

Clock* SystemClock() {
  static RealClock clock;
  return &clock;
}

SimulatedClock::SimulatedClock(int64_t wallSeconds, uint32_t startTick,
                               uint32_t realMicrosPerSecond)
    : startWallMs_(wallSeconds * 1000),
      startTick_(startTick),
      realMicrosPerSecond_(realMicrosPerSecond) {}

uint32_t SimulatedClock::TickCount() {
  return startTick_ + static_cast<uint32_t>(elapsedMs_.load());
}

int64_t SimulatedClock::Now() {
  return (startWallMs_ + static_cast<int64_t>(elapsedMs_.load())) / 1000;
}

void SimulatedClock::SleepMs(uint32_t ms) {
  AdvanceMs(ms);
  // Scales simulated time to real time: 60000 ms at the default 1000 µs per second sleeps 60000
  // µs; a result of 0 still sleeps 1 µs so the thread yields.
  uint64_t realMicros = static_cast<uint64_t>(ms) * realMicrosPerSecond_ / 1000;
  std::this_thread::sleep_for(
      std::chrono::microseconds(realMicros > 0 ? realMicros : 1));
}

void SimulatedClock::AdvanceMs(uint64_t ms) { elapsedMs_.fetch_add(ms); }

}  // namespace platform
