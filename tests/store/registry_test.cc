#include "store/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <fstream>
#include <string>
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

ZelMysql* NodeConnection(VidERO& cdn) {
  return cdn.WithNodeMysql([](ZelMysql* conn) { return conn; });
}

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

  EXPECT_EQ(cdn.SnapshotQueueLength(), 0u);
  EXPECT_EQ(cdn.SnapshotDrops(), 0u);
  EXPECT_FALSE(cdn.TakeSnapshot());
  EXPECT_EQ(NodeConnection(cdn), nullptr);
  EXPECT_EQ(cdn.domainStatDone.load(), 0);

  // A second load replaces every setting.
  IniFile other("[mysql]\nmysql_host=db2\n");
  cdn.LoadConfig(other.path());
  EXPECT_STREQ(cdn.mysqlHost, "db2");
  EXPECT_STREQ(cdn.mysqlUser, "");
  EXPECT_EQ(cdn.mysqlPort, 3306);
  EXPECT_EQ(cdn.zelStatTimeval, 0u);
  EXPECT_EQ(cdn.offsetFactor, 1.0);
}

// The polling settings of [ZelStat]: defaults, both ends of each range and a
// value inside it. One registry is reloaded for every case, so a key the file
// leaves out must go back to its default.
TEST(VidEROTest, PollingSettingsTakeDefaultsAndClamps) {
  struct Case {
    const char* name;
    const char* lines;  // of [ZelStat]
    uint32_t inFlight;
    uint32_t bodyLimit;  // bytes
    uint32_t idleCycles;
    uint32_t newHosts;
    size_t snapshotLimit;
  } cases[] = {
      {"inside the ranges",
       "max_requests_in_flight=8\nmax_answer_mb=16\nhost_idle_cycles=5\n"
       "max_new_hosts_per_answer=300\nsnapshot_limit=1000\n",
       8, 16777216, 5, 300, 1000},
      {"absent keys", "", 65536, 67108864, 1440, 20000, 1000000},
      {"zero raised to the lowest",
       "max_requests_in_flight=0\nmax_answer_mb=0\nhost_idle_cycles=0\n"
       "max_new_hosts_per_answer=0\nsnapshot_limit=0\n",
       1, 1048576, 1, 1, 1},
      {"negative raised to the lowest",
       "max_requests_in_flight=-1\nmax_answer_mb=-64\nhost_idle_cycles=-5\n"
       "max_new_hosts_per_answer=-20000\nsnapshot_limit=-2147483648\n",
       1, 1048576, 1, 1, 1},
      {"the highest kept",
       "max_requests_in_flight=65536\nmax_answer_mb=256\nhost_idle_cycles=1000000\n"
       "max_new_hosts_per_answer=10000000\nsnapshot_limit=10000000\n",
       65536, 268435456, 1000000, 10000000, 10000000},
      {"one above the highest lowered",
       "max_requests_in_flight=65537\nmax_answer_mb=257\nhost_idle_cycles=1000001\n"
       "max_new_hosts_per_answer=10000001\nsnapshot_limit=10000001\n",
       65536, 268435456, 1000000, 10000000, 10000000},
      // Beyond 32 bits: must not wrap round to a small number.
      {"beyond 32 bits lowered",
       "max_requests_in_flight=4294967297\nmax_answer_mb=4294967297\n"
       "host_idle_cycles=4294967297\nmax_new_hosts_per_answer=4294967297\n"
       "snapshot_limit=4294967297\n",
       65536, 268435456, 1000000, 10000000, 10000000},
  };
  IniFile empty("");
  VidERO cdn(empty.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile ini(std::string("[ZelStat]\n") + c.lines);
    cdn.LoadConfig(ini.path());
    EXPECT_EQ(cdn.maxRequestsInFlight, c.inFlight);
    EXPECT_EQ(cdn.nodeBodyLimit, c.bodyLimit);
    EXPECT_EQ(cdn.hostIdleCycles, c.idleCycles);
    EXPECT_EQ(cdn.maxNewHostsPerAnswer, c.newHosts);
    EXPECT_EQ(cdn.snapshotLimit, c.snapshotLimit);
  }
}

