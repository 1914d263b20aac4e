// The job skeleton on a clock that moves only when the job sleeps, with a
// stop that comes at a set time on that clock: every case runs in a moment
// and sees exactly when each connection attempt and each cycle began.
#include "platform/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Time moves by exactly what the job sleeps; one thread only.
class StepClock : public platform::Clock {
 public:
  explicit StepClock(uint32_t startTick) : startTick_(startTick) {}
  uint32_t TickCount() override { return startTick_ + static_cast<uint32_t>(elapsedMs_); }
  int64_t Now() override { return 1'700'000'000 + static_cast<int64_t>(elapsedMs_ / 1000); }
  void SleepMs(uint32_t ms) override { elapsedMs_ += ms; }
  uint64_t elapsedMs() const { return elapsedMs_; }

 private:
  const uint32_t startTick_;
  uint64_t elapsedMs_ = 0;
};

constexpr uint64_t k2To32 = uint64_t{1} << 32;
constexpr uint64_t kNever = UINT64_MAX;

struct Case {
  const char* name;
  uint32_t startTick;
  uint32_t startDelayMs;
  int connectFailures;  // failed attempts before one succeeds; -1: no connect step
  uint64_t periodMs;
  bool runAtOnce;
  uint32_t pollMs;
  uint64_t refuseFromMs;   // cycles are refused from this time on
  uint64_t refuseUntilMs;  // to this time
  int finishAfter;       // cycles after which the job says it is finished; 0: never
  uint64_t stopAtMs;     // a stop is requested from this time on
  std::vector<uint64_t> connects;  // when each connection attempt came
  std::vector<uint64_t> cycles;    // when each cycle began
  uint64_t endsByMs;               // the job returned by this time
};

TEST(JobTest, RunsEachCycleWhenItsTimeHasCome) {
  const Case cases[] = {
      {"start delay, then the first cycle at once and every period", 7, 10'000, 0, 60'000, true,
       200, 0, 0, 0, 135'000, {10'000}, {10'000, 70'000, 130'000}, 135'200},
      {"first cycle one period after the start", 7, 0, -1, 600'000, false, 100, 0, 0, 0,
       1'300'000, {}, {600'000, 1'200'000}, 1'300'100},
      {"refused connection retried every 5 s, cycles timed from the connection", 7, 0, 2,
       60'000, true, 200, 0, 0, 0, 100'000, {0, 5'000, 10'000}, {10'000, 70'000}, 100'200},
      {"refused cycle asked again a poll later; the period runs from the cycle that ran", 7, 0,
       -1, 60'000, true, 200, 1, 60'500, 0, 125'000, {}, {0, 60'600, 120'600}, 125'200},
      {"refused first cycle", 7, 0, -1, 60'000, true, 200, 0, 900, 0, 65'000, {},
       {1'000, 61'000}, 65'200},
      {"the tick wraps between two cycles", 0xFFFFFFFFu - 30'000, 0, -1, 60'000, true, 200, 0,
       0, 0, 150'000, {}, {0, 60'000, 120'000}, 150'200},
      {"a period of 2^32 - 1 ms passes", 5, 0, -1, k2To32 - 1, true, 0xFFFFFFFFu, 0, 0, 0,
       3 * (k2To32 - 1) - 1, {}, {0, k2To32 - 1, 2 * (k2To32 - 1)}, 3 * (k2To32 - 1)},
      {"a period of 2^32 ms never passes", 5, 0, -1, k2To32, true, 1u << 30, 0, 0, 0,
       k2To32 * 4, {}, {0}, k2To32 * 4},
      {"finished after its third cycle: ends without a stop", 7, 0, -1, 1'000, true, 200, 0, 0,
       3, kNever, {}, {0, 1'000, 2'000}, 2'000},
      {"stop during the start delay: no connection, no cycle", 7, 10'000, 0, 60'000, true, 200,
       0, 0, 0, 3'000, {}, {}, 3'000},
      {"stop while connecting", 7, 0, 1'000, 60'000, true, 200, 0, 0, 0, 7'000, {0, 5'000}, {},
       7'000},
      {"stop during the wait for the next cycle", 7, 0, -1, 600'000, true, 200, 0, 0, 0, 1'000,
       {}, {0}, 1'000},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepClock clock(c.startTick);
    std::atomic<uint32_t> marker{0};
    std::vector<uint64_t> connects;
    std::vector<uint64_t> cycles;
    int teardowns = 0;

    platform::JobSchedule schedule;
    schedule.clock = &clock;
    schedule.startDelayMs = c.startDelayMs;
    if (c.connectFailures >= 0) {
      schedule.connect = [&] {
        connects.push_back(clock.elapsedMs());
        return static_cast<int>(connects.size()) > c.connectFailures;
      };
    }
    schedule.periodMs = c.periodMs;
    schedule.runAtOnce = c.runAtOnce;
    schedule.pollMs = c.pollMs;
    schedule.ready = [&] {
      return clock.elapsedMs() < c.refuseFromMs || clock.elapsedMs() >= c.refuseUntilMs;
    };
    schedule.cycle = [&] {
      cycles.push_back(clock.elapsedMs());
      EXPECT_EQ(marker.load(), clock.TickCount() | 1) << "cycle " << cycles.size();
    };
    schedule.inProgress = &marker;
    schedule.finished = [&] {
      return c.finishAfter > 0 && static_cast<int>(cycles.size()) >= c.finishAfter;
    };
    schedule.teardown = [&] { ++teardowns; };
    schedule.stopped = [&] { return clock.elapsedMs() >= c.stopAtMs; };

    platform::RunJob(schedule);

    EXPECT_EQ(connects, c.connects);
    EXPECT_EQ(cycles, c.cycles);
    EXPECT_LE(clock.elapsedMs(), c.endsByMs);
    EXPECT_EQ(marker.load(), 0u);
    EXPECT_EQ(teardowns, 1);
  }
}

// While waiting, the idle hook sees every pass with its tick (here across
// the tick's wrap); with a first cycle at once it starts after that cycle.
TEST(JobTest, IdleRunsOnEveryPassWhileWaiting) {
  const struct {
    bool runAtOnce;
    std::vector<std::string> events;
  } cases[] = {
      {true, {"cycle 0", "idle 0", "idle 200", "idle 400", "idle 600", "cycle 600", "idle 600"}},
      {false, {"idle 0", "idle 200", "idle 400", "idle 600", "cycle 600", "idle 600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runAtOnce ? "at once" : "after a period");
    constexpr uint32_t kStart = 0xFFFFFF00u;
    StepClock clock(kStart);
    std::vector<std::string> events;
    platform::JobSchedule schedule;
    schedule.clock = &clock;
    schedule.periodMs = 500;
    schedule.runAtOnce = c.runAtOnce;
    schedule.pollMs = 200;
    schedule.idle = [&](uint32_t now) {
      EXPECT_EQ(now, clock.TickCount());
      events.push_back("idle " + std::to_string(now - kStart));
    };
    schedule.cycle = [&] { events.push_back("cycle " + std::to_string(clock.TickCount() - kStart)); };
    schedule.stopped = [&] { return clock.elapsedMs() >= 700; };
    platform::RunJob(schedule);
    EXPECT_EQ(events, c.events);
  }
}

// The pause of a long wait ends at a stop within one slice.
TEST(JobTest, SleepUnlessStoppedEndsEarlyOnAStop) {
  const struct {
    uint32_t ms;
    uint64_t stopAtMs;
    uint64_t slept;
  } cases[] = {{250, kNever, 250}, {10'000, 1'050, 1'100}, {10'000, 0, 0}, {0, kNever, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    StepClock clock(0);
    platform::SleepUnlessStopped(&clock, c.ms, [&] { return clock.elapsedMs() >= c.stopAtMs; });
    EXPECT_EQ(clock.elapsedMs(), c.slept);
  }
}

}  // namespace
