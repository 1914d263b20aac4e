#include "stat/merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "store/registry.h"

namespace {

constexpr double kMebi = 1048576.0;

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    nodeA_.id = 1;
    nodeA_.groupId = 7;
    nodeB_.id = 2;
    nodeB_.groupId = 7;
    other_.id = 3;
    other_.groupId = 8;
    AddDomain("cdn.example.com", 7, 2.0f, 1.0f);
  }

  ZelDomain* AddDomain(const char* host, int32_t group, float offset, float upoffset) {
    auto d = std::make_unique<ZelDomain>();
    d->hostname = host;
    d->groupId = group;
    d->offset = offset;
    d->upoffset = upoffset;
    d->stale = 0;
    ZelDomain* raw = d.get();
    cdn_.domainMap[MakeDomainKey(host, group)] = std::move(d);
    return raw;
  }

  static DomainRealtime Entry(const char* host, const char* start, const char* end, int64_t tick,
                              int64_t down, int64_t up, int64_t requests, int32_t ips) {
    DomainRealtime e;
    CopyField(e.host, host);
    CopyField(e.startTime, start);
    CopyField(e.endTime, end);
    e.currentTickCount = tick;
    e.downloadCount = down;
    e.uploadCount = up;
    e.requestCount = requests;
    e.ipCount = ips;
    return e;
  }

  ZelDomain& Domain() { return *cdn_.domainMap.begin()->second; }

  VidERO cdn_{"/nonexistent/davoruv.ini"};
  ZelNode nodeA_, nodeB_, other_;
};

constexpr char kStart[] = "2026-12-01 00:00:00";

TEST_F(MergeTest, FirstEntryIsStoredAndCountsNothing) {
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "2026-12-01 01:00:00", 1000, 500, 50, 5, 3), &cdn_);
  DomainRealtime* stored = nodeA_.FindDomainRealtime("cdn.example.com");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->nodeId, 1);
  EXPECT_EQ(stored->groupId, 7);
  EXPECT_EQ(stored->downloadCount, 500);
  EXPECT_EQ(Domain().downIncrease, 0.0);
  EXPECT_TRUE(cdn_.snapshotQueue.empty());
}

TEST_F(MergeTest, ContinuedCountersGiveScaledFiguresAndASnapshot) {
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 10'000, 1'000'000, 2'000, 10, 5), &cdn_);
  // 2 s later: 4 MiB more down, 1 MiB up, 30 requests, 2 addresses fewer.
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 12'000, 1'000'000 + 4 * 1048576,
                                 2'000 + 1048576, 40, 3), &cdn_);
  // down: 4 MiB / 2000 ms * 1000 * 8 / 2^20 = 16 Mbit/s, times offset 2.
  EXPECT_DOUBLE_EQ(Domain().bandwidthDown, 32.0);
  EXPECT_DOUBLE_EQ(Domain().bandwidthUp, 4.0);
  EXPECT_DOUBLE_EQ(Domain().downIncrease, 8 * kMebi);
  EXPECT_DOUBLE_EQ(Domain().upIncrease, kMebi);
  EXPECT_EQ(Domain().requestCountIncrease, 30);
  EXPECT_EQ(Domain().ipCountIncrease, -2);
  ASSERT_EQ(cdn_.snapshotQueue.size(), 1u);
  const DomainRealtime& snap = *cdn_.snapshotQueue.front();
  EXPECT_EQ(snap.nodeId, 1);
  EXPECT_EQ(snap.downloadCount, 1'000'000 + 4 * 1048576);
  EXPECT_DOUBLE_EQ(snap.bandwidthDown, 32.0);
}

TEST_F(MergeTest, TickThatDoesNotAdvanceChangesNothing) {
  for (int64_t tick : {5000, 5000, 4000}) {
    MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", tick, tick * 100, 0, 0, 0), &cdn_);
  }
  EXPECT_EQ(nodeA_.FindDomainRealtime("cdn.example.com")->currentTickCount, 5000);
  EXPECT_EQ(Domain().downIncrease, 0.0);
  EXPECT_TRUE(cdn_.snapshotQueue.empty());
}

