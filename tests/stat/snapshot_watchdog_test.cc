// The domain snapshot job and the stall watchdog against the real database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "platform/stop_flag.h"
#include "stat/snapshot_job.h"
#include "stat/watchdog.h"
#include "stat_fixture.h"
#include "store/loaders.h"

namespace {

// A proxy-list entry of host on node, as the merge queues it.
ProxyEntry Entry(int32_t node, const char* host, int64_t download, double bandwidth) {
  ProxyEntry entry;
  entry.nodeId = node;
  entry.groupId = 4;
  entry.no = 1;
  entry.proxyId = 2;
  entry.balance = 3;
  CopyField(entry.host, host);
  CopyField(entry.startTime, "2026-12-01 00:00:00");
  CopyField(entry.endTime, "2026-12-01 00:01:00");
  entry.downloadCount = download;
  entry.bandwidthDown = bandwidth;
  return entry;
}

// The same entry as it leaves the queue.
SnapshotRow Item(int32_t node, const char* host, int64_t download, double bandwidth) {
  SnapshotQueue queue;
  SnapshotRow item;
  const ProxyEntry entry = Entry(node, host, download, bandwidth);
  const SnapshotTimes times{TextToTime(entry.startTime), TextToTime(entry.endTime)};
  EXPECT_TRUE(queue.Put(entry, times, 1));
  EXPECT_TRUE(queue.Take(&item));
  return item;
}

class SnapshotTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeRegistry();
    snapshots_ = std::make_unique<SnapshotJob>(shared_.get());
  }
  std::unique_ptr<SnapshotJob> snapshots_;
};

TEST_F(SnapshotTest, FirstItemInsertsLaterItemsUpdateTheSameRow) {
  ASSERT_TRUE(snapshots_->Connect());
  ASSERT_TRUE(snapshots_->UpdateDomainTemp(Item(1, "a.example.com", 100, 1.5)));
  // The same item again changes nothing in the row: still no second row.
  ASSERT_TRUE(snapshots_->UpdateDomainTemp(Item(1, "a.example.com", 100, 1.5)));
  ASSERT_TRUE(snapshots_->UpdateDomainTemp(Item(1, "a.example.com", 900, 2.25)));
  ASSERT_TRUE(snapshots_->UpdateDomainTemp(Item(2, "a.example.com", 50, 0.5)));
  EXPECT_EQ(Count("domain_stat_temp"), 2);
  auto rows = db_.QueryRows(
      "select group_id,Balance,Enable,DownloadCount,bandwidth_down,EndTime-StartTime,time "
      "from domain_stat_temp where node_id=1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "4");
  EXPECT_EQ(*rows[0][1], "3");
  EXPECT_EQ(*rows[0][2], "0");
  EXPECT_EQ(*rows[0][3], "900");  // the newest item wins
  EXPECT_EQ(*rows[0][4], "2.25");
  EXPECT_EQ(*rows[0][5], "60");
  EXPECT_EQ(*rows[0][6], std::to_string(clock_.Now()));
}

TEST_F(SnapshotTest, EmptyHostIsDroppedHostileHostStoredLiterally) {
  ASSERT_TRUE(snapshots_->Connect());
  EXPECT_FALSE(snapshots_->UpdateDomainTemp(Item(1, "", 1, 1)));
  const char* hostile = "h'; delete from videro_node; -- \\";
  ASSERT_TRUE(snapshots_->UpdateDomainTemp(Item(1, hostile, 1, 1)));
  ASSERT_TRUE(snapshots_->UpdateDomainTemp(Item(1, hostile, 2, 1)));
  auto rows = db_.QueryRows("select Host,DownloadCount from domain_stat_temp");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], hostile);
  EXPECT_EQ(*rows[0][1], "2");
}

