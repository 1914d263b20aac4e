#include "stat/merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "config/config.h"
#include "log/logger.h"
#include "stat/cycle_report.h"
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

  DomainRecord* AddDomain(const char* host, int32_t group, float offset, float upoffset) {
    auto d = std::make_unique<DomainRecord>();
    d->hostname = host;
    d->groupId = group;
    d->offset = offset;
    d->upoffset = upoffset;
    d->stale = 0;
    DomainRecord* raw = d.get();
    domains_[MakeDomainKey(host, group)] = std::move(d);
    return raw;
  }

  static ProxyEntry Entry(const char* host, const char* start, const char* end, int64_t tick,
                              int64_t down, int64_t up, int64_t requests, int32_t ips) {
    ProxyEntry e;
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

  DomainRecord& Domain() { return *domains_.begin()->second; }

  // Merges one entry as a cycle does with a node's list of one entry: the
  // share reaches the domain at once.
  void Merge(NodeRecord* node, const ProxyEntry& entry) {
    NodeShares shares;
    MergeProxyEntry(node, entry, MergeContext{&domains_, shared_.get(), 1}, &shares);
    shares.AddToDomains();
  }

  // Takes every queued snapshot, oldest first.
  std::vector<SnapshotRow> Queued() {
    std::vector<SnapshotRow> items;
    while (std::optional<SnapshotRow> item = shared_->TakeSnapshot()) items.push_back(*item);
    return items;
  }

  // A registry of settings (the default ones unless a test asks for others).
  void UseSettings(const Settings& settings) { shared_ = std::make_unique<SharedState>(settings); }

  std::unique_ptr<SharedState> shared_ = std::make_unique<SharedState>(Settings());
  DomainMap domains_;
  NodeRecord nodeA_, nodeB_, other_;
};

constexpr char kStart[] = "2026-12-01 00:00:00";

TEST_F(MergeTest, FirstEntryIsStoredAndCountsNothing) {
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "2026-12-01 01:00:00", 1000, 500, 50, 5, 3));
  const StoredProxyEntry* stored = nodeA_.FindDomainRealtime("cdn.example.com");
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->startTime, kStart);
  EXPECT_EQ(stored->currentTickCount, 1000);
  EXPECT_EQ(stored->downloadCount, 500);
  EXPECT_EQ(Domain().downIncrease, 0.0);
  EXPECT_EQ(shared_->SnapshotQueueLength(), 0u);
}

TEST_F(MergeTest, ContinuedCountersGiveScaledFiguresAndASnapshot) {
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 10'000, 1'000'000, 2'000, 10, 5));
  // 2 s later: 4 MiB more down, 1 MiB up, 30 requests, 2 addresses fewer.
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 12'000, 1'000'000 + 4 * 1048576,
                                 2'000 + 1048576, 40, 3));
  // down: 4 MiB / 2000 ms * 1000 * 8 / 2^20 = 16 Mbit/s, times offset 2.
  EXPECT_DOUBLE_EQ(Domain().bandwidthDown, 32.0);
  EXPECT_DOUBLE_EQ(Domain().bandwidthUp, 4.0);
  EXPECT_DOUBLE_EQ(Domain().downIncrease, 8 * kMebi);
  EXPECT_DOUBLE_EQ(Domain().upIncrease, kMebi);
  EXPECT_EQ(Domain().requestCountIncrease, 30);
  EXPECT_EQ(Domain().ipCountIncrease, -2);
  std::vector<SnapshotRow> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  const SnapshotRow& snap = queued.front();
  EXPECT_EQ(snap.nodeId, 1);
  EXPECT_EQ(snap.groupId, 7);
  EXPECT_EQ(snap.downloadCount, 1'000'000 + 4 * 1048576);
  EXPECT_DOUBLE_EQ(snap.bandwidthDown, 32.0);
}