TEST_F(MergeTest, RestartedCountersCountOnlyWithinSixHundredSeconds) {
  // 300 MiB over the seconds since 00:00:00, times the domain's offset 2:
  // 300 * 8 / 300 * 2 = 16 and 300 * 8 / 599 * 2 = 4800 / 599 Mbit/s.
  struct Case {
    const char* end;  // the new counting period began at 00:00:00
    bool counted;
    double bandwidthDown;
  } cases[] = {
      {"2026-12-01 00:05:00", true, 16.0},                // 300 s: whole count over 300 s
      {"2026-12-01 00:09:59", true, 8.013355592654424},   // 599 s
      {"2026-12-01 00:10:00", false, 0},  // 600 s: only replaces the stored entry
      {"2026-12-01 00:00:00", false, 0},  // 0 s: nothing at all
  };
  for (const Case& c : cases) {
    ZelNode node;
    node.id = 9;
    node.groupId = 7;
    Domain().ClearStat();
    cdn_.snapshotQueue.clear();
    MergeProxyEntry(&node, Entry("cdn.example.com", "2026-11-30 00:00:00", "x", 1, 1, 1, 1, 1), &cdn_);
    MergeProxyEntry(&node, Entry("cdn.example.com", "2026-12-01 00:00:00", c.end, 2, 300 * 1048576,
                                 0, 7, 4), &cdn_);
    const DomainRealtime* stored = node.FindDomainRealtime("cdn.example.com");
    if (c.counted) {
      EXPECT_DOUBLE_EQ(Domain().bandwidthDown, c.bandwidthDown) << c.end;
      EXPECT_DOUBLE_EQ(Domain().downIncrease, 600 * kMebi) << c.end;
      EXPECT_EQ(Domain().requestCountIncrease, 7) << c.end;
      EXPECT_EQ(Domain().ipCountIncrease, 4) << c.end;
      EXPECT_EQ(cdn_.snapshotQueue.size(), 1u) << c.end;
    } else {
      EXPECT_EQ(Domain().downIncrease, 0.0) << c.end;
      EXPECT_TRUE(cdn_.snapshotQueue.empty()) << c.end;
    }
    // 600 s or more replaces the stored entry; 0 s keeps the old one.
    bool replaced = strcmp(c.end, "2026-12-01 00:00:00") != 0;
    EXPECT_STREQ(stored->startTime, replaced ? "2026-12-01 00:00:00" : "2026-11-30 00:00:00")
        << c.end;
  }
}

TEST_F(MergeTest, NodesOfTheDomainsGroupAddUpOthersReachAnotherKey) {
  for (ZelNode* node : {&nodeA_, &nodeB_, &other_}) {
    MergeProxyEntry(node, Entry("cdn.example.com", kStart, "x", 1000, 0, 0, 0, 0), &cdn_);
    MergeProxyEntry(node, Entry("cdn.example.com", kStart, "x", 2000, 1048576, 0, 1, 0), &cdn_);
  }
  // Nodes 1 and 2 are in group 7: 1 MiB each, times offset 2.
  EXPECT_DOUBLE_EQ(Domain().downIncrease, 4 * kMebi);
  EXPECT_EQ(Domain().requestCountIncrease, 2);
  // Node 3's entry has no domain but is still snapshotted.
  EXPECT_EQ(cdn_.snapshotQueue.size(), 3u);
  EXPECT_DOUBLE_EQ(cdn_.snapshotQueue.back()->downIncrease, kMebi);  // factor 1 without a domain
}

TEST_F(MergeTest, FullSnapshotQueueDropsButSumsStillCount) {
  for (size_t i = 0; i < VidERO::kSnapshotQueueLimit; ++i) {
    ASSERT_TRUE(cdn_.QueueSnapshot(std::make_unique<DomainRealtime>()));
  }
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 1000, 0, 0, 0, 0), &cdn_);
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 2000, 1048576, 0, 0, 0), &cdn_);
  EXPECT_EQ(cdn_.snapshotQueue.size(), VidERO::kSnapshotQueueLimit);
  EXPECT_DOUBLE_EQ(Domain().downIncrease, 2 * kMebi);
  cdn_.TakeSnapshot();
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 3000, 2 * 1048576, 0, 0, 0), &cdn_);
  EXPECT_EQ(cdn_.snapshotQueue.size(), VidERO::kSnapshotQueueLimit);
  EXPECT_EQ(cdn_.snapshotQueue.back()->currentTickCount, 3000);
}

TEST_F(MergeTest, HostileCountersDoNotOverflow) {
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 1, INT64_MIN, INT64_MAX, INT64_MIN, INT32_MIN), &cdn_);
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 2, INT64_MAX, INT64_MIN, INT64_MAX, INT32_MAX), &cdn_);
  // Wrapping differences, never undefined behaviour (UBSan would stop here).
  EXPECT_EQ(Domain().requestCountIncrease, -1);
  EXPECT_EQ(Domain().ipCountIncrease, -1);
}

}  // namespace
