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

// Settings with the snapshot queue's limit at limit.
Settings SnapshotLimit(size_t limit) {
  Settings settings;
  settings.snapshotLimit = limit;
  return settings;
}

MysqlConnection* NodeConnection(SharedState& shared) {
  return shared.WithNodeMysql([](MysqlConnection* conn) { return conn; });
}

TEST(SharedStateTest, FreshRegistryHoldsTheFileSettingsAndNothingElse) {
  IniFile ini("[mysql]\nmysql_host=" + std::string(200, 'h') +
              "\nmysql_user=stat\nmysql_passwd=secret\nmysql_db=cdn\nmysql_port=3307\n"
              "[ZelStat]\nzel_stat_timeval=120\ndomain_stat_timeval=300\noffset=2\n");
  SharedState shared(ini.path());
  EXPECT_EQ(std::string(shared.settings.mysqlHost), std::string(127, 'h'));  // cut to the field
  EXPECT_STREQ(shared.settings.mysqlUser, "stat");
  EXPECT_STREQ(shared.settings.mysqlPasswd, "secret");
  EXPECT_STREQ(shared.settings.mysqlDb, "cdn");
  EXPECT_EQ(shared.settings.mysqlPort, 3307);
  EXPECT_EQ(shared.settings.nodeIntervalS, 120u);
  EXPECT_EQ(shared.settings.domainIntervalS, 300u);
  EXPECT_EQ(shared.settings.offsetFactor, 2.0);

  EXPECT_EQ(shared.SnapshotQueueLength(), 0u);
  EXPECT_EQ(shared.SnapshotDrops(), 0u);
  EXPECT_FALSE(shared.TakeSnapshot());
  EXPECT_EQ(NodeConnection(shared), nullptr);
  EXPECT_EQ(shared.domainStatDone.load(), 0);

}

// A snapshot copy of host on node; value goes into the entry number and
// two counters, so a replaced copy is told from the one replacing it.
ProxyEntry Snapshot(int32_t node, const char* host, int value) {
  ProxyEntry s;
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
TEST(SharedStateTest, SnapshotQueueKeepsOneCopyPerNodeAndHost) {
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
    SharedState shared(SnapshotLimit(c.limit));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (!step.take) {
        EXPECT_EQ(shared.QueueSnapshot(Snapshot(step.node, step.host, step.value)),
                  step.wantQueued);
        continue;
      }
      std::optional<SnapshotRow> taken = shared.TakeSnapshot();
      ASSERT_EQ(taken.has_value(), step.wantQueued);
      if (!taken) continue;
      EXPECT_EQ(taken->nodeId, step.node);
      EXPECT_EQ(taken->host, step.host);
      EXPECT_EQ(taken->no, step.value);
    }
    EXPECT_EQ(shared.SnapshotDrops(), c.wantDrops);
    EXPECT_EQ(shared.SnapshotQueueLength(), c.wantQueue.size());
    for (const Item& want : c.wantQueue) {
      std::optional<SnapshotRow> s = shared.TakeSnapshot();
      ASSERT_TRUE(s) << want.host;
      EXPECT_EQ(s->nodeId, want.node);
      EXPECT_EQ(s->host, want.host);
      EXPECT_EQ(s->no, want.value);
      EXPECT_EQ(s->requestCount, want.value);
      EXPECT_EQ(s->bandwidthDown, want.value + 0.5);
    }
    EXPECT_FALSE(shared.TakeSnapshot());
    EXPECT_EQ(shared.SnapshotQueueLength(), 0u);
  }
}

// Entry i of node 1, host h<i>: every entry a pair of its own.
ProxyEntry Numbered(int i) {
  return Snapshot(1, ("h" + std::to_string(i) + ".example.com").c_str(), i);
}

TEST(SharedStateTest, SnapshotQueueIsBoundedAndFirstInFirstOut) {
  constexpr int kLimit = 2000;
  SharedState shared(SnapshotLimit(kLimit));
  for (int i = 0; i < kLimit; ++i) {
    ASSERT_TRUE(shared.QueueSnapshot(Numbered(i))) << i;
  }
  EXPECT_FALSE(shared.QueueSnapshot(Numbered(-1)));
  EXPECT_EQ(shared.SnapshotQueueLength(), static_cast<size_t>(kLimit));

  std::optional<SnapshotRow> first = shared.TakeSnapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->no, 0);
  EXPECT_TRUE(shared.QueueSnapshot(Numbered(kLimit)));
  EXPECT_FALSE(shared.QueueSnapshot(Numbered(-2)));
  EXPECT_EQ(shared.SnapshotDrops(), 2u);

  int expected = 1;
  while (std::optional<SnapshotRow> s = shared.TakeSnapshot()) {
    ASSERT_EQ(s->no, expected++);
  }
  EXPECT_EQ(expected, kLimit + 1);
}

// Many pairs through the queue's own table, against a plain model: puts of
// new and waiting pairs, takes one by one and in batches, interleaved, so
// that the table grows and its slots move up after takes. Every pair comes
// out once, in order, with its newest values.
TEST(SharedStateTest, SnapshotQueueMatchesAPlainModelForManyPairs) {
  SharedState shared(SnapshotLimit(1000000));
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
      ASSERT_TRUE(shared.QueueSnapshot(Snapshot(node, host.c_str(), step)));
    } else if (r % 10 < 9) {
      std::optional<SnapshotRow> row = shared.TakeSnapshot();
      ASSERT_EQ(row.has_value(), !order.empty());
      if (row) takeOne(*row);
    } else {
      for (const SnapshotRow& row : shared.TakeSnapshots(r % 300)) takeOne(row);
    }
    ASSERT_EQ(shared.SnapshotQueueLength(), order.size()) << step;
  }
  for (const SnapshotRow& row : shared.TakeSnapshots(order.size() + 1)) takeOne(row);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(shared.SnapshotQueueLength(), 0u);
  EXPECT_EQ(shared.SnapshotDrops(), 0u);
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
TEST(SharedStateTest, SnapshotQueueHandOverBetweenThreads) {
  constexpr int kEntries = 60000;
  // Below the entries, so that a consumer falling behind makes drops.
  SharedState shared(SnapshotLimit(20000));
  std::atomic<bool> producerDone{false};
  int dropped = 0;
  std::thread producer([&] {
    for (int i = 0; i < kEntries; ++i) {
      if (!shared.QueueSnapshot(Numbered(i))) ++dropped;
    }
    producerDone = true;
  });
  int taken = 0;
  int last = -1;
  bool ordered = true;
  for (;;) {
    bool done = producerDone.load();
    std::optional<SnapshotRow> s = shared.TakeSnapshot();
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
  EXPECT_EQ(shared.SnapshotDrops(), static_cast<uint64_t>(dropped));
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
  SharedState shared("/nonexistent/davoruv.ini");
  for (const auto& c : cases) {
    EXPECT_EQ(CycleStalled(c.since, c.progress, c.now, c.limitMs), c.stalled) << c.name;
    shared.cycleSince[SharedState::kDomainJob] = c.since;
    shared.progressSince[SharedState::kDomainJob] = c.progress;
    EXPECT_EQ(shared.Stalled(SharedState::kDomainJob, c.now, c.limitMs), c.stalled) << c.name;
    EXPECT_FALSE(shared.Stalled(SharedState::kNodeJob, c.now, c.limitMs)) << c.name;
  }
}

}  // namespace
