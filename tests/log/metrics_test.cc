/*
 * Tests metrics::Metrics, which gathers job cycles, row counts, database and node state, and
 * system totals from any thread. It exposes them in two ways: RenderPrometheus text, checked here
 * line by line with HasLine, and Read snapshots for the status page. SampleCycle, SampleTotals and
 * FeedEverything build reports with known numbers, so expected sums can be traced. A simulated
 * clock started at kWall makes the time gauges exact, and the last test checks the text with
 * promtool when it is installed.
 */
#include "log/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using metrics::CycleReport;
using metrics::Job;
using metrics::Metrics;
using metrics::NodeState;
using metrics::NodeStatus;
using metrics::Outcome;
using metrics::Role;
using metrics::Table;

// Seconds since the epoch at which every simulated clock in these tests starts.
constexpr int64_t kWall = 1767596889;  // 2026-01-05 07:08:09 UTC

// Whole-line equality, so an expected "... 1" cannot match a line ending in "10".
bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

CycleReport SampleCycle() {
  CycleReport c;
  // Starts 60 s before the clock.
  c.startUnix = kWall - 60;
  c.durationSeconds = 2.5;
  c.outcome = Outcome::kCompleted;
  c.nodesAsked = 10;
  c.nodesAnswered = 7;
  // Three failures, two of them time-outs, in a cycle that asked 10 nodes and got 7 answers.
  c.AddFailure(NodeFailure::kTimeout);
  c.AddFailure(NodeFailure::kTimeout);
  c.AddFailure(NodeFailure::kErrorCode);
  c.logins = 1;
  c.rowsWritten = 8;
  return c;
}

metrics::SystemTotals SampleTotals() {
  metrics::SystemTotals totals;
  totals.timeUnix = kWall - 60;
  totals.client.bandwidthDown = 1234.5;
  totals.client.bandwidthUp = 12.25;
  totals.origin.bandwidthDown = 0.001;
  totals.origin.bandwidthUp = 321;
  return totals;
}

// Everything a busy service reports, so that every family has samples.
void FeedEverything(Metrics* m) {
  m->SetJobInterval(Job::kNode, 60);
  // Interval 0 for the snapshot job, and a non-zero one for node.
  m->SetJobInterval(Job::kSnapshot, 0);
  m->RecordCycle(Job::kNode, SampleCycle());
  CycleReport stopped = SampleCycle();
  stopped.outcome = Outcome::kStopped;
  m->RecordCycle(Job::kDomain, stopped);
  m->AddRows(Table::kRealtimeList, 7, 0);
  m->AddRows(Table::kHostBandwidth, 3, 2);
  m->AddDatabaseReconnect(Job::kSnapshot);
  m->AddDatabaseError(Job::kSnapshot);
  m->SetDatabaseUp(Job::kNode, true);
  m->SetDatabaseUp(Job::kSnapshot, false);
  m->SetSnapshotQueueLength(42);
  m->AddSnapshotDrops(5);
  m->AddCrontabCall(true);
  m->AddCrontabCall(false);
  NodeStatus n;
  n.id = 3;
  // Quotes, a newline and angle brackets test escaping when promtool checks the busy output.
  n.name = "edge \"three\"\n<script>";
  n.state = NodeState::kDown;
  m->UpdateNode(n);
  m->RecordTotals(SampleTotals(), true);
}