TEST_F(MergeTest, TickThatDoesNotAdvanceChangesNothing) {
  for (int64_t tick : {5000, 5000}) {
    Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", tick, tick * 100 + 1, 0, 0, 0));
  }
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 5000, 900, 0, 0, 0));
  EXPECT_EQ(nodeA_.FindDomainRealtime("cdn.example.com")->currentTickCount, 5000);
  EXPECT_EQ(nodeA_.FindDomainRealtime("cdn.example.com")->downloadCount, 500001);
  EXPECT_EQ(Domain().downIncrease, 0.0);
  EXPECT_EQ(shared_->SnapshotQueueLength(), 0u);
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
    NodeRecord node;
    node.id = 9;
    node.groupId = 7;
    Domain().ClearStat();
    Queued();
    Merge(&node, Entry("cdn.example.com", "2026-11-30 00:00:00", "x", 1, 1, 1, 1, 1));
    Merge(&node, Entry("cdn.example.com", "2026-12-01 00:00:00", c.end, 2, 300 * 1048576,
                                 0, 7, 4));
    const StoredProxyEntry* stored = node.FindDomainRealtime("cdn.example.com");
    if (c.counted) {
      EXPECT_DOUBLE_EQ(Domain().bandwidthDown, c.bandwidthDown) << c.end;
      EXPECT_DOUBLE_EQ(Domain().downIncrease, 600 * kMebi) << c.end;
      EXPECT_EQ(Domain().requestCountIncrease, 7) << c.end;
      EXPECT_EQ(Domain().ipCountIncrease, 4) << c.end;
      EXPECT_EQ(shared_->SnapshotQueueLength(), 1u) << c.end;
    } else {
      EXPECT_EQ(Domain().downIncrease, 0.0) << c.end;
      EXPECT_EQ(shared_->SnapshotQueueLength(), 0u) << c.end;
    }
    // 600 s or more replaces the stored entry; 0 s keeps the old one.
    bool replaced = strcmp(c.end, "2026-12-01 00:00:00") != 0;
    EXPECT_STREQ(stored->startTime, replaced ? "2026-12-01 00:00:00" : "2026-11-30 00:00:00")
        << c.end;
  }
}

TEST_F(MergeTest, NodesOfTheDomainsGroupAddUpOthersReachAnotherKey) {
  for (NodeRecord* node : {&nodeA_, &nodeB_, &other_}) {
    Merge(node, Entry("cdn.example.com", kStart, "x", 1000, 0, 0, 0, 0));
    Merge(node, Entry("cdn.example.com", kStart, "x", 2000, 1048576, 0, 1, 0));
  }
  // Nodes 1 and 2 are in group 7: 1 MiB each, times offset 2.
  EXPECT_DOUBLE_EQ(Domain().downIncrease, 4 * kMebi);
  EXPECT_EQ(Domain().requestCountIncrease, 2);
  // Node 3's entry has no domain but is still snapshotted.
  std::vector<SnapshotRow> queued = Queued();
  ASSERT_EQ(queued.size(), 3u);
  // 1 MiB in 1000 ms: 8 Mbit/s, factor 1 without a domain.
  EXPECT_DOUBLE_EQ(queued.back().bandwidthDown, 8.0);
}

TEST_F(MergeTest, FullSnapshotQueueDropsButSumsStillCount) {
  Settings settings;
  settings.snapshotLimit = 3;
  UseSettings(settings);
  for (int32_t i = 0; i < 3; ++i) {
    ProxyEntry filler;
    filler.nodeId = 100 + i;
    CopyField(filler.host, "filler.example.com");
    ASSERT_TRUE(shared_->QueueSnapshot(filler));
  }
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 1000, 0, 0, 0, 0));
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 2000, 1048576, 0, 0, 0));
  EXPECT_EQ(shared_->SnapshotQueueLength(), 3u);
  EXPECT_EQ(shared_->SnapshotDrops(), 1u);
  EXPECT_DOUBLE_EQ(Domain().downIncrease, 2 * kMebi);
  shared_->TakeSnapshot();
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 3000, 2 * 1048576, 0, 0, 0));
  std::vector<SnapshotRow> queued = Queued();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued.back().downloadCount, 2 * 1048576);  // the newest entry
  EXPECT_EQ(shared_->SnapshotDrops(), 1u);
}

