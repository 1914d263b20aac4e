// Soak: 200 simulated nodes with 500 hosts each, the jobs run for a day of
// simulated time (scripts/soak.sh). Resident memory, descriptors and threads
// must stay flat after the first hour, and every expected row must be there.
// Skipped unless DAVORUV_SOAK=1; DAVORUV_SOAK_HOURS shortens or lengthens
// the run (default 24).
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "stat_fixture.h"

namespace {

constexpr int kNodes = 200;
constexpr int kHosts = 500;
constexpr int kBuys = 10;
constexpr int kDomainEveryMinutes = 5;  // domain_stat_timeval=300
constexpr int kFlushEveryMinutes = 10;

struct Usage {
  long residentKb;
  int fds;
  int threads;
};

int CountEntries(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 2;  // . and ..
}

Usage Measure() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return {resident * (sysconf(_SC_PAGESIZE) / 1024), CountEntries("/proc/self/fd"),
          CountEntries("/proc/self/task")};
}

class SoakTest : public StatTest {};

TEST_F(SoakTest, ADayOfCyclesKeepsMemoryDescriptorsAndThreadsFlat) {
  const char* on = getenv("DAVORUV_SOAK");
  if (on == nullptr || std::string(on) != "1") GTEST_SKIP() << "run by scripts/soak.sh";
  const char* hoursText = getenv("DAVORUV_SOAK_HOURS");
  const int hours = hoursText != nullptr ? atoi(hoursText) : 24;
  ASSERT_GE(hours, 2);

  Json::Value group;
  group["count"] = kNodes;
  group["password"] = "pw";
  group["rates"]["send_kb"] = 1024;
  std::string domains = "insert into videro_domain(id,hostname,buy_id,group_id) values";
  for (int h = 0; h < kHosts; ++h) {
    Json::Value& host = group["hosts"][h];
    host["host"] = "h" + std::to_string(h) + ".example.com";
    host["proxy_id"] = h + 1;
    host["download"] = 1048576;
    host["request"] = 10;
    domains += std::string(h ? "," : "") + "(" + std::to_string(h + 1) + ",'h" +
               std::to_string(h) + ".example.com'," + std::to_string(h % kBuys + 1) + ",1)";
  }
  Json::Value nodes;
  nodes[0] = group;
  StartNodes(Json::FastWriter().write(nodes));
  Exec(domains);
  for (int b = 1; b <= kBuys; ++b) {
    Exec("insert into videro_buy(id,username,product_id) values(" + std::to_string(b) + ",'u',1)");
  }
  MakeRegistry("domain_stat_timeval=300");
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  SnapshotJob snapshots(shared_.get());
  ASSERT_TRUE(snapshots.Connect());
  NodeStatJob nodeJob(shared_.get());
  DomainStatJob job(shared_.get());
  job.ConnectAndLoad();

  int nodeCycles = 0, domainCycles = 0;
  Usage afterFirstHour = {};
  Usage peak = {};
  auto wallStart = std::chrono::steady_clock::now();
  for (int minute = 0; minute < hours * 60; ++minute) {
    ASSERT_TRUE(nodeJob.RunCycle(clock_.Now()));
    ++nodeCycles;
    if (minute % kDomainEveryMinutes == 0) {
      ASSERT_TRUE(job.RunCycle(clock_.Now()));
      ++domainCycles;
    }
    if (minute % kFlushEveryMinutes == 0 && shared_->domainStatDone.load() == 1) {
      for (auto item = shared_->TakeSnapshot(); item; item = shared_->TakeSnapshot()) {
        snapshots.UpdateDomainTemp(*item);
      }
    }
    sim_->AdvanceMs(60000);
    clock_.AdvanceMs(60000);
    if ((minute + 1) % 60 == 0) {
      Usage u = Measure();
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                     wallStart).count();
      printf("soak: hour %d: rss %ld KiB, fds %d, threads %d, wall %.0f s\n", (minute + 1) / 60,
             u.residentKb, u.fds, u.threads, seconds);
      fflush(stdout);
      if (minute + 1 == 60) afterFirstHour = u;
      if (u.residentKb > peak.residentKb) peak = u;
      if (minute + 1 > 60) {
        EXPECT_EQ(u.fds, afterFirstHour.fds) << "hour " << (minute + 1) / 60;
        EXPECT_EQ(u.threads, afterFirstHour.threads) << "hour " << (minute + 1) / 60;
      }
    }
  }
  // Flat: at most 5% (and 8 MiB of allocator slack) above the first hour.
  EXPECT_LE(peak.residentKb, afterFirstHour.residentKb * 105 / 100 + 8192);

  // Every row: nodes from their second reading on, totals every cycle,
  // domains and purchases from the second domain cycle on.
  EXPECT_EQ(Count("realtime_list"), int64_t{kNodes} * (nodeCycles - 1));
  EXPECT_EQ(Count("realtime_list_all"), nodeCycles);
  EXPECT_EQ(Count("domain_stat_host_bandwidth"), int64_t{kHosts} * (domainCycles - 1));
  EXPECT_EQ(Count("domain_stat_product_bandwidth"), int64_t{kBuys} * (domainCycles - 1));
  // Each domain row: 200 nodes at 1 MiB/s for 5 minutes.
  EXPECT_EQ(Number("select count(*) from domain_stat_host_bandwidth where down_increase<>60000"),
            0);
  // The snapshot queue keeps one entry per node and host: every pair of
  // each cycle's 100,000 reaches the table.
  EXPECT_EQ(Count("domain_stat_temp"), int64_t{kNodes} * kHosts);
  printf("soak: %d node cycles, %d domain cycles, rss after hour 1 %ld KiB, peak %ld KiB\n",
         nodeCycles, domainCycles, afterFirstHour.residentKb, peak.residentKb);
}

}  // namespace