TEST(MetricsTest, CountersAccumulateAndLastCycleGaugesFollowTheLatest) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock, "1.2.3");
  // Totals over the two node cycles: requests 10+10=20, answers 7+10=17, logins 1+1=2. Failures
  // come only from the first cycle, because the second has none.
  m.RecordCycle(Job::kNode, SampleCycle());
  CycleReport second = SampleCycle();
  second.startUnix = kWall;
  second.durationSeconds = 0.125;
  second.outcome = Outcome::kFailed;
  second.nodesAnswered = 10;
  // The last-cycle gauge shows 0 failed nodes, while the failure counters keep the first cycle's 2
  // time-outs and 1 error code.
  second.nodesFailed = FailureCounts();
  m.RecordCycle(Job::kNode, second);
  m.AddRows(Table::kRealtimeListAll, 1, 0);
  // Successes and failures add up separately: 1 row written and 4 failed for the table.
  m.AddRows(Table::kRealtimeListAll, 0, 4);
  m.AddCrontabCall(false);
  m.SetJobInterval(Job::kDomain, 300);

  const std::string text = m.RenderPrometheus();
  const char* expected[] = {
      "davoruv_build_info{version=\"1.2.3\"} 1",
      "davoruv_start_time_seconds 1767596889",
      "davoruv_job_interval_seconds{job=\"domain\"} 300",
      "davoruv_cycles_total{job=\"node\",outcome=\"completed\"} 1",
      "davoruv_cycles_total{job=\"node\",outcome=\"failed\"} 1",
      "davoruv_cycles_total{job=\"domain\",outcome=\"completed\"} 0",
      "davoruv_node_requests_total{job=\"node\"} 20",
      "davoruv_node_answers_total{job=\"node\"} 17",
      "davoruv_node_failures_total{job=\"node\",kind=\"timeout\"} 2",
      "davoruv_node_failures_total{job=\"node\",kind=\"error_code\"} 1",
      "davoruv_node_logins_total{job=\"node\"} 2",
      "davoruv_last_cycle_start_time_seconds{job=\"node\"} 1767596889",
      "davoruv_last_cycle_duration_seconds{job=\"node\"} 0.125",
      "davoruv_last_cycle_nodes_failed{job=\"node\"} 0",
      "davoruv_last_cycle_outcome{job=\"node\",outcome=\"failed\"} 1",
      "davoruv_last_cycle_outcome{job=\"node\",outcome=\"completed\"} 0",
      "davoruv_rows_written_total{table=\"realtime_list_all\"} 1",
      "davoruv_rows_failed_total{table=\"realtime_list_all\"} 4",
      "davoruv_last_row_written_time_seconds 1767596889",
      "davoruv_crontab_calls_total{result=\"failed\"} 1",
  };
  for (const char* line : expected) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  // A job without a cycle has no last-cycle figures (a 0 start time would
  // read as 1970).
  EXPECT_EQ(text.find("davoruv_last_cycle_start_time_seconds{job=\"domain\"}"),
            std::string::npos);
  // No database_up series appears for any job until SetDatabaseUp is called.
  EXPECT_EQ(text.find("davoruv_database_up{"), std::string::npos);
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock, "1.0 \"beta\"\\x\nnext");
  EXPECT_TRUE(HasLine(m.RenderPrometheus(),
                      "davoruv_build_info{version=\"1.0 \\\"beta\\\"\\\\x\\nnext\"} 1"));
}

// Writing without the lock or holding it is 1; standing by is 0, on the
// status page as well.
TEST(MetricsTest, ActiveGaugeAndRoleFollowTheDatabaseLock) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock);
  // A new Metrics starts in kLockOff, which counts as active.
  EXPECT_TRUE(HasLine(m.RenderPrometheus(), "davoruv_active 1"));
  EXPECT_EQ(m.Read().role, Role::kLockOff);
  m.SetRole(Role::kStandby);
  EXPECT_TRUE(HasLine(m.RenderPrometheus(), "davoruv_active 0"));
  EXPECT_EQ(m.Read().role, Role::kStandby);
  m.SetRole(Role::kActive);
  EXPECT_TRUE(HasLine(m.RenderPrometheus(), "davoruv_active 1"));
}

TEST(MetricsTest, StatusSnapshotCarriesNodesAndForgetsVanishedOnes) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock);
  // Inserted out of order. The snapshot lists nodes by ascending id.
  for (int32_t id : {5, 1, 9}) {
    NodeStatus n;
    n.id = id;
    n.name = "n" + std::to_string(id);
    n.state = NodeState::kUp;
    n.lastLoginUnix = kWall - 100;
    m.UpdateNode(n);
  }
  NodeStatus again;
  again.id = 5;
  again.state = NodeState::kDown;
  again.lastError = "time-out";
  // A second update for id 5 replaces its state and error.
  m.UpdateNode(again);
  // Node 9 is not in the kept set, so it disappears from the snapshot and the node gauges.
  m.ForgetNodesExcept({1, 5});

  metrics::Snapshot s = m.Read();
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.nodes[0].id, 1);
  // Age is now minus the last login: 100 s.
  EXPECT_EQ(metrics::SessionAgeSeconds(s.nodes[0], s.nowUnix), 100);
  EXPECT_EQ(s.nodes[1].id, 5);
  EXPECT_EQ(s.nodes[1].state, NodeState::kDown);
  EXPECT_EQ(s.nodes[1].lastError, "time-out");
  // After its second update node 5 has no login time, which SessionAgeSeconds reports as -1.
  EXPECT_EQ(metrics::SessionAgeSeconds(s.nodes[1], s.nowUnix), -1);
  EXPECT_TRUE(HasLine(m.RenderPrometheus(), "davoruv_nodes{state=\"down\"} 1"));
}