TEST_F(MergeTest, HostileCountersDoNotOverflow) {
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 1, INT64_MIN, INT64_MAX, INT64_MIN, INT32_MIN));
  Merge(&nodeA_, Entry("cdn.example.com", kStart, "x", 2, INT64_MAX, INT64_MIN, INT64_MAX, INT32_MAX));
  // The wrapping differences are -1: counters that went backwards, so the
  // entry is the new base and counts nothing (UBSan would stop on overflow).
  EXPECT_EQ(Domain().requestCountIncrease, 0);
  EXPECT_EQ(Domain().ipCountIncrease, 0);
  EXPECT_EQ(nodeA_.FindDomainRealtime("cdn.example.com")->requestCount, INT64_MAX);
}

// One list naming a host three times: the second entry counts INT64_MAX
// requests, the third (counters restarted a second ago) INT64_MAX again. The
// domain's sum holds at the limit instead of wrapping negative.
TEST_F(MergeTest, RunningSumsSaturate) {
  NodeShares shares;
  const MergeContext context{&domains_, shared_.get(), 1};
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 1, 0, 0, 0, 0), context, &shares);
  MergeProxyEntry(&nodeA_, Entry("cdn.example.com", kStart, "x", 2, 0, 0, INT64_MAX, 0), context,
                  &shares);
  MergeProxyEntry(&nodeA_,
                  Entry("cdn.example.com", "2026-12-01 00:00:00", "2026-12-01 00:00:01", 3, 0, 0,
                        INT64_MAX, INT32_MAX),
                  context, &shares);
  shares.AddToDomains();
  EXPECT_EQ(Domain().requestCountIncrease, INT64_MAX);
  EXPECT_EQ(Domain().ipCountIncrease, INT32_MAX);
  shares.AddToDomains();
  EXPECT_EQ(Domain().requestCountIncrease, INT64_MAX);
}

