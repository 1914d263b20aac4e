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
using metrics::FailKind;
using metrics::Job;
using metrics::Metrics;
using metrics::NodeState;
using metrics::NodeStatus;
using metrics::Outcome;
using metrics::Role;
using metrics::Table;

constexpr int64_t kWall = 1767596889;  // 2026-01-05 07:08:09 UTC

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

CycleReport SampleCycle() {
  CycleReport c;
  c.startUnix = kWall - 60;
  c.durationSeconds = 2.5;
  c.outcome = Outcome::kCompleted;
  c.nodesAsked = 10;
  c.nodesAnswered = 7;
  c.AddFailure(FailKind::kTimeout);
  c.AddFailure(FailKind::kTimeout);
  c.AddFailure(FailKind::kErrorCode);
  c.logins = 1;
  c.rowsWritten = 8;
  return c;
}

// Everything a busy service reports, so that every family has samples.
void FeedEverything(Metrics* m) {
  m->SetJobInterval(Job::kNode, 60);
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
  n.name = "edge \"three\"\n<script>";
  n.state = NodeState::kDown;
  m->UpdateNode(n);
}

TEST(MetricsTest, CountersAccumulateAndLastCycleGaugesFollowTheLatest) {
  platform::SimulatedClock clock(kWall, 1000);
  Metrics m(&clock, "1.2.3");
  m.RecordCycle(Job::kNode, SampleCycle());
  CycleReport second = SampleCycle();
  second.startUnix = kWall;
  second.durationSeconds = 0.125;
  second.outcome = Outcome::kFailed;
  second.nodesAnswered = 10;
  second.nodesFailed[static_cast<int>(FailKind::kTimeout)] = 0;
  second.nodesFailed[static_cast<int>(FailKind::kErrorCode)] = 0;
  m.RecordCycle(Job::kNode, second);
  m.AddRows(Table::kRealtimeListAll, 1, 0);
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
  m.UpdateNode(again);
  m.ForgetNodesExcept({1, 5});

  metrics::Snapshot s = m.Read();
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.nodes[0].id, 1);
  EXPECT_EQ(metrics::SessionAgeSeconds(s.nodes[0], s.nowUnix), 100);
  EXPECT_EQ(s.nodes[1].id, 5);
  EXPECT_EQ(s.nodes[1].state, NodeState::kDown);
  EXPECT_EQ(s.nodes[1].lastError, "time-out");
  EXPECT_EQ(metrics::SessionAgeSeconds(s.nodes[1], s.nowUnix), -1);
  EXPECT_TRUE(HasLine(m.RenderPrometheus(), "davoruv_nodes{state=\"down\"} 1"));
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
        m.AddDatabaseError(static_cast<Job>(t % metrics::kJobCount));
        if (i % 100 == 0) m.RenderPrometheus();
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
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  const std::string command = "promtool check metrics > " + std::string(path) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  fwrite(text.data(), 1, text.size(), pipe);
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
  for (const Metrics* m : {&fresh, &busy}) {
    std::string output;
    const std::string text = m->RenderPrometheus();
    EXPECT_EQ(RunPromtool(text, &output), 0) << output << "\n" << text;
    EXPECT_EQ(output, "") << text;
  }
}

}  // namespace
