// CondVar over the annotated lock: a wait ends at a signal, or at its
// deadline without one.
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

TEST(CondVarTest, WaitUntilEndsAtTheDeadlineWithoutASignal) {
  platform::Mutex mu;
  platform::CondVar cv;
  platform::MutexLock lock(&mu);
  EXPECT_FALSE(cv.WaitUntil(&mu, Steady::now() - std::chrono::milliseconds(1)));
  // A spurious wake-up returns true before the deadline; the loop must end
  // with false once it has passed.
  const auto deadline = Steady::now() + std::chrono::milliseconds(20);
  while (cv.WaitUntil(&mu, deadline)) {
  }
  EXPECT_GE(Steady::now(), deadline);
}

TEST(CondVarTest, AWaiterSeesWhatTheSignallerSetUnderTheLock) {
  platform::Mutex mu;
  platform::CondVar cv;
  bool ready = false;  // under mu
  std::thread signaller;
  {
    platform::MutexLock lock(&mu);
    // Started under the lock: it can set ready only once the wait has
    // released the lock.
    signaller = std::thread([&] {
      {
        platform::MutexLock inner(&mu);
        ready = true;
      }
      cv.SignalAll();
    });
    // The deadline only bounds a lost signal.
    const auto deadline = Steady::now() + std::chrono::seconds(60);
    bool timedOut = false;
    while (!ready && !timedOut) timedOut = !cv.WaitUntil(&mu, deadline);
    EXPECT_TRUE(ready);
    EXPECT_FALSE(timedOut);
  }
  signaller.join();
}

}  // namespace
