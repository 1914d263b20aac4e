// A stop request in the middle of a snapshot flush: the snapshot thread
// leaves after the item it is writing, closes its connection and leaves the
// rest queued.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/stop_flag.h"
#include "stat/snapshot_job.h"
#include "stat_fixture.h"

namespace {

class SnapshotStopTest : public StatTest {};

TEST_F(SnapshotStopTest, StopInTheMiddleOfAFlushEndsTheThreadPromptly) {
  MakeRegistry();
  constexpr size_t kItems = 20000;
  for (size_t i = 0; i < kItems; ++i) {
    ProxyEntry item;
    CopyField(item.host, "h" + std::to_string(i) + ".example.com");
    item.nodeId = 1;
    ASSERT_TRUE(shared_->QueueSnapshot(item));
  }
  shared_->domainStatDone.store(1);
  SnapshotJob snapshots(shared_.get());
  std::thread job([&snapshots] { snapshots.Run(); });
  bool flushing = false;
  for (int i = 0; i < 600 && !flushing; ++i) {  // 10 minutes of simulated waiting first
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flushing = Count("domain_stat_temp") >= 30;
  }
  EXPECT_TRUE(flushing);
  auto stopAt = std::chrono::steady_clock::now();
  RaiseStop();
  job.join();
  // The item in hand is at most an update and an insert, each bounded by the
  // connection's 30 s read and write time-outs; the queue check below shows
  // that the thread did not go on with the rest.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(60));
  EXPECT_EQ(snapshots.connection(), nullptr);
  EXPECT_GT(shared_->SnapshotQueueLength(), 0u);
  EXPECT_EQ(static_cast<int64_t>(shared_->SnapshotQueueLength()) + Count("domain_stat_temp"),
            static_cast<int64_t>(kItems));
}

}  // namespace