TEST(MetricsTest, SystemTotalsAreGaugesOnceARowIsWritten) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock);
  metrics::SystemTotals totals = SampleTotals();
  // A cycle whose row failed: no figures to show yet.
  m.RecordTotals(totals, false);
  EXPECT_EQ(m.RenderPrometheus().find("davoruv_system_bandwidth"), std::string::npos);
  m.RecordTotals(totals, true);
  const std::string text = m.RenderPrometheus();
  // Worked: 1234.5 × 131072 = 161808384 and 0.001 × 131072 = 131.072. The time gauge is kWall -
  // 60.
  const char* lines[] = {
      // The rows' Mbit/s are 2^20 bits per second: 131072 bytes.
      "davoruv_system_bandwidth_bytes_per_second{side=\"client\",direction=\"down\"} 161808384",
      "davoruv_system_bandwidth_bytes_per_second{side=\"client\",direction=\"up\"} 1605632",
      "davoruv_system_bandwidth_bytes_per_second{side=\"origin\",direction=\"down\"} 131.072",
      "davoruv_system_bandwidth_bytes_per_second{side=\"origin\",direction=\"up\"} 42074112",
      "davoruv_system_totals_time_seconds 1767596829",
  };
  for (const char* line : lines) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  // A later failed row leaves the gauges at the last written row.
  totals.client.bandwidthDown = 1;
  // The failed row's value 1 must not replace the last written 1234.5.
  m.RecordTotals(totals, false);
  EXPECT_TRUE(HasLine(m.RenderPrometheus(), lines[0]));
}

TEST(MetricsTest, HistoryHoldsAtMostADayAndTheLastPointsCount) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock);
  metrics::SystemTotals totals;
  // Two days of 30 s cycles: the history keeps the newest 1440 points.
  for (int i = 0; i < 5760; ++i) {
    totals.timeUnix = kWall + i * 30;
    totals.client.bandwidthDown = i;
    m.RecordTotals(totals, i % 7 != 0);
  }
  metrics::Snapshot s = m.Read();
  ASSERT_EQ(s.history.size(), Metrics::kHistoryPoints);
  EXPECT_EQ(s.history.back().timeUnix, kWall + 5759 * 30);
  EXPECT_EQ(s.history.front().timeUnix, kWall + (5760 - 1440) * 30);
  EXPECT_EQ(s.history.back().bandwidthDown, 5759);
  // 5754 is a multiple of 7, so that row was recorded as failed. It stays in the history with
  // written false.
  EXPECT_FALSE(s.history[5754 - (5760 - 1440)].written) << "a failed row stays a gap";
  // Ten-minute cycles: a day's span bounds the history before the count.
  Metrics slow(&clock);
  // 300 points 600 s apart. 144 of them remain, indices 156 to 299: index 155 lies exactly 86400 s
  // before the newest and is dropped.
  for (int i = 0; i < 300; ++i) {
    totals.timeUnix = kWall + i * 600;
    slow.RecordTotals(totals, true);
  }
  s = slow.Read();
  ASSERT_EQ(s.history.size(), 144u);
  EXPECT_EQ(s.history.front().timeUnix, kWall + 156 * 600);
}