// The answer readers and the answer bounds: 0 readers means one per core;
// the bounds in KiB, clamped.
TEST(VidEROTest, AnswerReadersAndBoundsTakeDefaultsAndClamps) {
  struct Case {
    const char* name;
    const char* lines;  // of [ZelStat]
    uint32_t readers;
    uint32_t shortLimit;  // bytes
    uint32_t treeLimit;   // bytes
  } cases[] = {
      {"absent keys", "", DefaultAnswerReaders(), 65536, 1048576},
      {"inside the ranges", "answer_readers=3\nmax_short_answer_kb=8\nmax_tree_answer_kb=512\n",
       3, 8192, 524288},
      {"one reader", "answer_readers=1\n", 1, 65536, 1048576},
      {"zero", "answer_readers=0\nmax_short_answer_kb=0\nmax_tree_answer_kb=0\n",
       DefaultAnswerReaders(), 1024, 65536},
      {"above the highest",
       "answer_readers=257\nmax_short_answer_kb=1025\nmax_tree_answer_kb=4294967297\n", 256,
       1048576, 268435456},
  };
  EXPECT_GE(DefaultAnswerReaders(), 1u);
  IniFile empty("");
  VidERO cdn(empty.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile ini(std::string("[ZelStat]\n") + c.lines);
    cdn.LoadConfig(ini.path());
    EXPECT_EQ(cdn.answerReaders, c.readers);
    EXPECT_EQ(cdn.shortAnswerLimit, c.shortLimit);
    EXPECT_EQ(cdn.treeAnswerLimit, c.treeLimit);
  }
}

// A snapshot copy of host on node; value goes into the entry number and
// two counters, so a replaced copy is told from the one replacing it.
DomainRealtime Snapshot(int32_t node, const char* host, int value) {
  DomainRealtime s;
  s.nodeId = node;
  CopyField(s.host, host);
  s.no = value;
  s.requestCount = value;
  s.bandwidthDown = value + 0.5;
  return s;
}

// The queue keeps one copy per (node, host) pair: a newer copy replaces the
// waiting one where it waits, the limit refuses only pairs not yet waiting,
// and a taken pair queues again at the back.
TEST(VidEROTest, SnapshotQueueKeepsOneCopyPerNodeAndHost) {
  struct Step {
    bool take;  // false: put
    int32_t node;
    const char* host;
    int value;
    bool wantQueued;  // put: the copy was kept; take: a copy came out (with node, host, value)
  };
  struct Item {
    int32_t node;
    const char* host;
    int value;
  };
  struct Case {
    const char* name;
    size_t limit;
    std::vector<Step> steps;
    std::vector<Item> wantQueue;  // oldest first, after the steps
    uint64_t wantDrops;
  } cases[] = {
      {"a newer copy replaces the waiting one in its place",
       10,
       {{false, 1, "a.com", 1, true},
        {false, 1, "b.com", 2, true},
        {false, 1, "a.com", 3, true},
        {false, 1, "a.com", 4, true}},
       {{1, "a.com", 4}, {1, "b.com", 2}},
       0},
      {"the same host on two nodes stays apart",
       10,
       {{false, 1, "a.com", 1, true}, {false, 2, "a.com", 2, true}, {false, 1, "a.com", 3, true}},
       {{1, "a.com", 3}, {2, "a.com", 2}},
       0},
      {"two hosts on one node stay apart, byte for byte",
       10,
       {{false, 1, "a.com", 1, true},
        {false, 1, "a.com ", 2, true},
        {false, 1, "A.COM", 3, true},
        {false, 1, "b.com", 4, true}},
       {{1, "a.com", 1}, {1, "a.com ", 2}, {1, "A.COM", 3}, {1, "b.com", 4}},
       0},
      {"node and host do not run into each other",
       10,
       {{false, 1, "1.example.com", 1, true}, {false, 11, ".example.com", 2, true}},
       {{1, "1.example.com", 1}, {11, ".example.com", 2}},
       0},
      {"a full queue drops only new pairs, and counts them",
       2,
       {{false, 1, "a.com", 1, true},
        {false, 1, "b.com", 2, true},
        {false, 1, "c.com", 3, false},
        {false, 1, "a.com", 4, true},
        {false, 2, "a.com", 5, false}},
       {{1, "a.com", 4}, {1, "b.com", 2}},
       2},
      {"a taken pair queues again, at the back",
       10,
       {{false, 1, "a.com", 1, true},
        {false, 1, "b.com", 2, true},
        {true, 1, "a.com", 1, true},
        {false, 1, "a.com", 3, true}},
       {{1, "b.com", 2}, {1, "a.com", 3}},
       0},
      {"a take makes room for a new pair",
       1,
       {{false, 1, "a.com", 1, true},
        {false, 1, "b.com", 2, false},
        {true, 1, "a.com", 1, true},
        {true, 0, "", 0, false},
        {false, 1, "b.com", 3, true}},
       {{1, "b.com", 3}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile ini("");
    VidERO cdn(ini.path());
    cdn.snapshotLimit = c.limit;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (!step.take) {
        EXPECT_EQ(cdn.QueueSnapshot(Snapshot(step.node, step.host, step.value)), step.wantQueued);
        continue;
      }
      std::optional<SnapshotRow> taken = cdn.TakeSnapshot();
      ASSERT_EQ(taken.has_value(), step.wantQueued);
      if (!taken) continue;
      EXPECT_EQ(taken->nodeId, step.node);
      EXPECT_EQ(taken->host, step.host);
      EXPECT_EQ(taken->no, step.value);
    }
    EXPECT_EQ(cdn.SnapshotDrops(), c.wantDrops);
    EXPECT_EQ(cdn.SnapshotQueueLength(), c.wantQueue.size());
    for (const Item& want : c.wantQueue) {
      std::optional<SnapshotRow> s = cdn.TakeSnapshot();
      ASSERT_TRUE(s) << want.host;
      EXPECT_EQ(s->nodeId, want.node);
      EXPECT_EQ(s->host, want.host);
      EXPECT_EQ(s->no, want.value);
      EXPECT_EQ(s->requestCount, want.value);
      EXPECT_EQ(s->bandwidthDown, want.value + 0.5);
    }
    EXPECT_FALSE(cdn.TakeSnapshot());
    EXPECT_EQ(cdn.SnapshotQueueLength(), 0u);
  }
}

// Entry i of node 1, host h<i>: every entry a pair of its own.
DomainRealtime Numbered(int i) {
  return Snapshot(1, ("h" + std::to_string(i) + ".example.com").c_str(), i);
}

TEST(VidEROTest, SnapshotQueueIsBoundedAndFirstInFirstOut) {
  IniFile ini("");
  VidERO cdn(ini.path());
  EXPECT_EQ(cdn.snapshotLimit, VidERO::kSnapshotQueueLimit);

  constexpr int kLimit = 2000;
  cdn.snapshotLimit = kLimit;
  for (int i = 0; i < kLimit; ++i) {
    ASSERT_TRUE(cdn.QueueSnapshot(Numbered(i))) << i;
  }
  EXPECT_FALSE(cdn.QueueSnapshot(Numbered(-1)));
  EXPECT_EQ(cdn.SnapshotQueueLength(), static_cast<size_t>(kLimit));

  std::optional<SnapshotRow> first = cdn.TakeSnapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->no, 0);
  EXPECT_TRUE(cdn.QueueSnapshot(Numbered(kLimit)));
  EXPECT_FALSE(cdn.QueueSnapshot(Numbered(-2)));
  EXPECT_EQ(cdn.SnapshotDrops(), 2u);

  int expected = 1;
  while (std::optional<SnapshotRow> s = cdn.TakeSnapshot()) {
    ASSERT_EQ(s->no, expected++);
  }
  EXPECT_EQ(expected, kLimit + 1);
}

