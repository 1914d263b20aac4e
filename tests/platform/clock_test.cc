/*
 * Checks that SimulatedClock's 32-bit tick wraps while unsigned differences stay right, and that
 * sleeping moves the tick and the wall time together.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(SimulatedClockTest, TickWrapsAndDifferencesStayRight) {
  // Starts 0x100 below the wrap, so advancing 0x200 ends the tick at 0x100.
  platform::SimulatedClock clock(1'700'000'000, 0xFFFFFF00u);
  uint32_t before = clock.TickCount();
  clock.AdvanceMs(0x200);
  uint32_t after = clock.TickCount();
  EXPECT_LT(after, before);               // the counter wrapped
  EXPECT_EQ(after - before, 0x200u);      // the unsigned difference did not
}

TEST(SimulatedClockTest, SleepMovesTickAndWallTogether) {
  platform::SimulatedClock clock(1'700'000'000, 5);
  clock.SleepMs(60'000);
  clock.SleepMs(500);
  EXPECT_EQ(clock.TickCount(), 5u + 60'500u);
  // 60500 ms moves the whole-second wall time by 60; the half second does not show.
  EXPECT_EQ(clock.Now(), 1'700'000'060);
}

}  // namespace