TEST_F(SnapshotTest, JobWaitsForDomainStatisticsThenFlushesEveryTenMinutes) {
  for (int i = 0; i < 70; ++i) {
    std::string host = "h" + std::to_string(i % 35) + ".example.com";
    ASSERT_TRUE(shared_->QueueSnapshot(Entry(1, host.c_str(), i, 0)));
  }
  std::thread job([this] { snapshots_->Run(); });
  // Twenty simulated minutes without domain rows: nothing is written. Only
  // the job's sleeps move the clock, so a job that has died is caught by a
  // real-time limit instead of holding the test forever.
  int64_t start = clock_.Now();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (clock_.Now() - start < 1200 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (clock_.Now() - start < 1200) {
    RaiseStop();
    job.join();
    FAIL() << "the job stopped moving the clock after " << clock_.Now() - start << " s";
  }
  EXPECT_EQ(Count("domain_stat_temp"), 0);
  // One item per node and host waits: the later item of each host
  // replaced the earlier one.
  EXPECT_EQ(shared_->SnapshotQueueLength(), 35u);

  int64_t released = clock_.Now();
  shared_->domainStatDone.store(1, std::memory_order_release);
  // Done when the later item of every host has been written.
  for (int i = 0; i < 1000; ++i) {
    if (Count("domain_stat_temp") == 35 &&
        Number("select min(DownloadCount) from domain_stat_temp") == 35) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RaiseStop();
  job.join();
  EXPECT_EQ(Count("domain_stat_temp"), 35);
  // The later item of each host won.
  EXPECT_EQ(Number("select min(DownloadCount) from domain_stat_temp"), 35);
  // The first flush came no earlier than ten minutes after the connection.
  EXPECT_GE(Number("select min(time) from domain_stat_temp"), static_cast<double>(start + 600));
  EXPECT_GE(Number("select min(time) from domain_stat_temp"), static_cast<double>(released));
  EXPECT_EQ(snapshots_->connection(), nullptr);
}

// More pairs than one transaction holds, some with rows already: every
// pair is written once, updated or inserted, with its newest values; and a
// transaction that fails to commit loses its rows alone.
TEST_F(SnapshotTest, FlushOfManyTransactionsWritesEveryPairOnce) {
  ASSERT_TRUE(snapshots_->Connect());
  constexpr int kPairs = 2 * static_cast<int>(kSnapshotTransactionRows) + 500;
  auto host = [](int i) { return "h" + std::to_string(i) + ".example.com"; };
  // Rows from an earlier flush for every tenth pair.
  for (int i = 0; i < kPairs; i += 10) {
    ASSERT_TRUE(snapshots_->UpdateDomainTemp(Item(1 + i % 7, host(i).c_str(), 1, 0)));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_TRUE(shared_->QueueSnapshot(Entry(1 + i % 7, host(i).c_str(), 10 + round, 0)));
    }
  }
  ASSERT_EQ(shared_->SnapshotQueueLength(), static_cast<size_t>(kPairs));
  // The server refuses one new pair: it fails alone, though the new pairs
  // go out many to a statement.
  ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_host BEFORE INSERT ON domain_stat_temp FOR EACH "
                       "ROW IF NEW.Host = '" + host(7) + "' THEN SIGNAL SQLSTATE '45000' SET "
                       "MESSAGE_TEXT = 'refused'; END IF"))
      << db_.LastError();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(snapshots_->Flush());
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.rfind("InserDoaminTemp,sql=INSERT INTO domain_stat_temp(", 0), 0u) << console;
  EXPECT_NE(console.find("'" + host(7) + "'"), std::string::npos) << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  ASSERT_TRUE(db_.Exec("DROP TRIGGER refuse_host")) << db_.LastError();
  EXPECT_EQ(shared_->SnapshotQueueLength(), 0u);
  EXPECT_EQ(Count("domain_stat_temp"), kPairs - 1);
  EXPECT_EQ(Number("select count(distinct node_id,Host) from domain_stat_temp"), kPairs - 1);
  EXPECT_EQ(Number("select min(DownloadCount) from domain_stat_temp"), 11);

  // Through a sink whose first commit fails: that transaction's rows are
  // lost, the later transactions' written.
  RecordingRowSink recorded;
  SnapshotJob injected(shared_.get(), &recorded);
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(shared_->QueueSnapshot(Entry(1, host(i).c_str(), 20, 0)));
  }
  recorded.FailNext(RecordingRowSink::Kind::kCommit, 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(injected.Flush());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "RunDomainInsert,2000 rows not committed: Database error: commit: failure "
            "requested by the test.\r\n");
  ASSERT_EQ(recorded.snapshotInserts.size(), kPairs - kSnapshotTransactionRows);
  EXPECT_EQ(recorded.snapshotInserts.front().host,
            host(static_cast<int>(kSnapshotTransactionRows)));
  EXPECT_EQ(recorded.snapshotInserts.back().host, host(kPairs - 1));
}