// Many pairs through the queue's own table, against a plain model: puts of
// new and waiting pairs, takes one by one and in batches, interleaved, so
// that the table grows and its slots move up after takes. Every pair comes
// out once, in order, with its newest values.
TEST(VidEROTest, SnapshotQueueMatchesAPlainModelForManyPairs) {
  IniFile ini("");
  VidERO cdn(ini.path());
  cdn.snapshotLimit = 1000000;
  std::deque<std::pair<int32_t, std::string>> order;  // the model: pairs, oldest first
  std::map<std::pair<int32_t, std::string>, int> value;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  auto takeOne = [&](const SnapshotRow& row) {
    ASSERT_FALSE(order.empty());
    const auto pair = order.front();
    order.pop_front();
    EXPECT_EQ(row.nodeId, pair.first);
    EXPECT_EQ(row.host, pair.second);
    EXPECT_EQ(row.no, value[pair]);
    EXPECT_EQ(row.requestCount, value[pair]);
    value.erase(pair);
  };
  for (int step = 0; step < 100000; ++step) {
    const uint32_t r = next() >> 8;
    if (r % 10 < 7) {
      // Few nodes and hosts, so that pairs come back while they wait.
      const int32_t node = static_cast<int32_t>(r % 50);
      const std::string host = "h" + std::to_string((r >> 6) % 2000) + ".example.com";
      const auto pair = std::make_pair(node, host);
      if (value.count(pair) == 0) order.push_back(pair);
      value[pair] = step;
      ASSERT_TRUE(cdn.QueueSnapshot(Snapshot(node, host.c_str(), step)));
    } else if (r % 10 < 9) {
      std::optional<SnapshotRow> row = cdn.TakeSnapshot();
      ASSERT_EQ(row.has_value(), !order.empty());
      if (row) takeOne(*row);
    } else {
      for (const SnapshotRow& row : cdn.TakeSnapshots(r % 300)) takeOne(row);
    }
    ASSERT_EQ(cdn.SnapshotQueueLength(), order.size()) << step;
  }
  for (const SnapshotRow& row : cdn.TakeSnapshots(order.size() + 1)) takeOne(row);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(cdn.SnapshotQueueLength(), 0u);
  EXPECT_EQ(cdn.SnapshotDrops(), 0u);
}

