#include "store/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// A configuration file in a throwaway directory.
class IniFile {
 public:
  explicit IniFile(const std::string& text) {
    char dir[] = "/tmp/davoruv-store-ini-XXXXXX";
    dir_ = mkdtemp(dir);
    std::ofstream(path()) << text;
  }
  ~IniFile() {
    unlink(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/davoruv.ini"; }

 private:
  std::string dir_;
};

TEST(VidEROTest, FreshRegistryHoldsTheFileSettingsAndNothingElse) {
  IniFile ini("[mysql]\nmysql_host=" + std::string(200, 'h') +
              "\nmysql_user=stat\nmysql_passwd=secret\nmysql_db=cdn\nmysql_port=3307\n"
              "[ZelStat]\nzel_stat_timeval=120\ndomain_stat_timeval=300\noffset=2\n");
  VidERO cdn(ini.path());
  EXPECT_EQ(std::string(cdn.mysqlHost), std::string(127, 'h'));  // cut to the field
  EXPECT_STREQ(cdn.mysqlUser, "stat");
  EXPECT_STREQ(cdn.mysqlPasswd, "secret");
  EXPECT_STREQ(cdn.mysqlDb, "cdn");
  EXPECT_EQ(cdn.mysqlPort, 3307);
  EXPECT_EQ(cdn.zelStatTimeval, 120u);
  EXPECT_EQ(cdn.domainStatTimeval, 300u);
  EXPECT_EQ(cdn.offsetFactor, 2.0);

  EXPECT_TRUE(cdn.nodeMap.empty());
  EXPECT_TRUE(cdn.domainNodeMap.empty());
  EXPECT_TRUE(cdn.domainMap.empty());
  EXPECT_TRUE(cdn.buyMap.empty());
  EXPECT_TRUE(cdn.snapshotQueue.empty());
  EXPECT_EQ(cdn.nodeMysql, nullptr);
  EXPECT_EQ(cdn.domainMysql, nullptr);
  EXPECT_EQ(cdn.domainTempMysql, nullptr);
  EXPECT_EQ(cdn.domainStatDone.load(), 0);
  EXPECT_EQ(cdn.restartTick, 0u);
  EXPECT_GE(cdn.nodeSql.capacity(), 2048u);
  EXPECT_GE(cdn.domainSql.capacity(), 1024u);

  // A second load replaces every setting.
  IniFile other("[mysql]\nmysql_host=db2\n");
  cdn.LoadConfig(other.path());
  EXPECT_STREQ(cdn.mysqlHost, "db2");
  EXPECT_STREQ(cdn.mysqlUser, "");
  EXPECT_EQ(cdn.mysqlPort, 3306);
  EXPECT_EQ(cdn.zelStatTimeval, 0u);
  EXPECT_EQ(cdn.offsetFactor, 1.0);
}

TEST(VidEROTest, FindAndMarkStale) {
  IniFile ini("");
  VidERO cdn(ini.path());
  EXPECT_EQ(cdn.FindDomain(MakeDomainKey("never.example.com", 1)), nullptr);
  EXPECT_EQ(cdn.FindBuy(42), nullptr);

  auto domain = std::make_unique<ZelDomain>();
  domain->stale = 0;
  ZelDomain* d = domain.get();
  cdn.domainMap[MakeDomainKey("a.example.com", 1)] = std::move(domain);
  cdn.domainMap["null-entry"] = nullptr;  // skipped, not dereferenced
  auto buy = std::make_unique<ZelBuy>();
  buy->stale = false;
  ZelBuy* b = buy.get();
  cdn.buyMap[42] = std::move(buy);
  cdn.buyMap[43] = nullptr;
  for (auto* map : {&cdn.nodeMap, &cdn.domainNodeMap}) {
    (*map)[1] = std::make_unique<ZelNode>();
    (*map)[1]->stale = false;
    (*map)[2] = nullptr;
  }

  EXPECT_EQ(cdn.FindDomain("a.example.com-1"), d);
  EXPECT_EQ(cdn.FindDomain("a.example.com-2"), nullptr);
  EXPECT_EQ(cdn.FindBuy(42), b);

  cdn.MarkDomainsStale();
  cdn.MarkBuysStale();
  EXPECT_EQ(d->stale, 1);
  EXPECT_TRUE(b->stale);
  // Each mark touches its own map only.
  EXPECT_FALSE(cdn.nodeMap[1]->stale);
  EXPECT_FALSE(cdn.domainNodeMap[1]->stale);
  cdn.MarkNodesStale();
  EXPECT_TRUE(cdn.nodeMap[1]->stale);
  EXPECT_FALSE(cdn.domainNodeMap[1]->stale);
  cdn.MarkDomainNodesStale();
  EXPECT_TRUE(cdn.domainNodeMap[1]->stale);
}

std::unique_ptr<DomainRealtime> Snapshot(int no) {
  auto s = std::make_unique<DomainRealtime>();
  s->no = no;
  return s;
}

TEST(VidEROTest, SnapshotQueueIsBoundedAndFirstInFirstOut) {
  IniFile ini("");
  VidERO cdn(ini.path());
  EXPECT_EQ(cdn.TakeSnapshot(), nullptr);
  EXPECT_FALSE(cdn.QueueSnapshot(nullptr));

  for (int i = 0; i < static_cast<int>(VidERO::kSnapshotQueueLimit); ++i) {
    ASSERT_TRUE(cdn.QueueSnapshot(Snapshot(i))) << i;
  }
  EXPECT_FALSE(cdn.QueueSnapshot(Snapshot(-1)));
  EXPECT_EQ(cdn.snapshotQueue.size(), 20000u);

  std::unique_ptr<DomainRealtime> first = cdn.TakeSnapshot();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->no, 0);
  EXPECT_TRUE(cdn.QueueSnapshot(Snapshot(20000)));
  EXPECT_FALSE(cdn.QueueSnapshot(Snapshot(-2)));

  int expected = 1;
  while (std::unique_ptr<DomainRealtime> s = cdn.TakeSnapshot()) {
    ASSERT_EQ(s->no, expected++);
  }
  EXPECT_EQ(expected, 20001);
}

// One producer, one consumer, as the domain and snapshot jobs use it: every
// entry is either taken, in order, or reported dropped.
TEST(VidEROTest, SnapshotQueueHandOverBetweenThreads) {
  IniFile ini("");
  VidERO cdn(ini.path());
  constexpr int kEntries = 60000;
  std::atomic<bool> producerDone{false};
  int dropped = 0;
  std::thread producer([&] {
    for (int i = 0; i < kEntries; ++i) {
      if (!cdn.QueueSnapshot(Snapshot(i))) ++dropped;
    }
    producerDone = true;
  });
  int taken = 0;
  int last = -1;
  bool ordered = true;
  for (;;) {
    bool done = producerDone.load();
    std::unique_ptr<DomainRealtime> s = cdn.TakeSnapshot();
    if (!s) {
      if (done) break;
      std::this_thread::yield();
      continue;
    }
    if (s->no <= last) ordered = false;
    last = s->no;
    ++taken;
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(taken + dropped, kEntries);
  EXPECT_GT(taken, 0);
}

}  // namespace