// The rest after each transaction: as long as the transaction while the
// queue fits the budget at that pace, shorter when it would not, none once
// the work alone fills it.
TEST(FlushPauseTest, SpreadsTheFlushWithinItsBudget) {
  const struct {
    const char* name;
    uint32_t transactionMs, elapsedMs;
    size_t transactionsLeft;
    uint32_t budgetMs, want;
  } kCases[] = {
      {"nothing left", 100, 0, 0, 300000, 0},
      {"short queue rests as long as it worked", 100, 100, 9, 300000, 100},
      {"long queue rests less", 100, 100, 2499, 300000, 20},
      {"work alone fills the budget", 200, 100, 1500, 300000, 0},
      {"budget already spent", 10, 300000, 5, 300000, 0},
      {"instant transactions need no rest", 0, 1000, 50, 300000, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FlushPauseMs(c.transactionMs, c.elapsedMs, c.transactionsLeft, c.budgetMs), c.want)
        << c.name;
  }
  // Whatever the queue, work and rests at the pace of the first
  // transaction end within the budget.
  for (size_t transactions : {1u, 10u, 500u, 5000u}) {
    uint64_t elapsed = 0;
    for (size_t left = transactions; left-- > 0;) {
      elapsed += 50;
      elapsed += FlushPauseMs(50, static_cast<uint32_t>(elapsed), left, 300000);
    }
    EXPECT_LE(elapsed, std::max<uint64_t>(300000, 50 * transactions)) << transactions;
  }
}