// A name stays while any item refers to it and is freed with the last one;
// its number then serves the next new name.
TEST(SnapshotHostNamesTest, NamesLiveAsLongAsTheirItems) {
  SnapshotHostNames names;
  EXPECT_EQ(names.Find("a.com"), SnapshotHostNames::kNone);
  const uint32_t a = names.Hold("a.com");
  const uint32_t b = names.Hold("b.com");
  EXPECT_NE(a, b);
  EXPECT_EQ(names.Hold("a.com"), a);  // a second item of a.com
  EXPECT_EQ(names.Find("a.com"), a);
  EXPECT_EQ(names.Name(a), "a.com");
  names.Release(a);
  EXPECT_EQ(names.Find("a.com"), a);  // one item still refers to it
  names.Release(a);
  EXPECT_EQ(names.Find("a.com"), SnapshotHostNames::kNone);
  const uint32_t c = names.Hold("c.example.com-a-name-longer-than-fifteen");
  EXPECT_EQ(c, a);  // the freed number, with the new name
  EXPECT_EQ(names.Name(c), "c.example.com-a-name-longer-than-fifteen");
  EXPECT_EQ(names.Find("b.com"), b);
  EXPECT_EQ(names.Name(b), "b.com");
}

// One producer, one consumer, as the domain and snapshot jobs use it: every
// entry is either taken, in order, or reported dropped and counted.
TEST(VidEROTest, SnapshotQueueHandOverBetweenThreads) {
  IniFile ini("");
  VidERO cdn(ini.path());
  constexpr int kEntries = 60000;
  // Below the entries, so that a consumer falling behind makes drops.
  cdn.snapshotLimit = 20000;
  std::atomic<bool> producerDone{false};
  int dropped = 0;
  std::thread producer([&] {
    for (int i = 0; i < kEntries; ++i) {
      if (!cdn.QueueSnapshot(Numbered(i))) ++dropped;
    }
    producerDone = true;
  });
  int taken = 0;
  int last = -1;
  bool ordered = true;
  for (;;) {
    bool done = producerDone.load();
    std::optional<SnapshotRow> s = cdn.TakeSnapshot();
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
  EXPECT_EQ(cdn.SnapshotDrops(), static_cast<uint64_t>(dropped));
  EXPECT_GT(taken, 0);
}

}  // namespace

namespace {

// The systemd watchdog's view of a job: stalled only inside a cycle, and
// only when neither the cycle's start nor its latest progress lies within
// the limit, across the wrap of the 32-bit tick.
TEST(CycleStalledTest, OnlyACycleWithoutProgressForLongerThanTheLimit) {
  const struct {
    const char* name;
    uint32_t since;     // 0: no cycle runs
    uint32_t progress;  // 0: none yet
    uint32_t now;
    uint64_t limitMs;
    bool stalled;
  } cases[] = {
      {"between cycles", 0, 0, 4000000000u, 1000, false},
      {"between cycles, old progress", 0, 5, 4000000000u, 1000, false},
      {"no progress, within the limit", 1001, 0, 2001, 1000, false},
      {"no progress, one past the limit", 1001, 0, 2002, 1000, true},
      {"progress before the cycle does not count", 1001, 1000, 2002, 1000, true},
      {"recent progress in a long cycle", 1001, 9000, 9500, 1000, false},
      {"progress exactly at the limit", 1001, 9000, 10000, 1000, false},
      {"progress one past the limit", 1001, 9000, 10001, 1000, true},
      {"across the wrap", 4294967001u, 0, 1000, 1000, true},
      {"across the wrap, within", 4294967001u, 0, 100, 1000, false},
      {"progress after the wrap", 4294967001u, 500, 1400, 1000, false},
      {"progress after the wrap, past", 4294967001u, 500, 1501, 1000, true},
  };
  VidERO cdn("/nonexistent/davoruv.ini");
  for (const auto& c : cases) {
    EXPECT_EQ(CycleStalled(c.since, c.progress, c.now, c.limitMs), c.stalled) << c.name;
    cdn.cycleSince[VidERO::kDomainJob] = c.since;
    cdn.progressSince[VidERO::kDomainJob] = c.progress;
    EXPECT_EQ(cdn.Stalled(VidERO::kDomainJob, c.now, c.limitMs), c.stalled) << c.name;
    EXPECT_FALSE(cdn.Stalled(VidERO::kNodeJob, c.now, c.limitMs)) << c.name;
  }
}

}  // namespace