// The tick, byte or request counters that fall while the start time stays:
// the entry becomes the new base and counts nothing; the next entry counts
// from it. The address count may fall: its difference keeps its sign.
TEST_F(MergeTest, CountersGoingBackwardsCountNothingThenCountFromTheNewBase) {
  struct Case {
    const char* name;
    int64_t tick;                // the second reading's (the first: 1000)
    int64_t down, up, requests;  // the second reading (the first: 5 MiB, 1 MiB, 100)
    int32_t ips;                 // the first reading has 10
    bool counted;
    double downMiB;              // the second reading's download share, offset 2
    int64_t requestIncrease;
    int64_t ipIncrease;
  } cases[] = {
      {"down back by one", 2000, 5 * 1048576 - 1, 1048576, 100, 10, false, 0, 0, 0},
      {"up back to zero", 2000, 5 * 1048576, 0, 100, 10, false, 0, 0, 0},
      {"requests back by one", 2000, 5 * 1048576, 1048576, 99, 10, false, 0, 0, 0},
      {"all back at once", 2000, 0, 0, 0, 0, false, 0, 0, 0},
      {"tick back by one", 999, 6 * 1048576, 1048576, 130, 10, false, 0, 0, 0},
      {"tick wrapped", 20, 6 * 1048576, 1048576, 130, 10, false, 0, 0, 0},
      {"addresses fall only", 2000, 6 * 1048576, 1048576, 130, 4, true, 2, 30, -6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRecord node;
    node.id = 5;
    node.groupId = 7;
    Domain().ClearStat();
    Merge(&node, Entry("cdn.example.com", kStart, "x", 1000, 5 * 1048576, 1048576, 100, 10));
    Merge(&node, Entry("cdn.example.com", kStart, "x", c.tick, c.down, c.up, c.requests, c.ips));
    EXPECT_DOUBLE_EQ(Domain().downIncrease, c.downMiB * kMebi);
    EXPECT_EQ(Domain().requestCountIncrease, c.requestIncrease);
    EXPECT_EQ(Domain().ipCountIncrease, c.ipIncrease);
    EXPECT_EQ(Queued().size(), c.counted ? 1u : 0u);
    EXPECT_EQ(node.FindDomainRealtime("cdn.example.com")->downloadCount, c.down);
    EXPECT_EQ(node.FindDomainRealtime("cdn.example.com")->currentTickCount, c.tick);
    // Forward again from the stored reading: 1 MiB more down, 5 requests.
    Domain().ClearStat();
    Merge(&node, Entry("cdn.example.com", kStart, "x", 3000, c.down + 1048576, c.up, c.requests + 5,
                       c.ips));
    EXPECT_DOUBLE_EQ(Domain().downIncrease, 2 * kMebi);
    EXPECT_EQ(Domain().requestCountIncrease, 5);
    Queued();
  }
}

// Hosts a node stopped listing go after the idle cycles; a host listed
// again in time stays. New hosts beyond the cap of one answer are skipped.
TEST_F(MergeTest, IdleEntriesGoAndNewEntriesAreCapped) {
  NodeShares shares;
  MergeProxyEntry(&nodeA_, Entry("a.example.com", kStart, "x", 1, 0, 0, 0, 0),
                  MergeContext{&domains_, shared_.get(), 1}, &shares);
  MergeProxyEntry(&nodeA_, Entry("b.example.com", kStart, "x", 1, 0, 0, 0, 0),
                  MergeContext{&domains_, shared_.get(), 1}, &shares);
  MergeProxyEntry(&nodeA_, Entry("a.example.com", kStart, "x", 2, 0, 0, 0, 0),
                  MergeContext{&domains_, shared_.get(), 3}, &shares);
  DropIdleEntries(&nodeA_, 3, 3);
  EXPECT_NE(nodeA_.FindDomainRealtime("b.example.com"), nullptr);  // 2 cycles idle
  DropIdleEntries(&nodeA_, 4, 3);
  EXPECT_EQ(nodeA_.FindDomainRealtime("b.example.com"), nullptr);  // 3 cycles idle
  EXPECT_NE(nodeA_.FindDomainRealtime("a.example.com"), nullptr);

  Settings settings;
  settings.maxNewHostsPerAnswer = 2;
  UseSettings(settings);
  NodeShares answer;
  for (const char* host : {"c.example.com", "d.example.com", "e.example.com"}) {
    MergeProxyEntry(&other_, Entry(host, kStart, "x", 1, 0, 0, 0, 0),
                    MergeContext{&domains_, shared_.get(), 1}, &answer);
  }
  EXPECT_EQ(other_.domainRealtimes.size(), 2u);
  EXPECT_TRUE(answer.newEntriesCapped);
  EXPECT_EQ(other_.FindDomainRealtime("e.example.com"), nullptr);
}

// A proxy list too large to read is logged once per node and hour: a
// second refusal within the hour is silent, another node has its own hour.
TEST(AnswerTooLargeLogTest, OncePerNodeAndHour) {
  char dirTemplate[] = "/tmp/davoruv-merge-log-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = std::string(dirTemplate) + "/";
  ASSERT_EQ(g_log.Open(dir), 1);
  platform::SimulatedClock clock(1764547200, 1000);
  NodeRecord a, b;
  a.id = 1;
  b.id = 2;
  LogAnswerTooLargeForTree(&a, 5000000, &clock);
  clock.AdvanceMs(3599999);
  LogAnswerTooLargeForTree(&a, 5000001, &clock);
  LogAnswerTooLargeForTree(&b, 6000000, &clock);
  clock.AdvanceMs(1);
  LogAnswerTooLargeForTree(&a, 5000002, &clock);
  g_log.Close();
  std::ifstream in(dir + "davoruv.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find("too large to read") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("proxy list of 5000000 bytes too large to read, taken as a bad "
                          "answer,node=1"),
            std::string::npos);
  EXPECT_NE(lines[1].find("6000000 bytes"), std::string::npos);
  EXPECT_NE(lines[2].find("5000002 bytes"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