TEST_F(SnapshotTest, JobOffWhenDomainIntervalIsZero) {
  MakeRegistry("domain_stat_timeval=0");
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunSnapshotJob(shared_.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RunDomainInsert return failed.\r\n");
}

class WatchdogTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeRegistry();
    ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
    marker_ = db_.dir() + "/launched";
    std::string script = shared_->programDir + "restart.sh";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\necho launched >> '%s'\n", marker_.c_str());
    fclose(f);
    chmod(script.c_str(), 0755);
  }

  void NewestRowAged(int64_t seconds) {
    Exec("insert into domain_stat_host_bandwidth(time,Host) values(" +
         std::to_string(clock_.Now() - seconds) + ",'a')");
  }
  // How often the detached script ran, waiting up to waitMs for expected.
  int Launches(int expected, int waitMs) {
    int n = 0;
    for (int waited = 0;; waited += 10) {
      std::ifstream in(marker_);
      n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      if (n >= expected || waited >= waitMs) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool NeedRestart() { return isNeedRestart(shared_.get(), &restartTick_, nodes_.size()); }

  std::string marker_;
  // The node job's state the watchdog works on.
  uint32_t restartTick_ = 0;
  NodeMap nodes_;
};

TEST_F(WatchdogTest, StallLaunchFollowsAgeWaitAndCounts) {
  EXPECT_FALSE(NeedRestart());  // empty table
  EXPECT_EQ(restartTick_, 0u);

  NewestRowAged(1500);
  EXPECT_FALSE(NeedRestart());  // not a stall yet
  EXPECT_EQ(restartTick_, 0u);

  NewestRowAged(1501);
  EXPECT_FALSE(NeedRestart());  // first sight sets the reference
  uint32_t reference = restartTick_;
  EXPECT_EQ(reference, clock_.TickCount());
  clock_.AdvanceMs(kStallWaitMs - 1000);
  NewestRowAged(1501 + 1799);
  EXPECT_FALSE(NeedRestart());  // within the 30 minutes
  clock_.AdvanceMs(1000);

  // After 30 minutes: still nothing without nodes or domains.
  NewestRowAged(1501 + 1800);
  EXPECT_FALSE(NeedRestart());
  Exec("insert into videro_node(id,ip) values(1,'127.0.0.1')");
  ASSERT_TRUE(QueryAllNodes(shared_.get(), &nodes_).ok());
  EXPECT_FALSE(NeedRestart());
  int32_t domains = -1;
  ASSERT_TRUE(getDomainCount(shared_.get(), &domains).ok());
  EXPECT_EQ(domains, 0);
  Exec("insert into videro_domain(hostname) values('a.example.com')");
  ASSERT_TRUE(getDomainCount(shared_.get(), &domains).ok());
  EXPECT_EQ(domains, 1);
  EXPECT_TRUE(NeedRestart());
  EXPECT_EQ(Launches(1, 5000), 1);
  EXPECT_EQ(restartTick_, reference);  // the stall launch never moves it
  EXPECT_TRUE(NeedRestart());   // and repeats while the stall lasts
  EXPECT_EQ(Launches(2, 5000), 2) << "the repeated launch ran the script once more";
}

// Under systemd the service's user may not restart the unit: a stall ends
// the run with a restart request (the process then exits in failure and
// Restart= brings it back) and restart.sh is not launched.
TEST_F(WatchdogTest, UnderSystemdAStallEndsTheRunInsteadOfLaunchingTheScript) {
  Exec("insert into videro_node(id,ip) values(1,'127.0.0.1');"
       "insert into videro_domain(hostname) values('a.example.com')");
  ASSERT_TRUE(QueryAllNodes(shared_.get(), &nodes_).ok());
  restartTick_ = 1;
  clock_.AdvanceMs(kStallWaitMs * 2);
  NewestRowAged(kStallSeconds + 1);
  SetSupervisorRestarts(true);
  EXPECT_TRUE(NeedRestart());
  EXPECT_TRUE(RestartRequested());
  EXPECT_TRUE(StopRequested()) << "the run ends as on a stop";
  EXPECT_EQ(Launches(1, 1000), 0) << "restart.sh is left alone";
  SetSupervisorRestarts(false);
}

TEST_F(WatchdogTest, ClockBehindTheNewestRowNeverLaunches) {
  NewestRowAged(-10);
  restartTick_ = 1;
  clock_.AdvanceMs(kStallWaitMs * 2);
  EXPECT_FALSE(NeedRestart());
}

TEST_F(WatchdogTest, FailedQueriesReportAndDoNotLaunch) {
  Exec("drop table domain_stat_host_bandwidth; drop table videro_domain");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(NeedRestart());
  int32_t domains = 0;
  EXPECT_EQ(getDomainCount(shared_.get(), &domains).code(), Status::Code::kDatabase);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "isNeedRestart,mysql_query return failed.\r\n"
            "getDomainCount,mysql_query return failed.\r\n");
}

TEST_F(WatchdogTest, DailyLaunchAtTenPastSixOnlyAfterAnHour) {
  const int64_t day = kStartWall + 5 * 3600 + 9 * 60 + 30;  // 05:09:30 local time
  platform::SimulatedClock clock(day, 1000);
  shared_->clock = &clock;
  struct Step {
    int64_t at;  // seconds after 05:09:30
    bool launches;
  } steps[] = {
      {0, false},                 // 05:09:30 sets the reference
      {3600, false},              // 06:09:30: an hour later, but not 06:10
      {3630, true},               // 06:10:00
      {3660, false},              // 06:10:30: within the hour of that launch
      {86400 + 3600, false},      // 06:09:30 the next day
      {86400 + 3635, true},       // 06:10:05
  };
  int launches = 0;
  for (const Step& s : steps) {
    clock.AdvanceMs(static_cast<uint64_t>(s.at * 1000 - (clock.Now() - day) * 1000));
    uint32_t before = restartTick_;
    checkDailyRestart(shared_.get(), &restartTick_);
    if (s.launches) ++launches;
    if (s.launches || before == 0) {
      EXPECT_EQ(restartTick_, clock.TickCount()) << s.at;
    } else {
      EXPECT_EQ(restartTick_, before) << s.at;
    }
    EXPECT_EQ(Launches(launches, s.launches ? 5000 : 100), launches) << s.at;
  }
}

}  // namespace