TEST(MetricsTest, NodeRowSurvivesStatusUpdatesAndDomainCycleKeepsTheLargest) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock);
  metrics::Figures row;
  row.bandwidthDown = 8.5;
  row.trafficUp = 2;
  // Recorded before the node has any status, and the later UpdateNode must keep this row.
  m.RecordNodeRow(7, kWall - 60, row);
  NodeStatus n;
  n.id = 7;
  n.name = "edge-7";
  n.state = NodeState::kDown;
  m.UpdateNode(n);
  metrics::Snapshot s = m.Read();
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].name, "edge-7");
  EXPECT_EQ(s.nodes[0].lastRowUnix, kWall - 60);
  EXPECT_EQ(s.nodes[0].lastRow.bandwidthDown, 8.5);
  EXPECT_EQ(s.nodes[0].lastRow.trafficUp, 2);

  // 100 domains offered in a shuffled order; the 3 largest by down plus up
  // are kept, largest first; equal purchases by id.
  metrics::DomainCycleFigures cycle(kWall, 3, 2);
  for (int i = 0; i < 100; ++i) {
    const int k = (i * 37) % 100;
    metrics::DomainFigures d;
    d.host = "h" + std::to_string(k);
    d.figures.bandwidthDown = k == 98 ? 95 : k;
    d.figures.bandwidthUp = k == 98 ? 9.5 : 0;
    cycle.AddDomain(d);
    metrics::PurchaseFigures p;
    p.buyId = k;
    p.figures.bandwidthUp = k % 50;
    cycle.AddPurchase(p);
  }
  m.RecordDomainCycle(cycle);
  s = m.Read();
  ASSERT_TRUE(s.hasDomainCycle);
  // The row counts cover all 100 offered rows, not only the ones kept.
  EXPECT_EQ(s.domainCycle.domainRows(), 100);
  EXPECT_EQ(s.domainCycle.purchaseRows(), 100);
  const auto domains = s.domainCycle.Domains();
  ASSERT_EQ(domains.size(), 3u);
  EXPECT_EQ(domains[0].host, "h98");  // 95 + 9.5
  EXPECT_EQ(domains[1].host, "h99");
  EXPECT_EQ(domains[2].host, "h97");
  const auto purchases = s.domainCycle.Purchases();
  ASSERT_EQ(purchases.size(), 2u);
  EXPECT_EQ(purchases[0].buyId, 49);
  EXPECT_EQ(purchases[1].buyId, 99);
}

TEST(MetricsTest, ReportsFromManyThreadsAllCount) {
  Metrics m;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kRounds; ++i) {
        m.AddRows(Table::kDomainStatTemp, 1, 0);
        // t % kJobCount spreads the errors over several jobs, so only the sum over all jobs is
        // fixed: 4 × 2000.
        m.AddDatabaseError(static_cast<Job>(t % metrics::kJobCount));
        metrics::SystemTotals totals;
        totals.timeUnix = i;
        m.RecordTotals(totals, true);
        // Occasional renders and reads run while other threads still write.
        if (i % 100 == 0) {
          m.RenderPrometheus();
          m.Read();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(HasLine(m.RenderPrometheus(),
                      "davoruv_rows_written_total{table=\"domain_stat_temp\"} 8000"));
  uint64_t errors = 0;
  metrics::Snapshot s = m.Read();
  for (const auto& job : s.jobs) errors += job.databaseErrors;
  EXPECT_EQ(errors, 8000u);
}

// Runs promtool with text on its standard input; its exit status and output.
int RunPromtool(const std::string& text, std::string* output) {
  char path[] = "/tmp/davoruv-metrics-XXXXXX";
  // The temporary file only receives promtool's output and is reopened by the shell redirection.
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  const std::string command = "promtool check metrics > " + std::string(path) + " 2>&1";
  // Mode "w" connects the text to promtool's standard input, and its output goes to the temporary
  // file.
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  fwrite(text.data(), 1, text.size(), pipe);
  // pclose waits for the shell and returns its wait status, which the return line decodes.
  const int status = pclose(pipe);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  *output = s.str();
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MetricsTest, PromtoolAcceptsTheOutput) {
  if (system("command -v promtool > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  platform::SimulatedClock clock(kWall, 1000);
  Metrics fresh(&clock);
  Metrics busy(&clock, "0.1.0 \"quoted\"");
  FeedEverything(&busy);
  // An empty instance and one with samples in every family must both pass.
  for (const Metrics* m : {&fresh, &busy}) {
    std::string output;
    const std::string text = m->RenderPrometheus();
    EXPECT_EQ(RunPromtool(text, &output), 0) << output << "\n" << text;
    // No output means promtool printed no warnings either.
    EXPECT_EQ(output, "") << text;
  }
}

}  // namespace
