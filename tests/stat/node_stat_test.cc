// The node realtime statistics job against the real database and simulated
// nodes over loopback HTTP.
#include "stat/node_stat.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/stop_flag.h"
#include "stat_fixture.h"

namespace {

// Per second: 1024 KB to clients, 512 KB from them, 256 KB to origins,
// 2048 KB from origins. Over 60 s with offset 1 that is 8, 4, 2 and 16
// Mbit/s, exactly.
constexpr char kThreeNodes[] = R"([{"count": 3, "password": "pw", "started_s_ago": 3600,
    "rates": {"send_kb": 1024, "recv_kb": 512, "send_to_response_kb": 256,
              "recv_from_response_kb": 2048},
    "user_connections": 10, "upstream_connections": 4}])";

class NodeStatTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartNodes(kThreeNodes);
  }

  // Runs one cycle at the service's simulated time.
  void Cycle() {
    // A new registry starts a new job: the job's records belong to one.
    if (!job_ || jobShared_ != shared_.get()) {
      job_ = std::make_unique<NodeStatJob>(shared_.get());
      jobShared_ = shared_.get();
    }
    ASSERT_TRUE(job_->RunCycle(clock_.Now()));
    clock_.AdvanceMs(60000);
  }

  std::unique_ptr<NodeStatJob> job_;
  SharedState* jobShared_ = nullptr;

  TestDb::Row NodeRow(int nodeId, const std::string& columns) {
    auto rows = db_.QueryRows("select " + columns + " from realtime_list where node_id=" +
                              std::to_string(nodeId) + " order by id desc limit 1");
    EXPECT_EQ(rows.size(), 1u) << "no row for node " << nodeId;
    return rows.empty() ? TestDb::Row() : rows[0];
  }
  static double D(const TestDb::Cell& c) { return c ? strtod(c->c_str(), nullptr) : -1; }
};

TEST_F(NodeStatTest, FirstReadingThenContinuedThenRestartedCounters) {
  struct Case {
    int offset;
    double bandwidthScale;  // client bandwidth grows with the square of the offset
    double increaseScale;
  } cases[] = {{1, 1, 1}, {2, 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("offset=" + std::to_string(c.offset));
    Exec("delete from realtime_list; delete from realtime_list_all");
    MakeRegistry("offset=" + std::to_string(c.offset));
    ASSERT_TRUE(shared_->ConnectNodeMysql().ok());

    // First reading of every node: no node rows, a totals row of zeros.
    Cycle();
    EXPECT_EQ(Count("realtime_list"), 0);
    EXPECT_EQ(Count("realtime_list_all"), 1);
    EXPECT_EQ(Number("select bandwidth_down+user_down+upstream_up from realtime_list_all"), 0);

    sim_->AdvanceMs(60000);
    int64_t cycleTime = clock_.Now();
    Cycle();
    ASSERT_EQ(Count("realtime_list"), 3);
    TestDb::Row row = NodeRow(2, "group_id,time,TotalSendKB,CurrentUserConnections,"
                                 "bandwidth_down,bandwidth_up,down_increase,up_increase,"
                                 "upstream_bandwidth_down,upstream_bandwidth_up,"
                                 "upstream_down_increase,upstream_up_increase,EndTime-StartTime");
    ASSERT_EQ(row.size(), 13u);
    EXPECT_EQ(*row[0], "1");
    EXPECT_EQ(*row[1], std::to_string(cycleTime));
    const int64_t nodeSeconds = 3600 + sim_->NowMs() / 1000;  // since node 2's counters began
    EXPECT_EQ(*row[2], std::to_string(1024 * nodeSeconds));  // running total, not a difference
    EXPECT_EQ(*row[3], "10");
    EXPECT_DOUBLE_EQ(D(row[4]), 8 * c.bandwidthScale);
    EXPECT_DOUBLE_EQ(D(row[5]), 4 * c.bandwidthScale);
    EXPECT_DOUBLE_EQ(D(row[6]), 61440 * c.increaseScale);
    EXPECT_DOUBLE_EQ(D(row[7]), 30720 * c.increaseScale);
    EXPECT_DOUBLE_EQ(D(row[8]), 2);  // the origin side is never scaled
    EXPECT_DOUBLE_EQ(D(row[9]), 16);
    EXPECT_DOUBLE_EQ(D(row[10]), 15360);
    EXPECT_DOUBLE_EQ(D(row[11]), 122880);
    EXPECT_EQ(*row[12], std::to_string(nodeSeconds));

    auto totals = db_.QueryRows(
        "select bandwidth_down,bandwidth_up,user_down,user_up,upstream_bandwidth_down,"
        "upstream_bandwidth_up,upstream_down,upstream_up from realtime_list_all "
        "order by id desc limit 1");
    ASSERT_EQ(totals.size(), 1u);
    const double expected[] = {24 * c.bandwidthScale, 12 * c.bandwidthScale,
                               180 * c.increaseScale, 90 * c.increaseScale, 6, 48, 45, 360};
    for (size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(D(totals[0][i]), expected[i]) << i;

    // Node 1 restarts its counters; 30 s later it reports the average since
    // the restart and its totals as increases, unscaled.
    ASSERT_TRUE(sim_->RestartCounters(0, "", nullptr));
    sim_->AdvanceMs(30000);
    Cycle();
    row = NodeRow(1, "bandwidth_down,down_increase,upstream_bandwidth_up,EndTime-StartTime");
    EXPECT_DOUBLE_EQ(D(row[0]), 8);
    EXPECT_DOUBLE_EQ(D(row[1]), 30720);
    EXPECT_DOUBLE_EQ(D(row[2]), 16);
    EXPECT_EQ(*row[3], "30");
    row = NodeRow(3, "bandwidth_down,down_increase");  // continued over 30 s
    EXPECT_DOUBLE_EQ(D(row[0]), 8 * c.bandwidthScale);
    EXPECT_DOUBLE_EQ(D(row[1]), 30720 * c.increaseScale);
  }
}

TEST_F(NodeStatTest, NoIntervalNoRowAndStoredReadingKept) {
  MakeRegistry();
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  Cycle();
  Cycle();  // the nodes' clock has not moved: no row
  EXPECT_EQ(Count("realtime_list"), 0);
  EXPECT_EQ(Count("realtime_list_all"), 2);
  sim_->AdvanceMs(60000);
  Cycle();
  // Counted against the first reading, which the second did not replace.
  EXPECT_EQ(Count("realtime_list"), 3);
  EXPECT_DOUBLE_EQ(Number("select max(bandwidth_down) from realtime_list"), 8);
}

TEST_F(NodeStatTest, ClosedNodeSkippedUnreachableNodeKeepsItsFiguresInTotals) {
  Exec("update videro_node set is_close=1 where id=3");
  MakeRegistry();
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  Cycle();
  sim_->AdvanceMs(60000);
  Cycle();
  EXPECT_EQ(Count("realtime_list"), 2);
  EXPECT_EQ(Number("select count(*) from realtime_list where node_id=3"), 0);

  ASSERT_TRUE(sim_->SetDown(1, true, nullptr));
  sim_->AdvanceMs(60000);
  Cycle();
  EXPECT_EQ(Number("select count(*) from realtime_list where node_id=2"), 1);  // no new row
  // Node 1 fresh, node 2 with its last figures, node 3 not at all.
  EXPECT_DOUBLE_EQ(Number("select bandwidth_down from realtime_list_all order by id desc limit 1"), 16);
  EXPECT_NE(ReadLog().find("warning: conn't connect to zelmar,node=" + sim_->NodeAddress(1) + ":" +
                           std::to_string(sim_->NodePort(1))),
            std::string::npos);
}

// A realtime answer built from a simulated node's state, with its tick and
// its TotalSendKB lowered by the given amounts.
std::string ShiftedRealtimeAnswer(const Json::Value& state, int64_t tickBack, int64_t sendBack) {
  Json::Value a(Json::objectValue);
  a["Return"] = "True";
  a["ErrorNo"] = "0";
  a["StartTime"] = state["start_time"];
  a["CurrentTime"] = state["current_time"];
  a["CurrentUserConnections"] = "10";
  a["CurrentUpstreamConnections"] = "4";
  a["TotalSendKB"] = std::to_string(state["total_send_kb"].asInt64() - sendBack);
  a["TotalRecvKB"] = std::to_string(state["total_recv_kb"].asInt64());
  a["TotalSendToResponseKB"] = std::to_string(state["total_send_to_response_kb"].asInt64());
  a["TotalRecvFromResponseKB"] = std::to_string(state["total_recv_from_response_kb"].asInt64());
  a["CurrentTickCount"] = std::to_string(state["tick"].asInt64() - tickBack);
  return Json::writeString(Json::StreamWriterBuilder(), a);
}

// A run of cycles with an outage in the middle. Over the whole run each
// node's rows add up to its counters' growth (less the one interval that a
// new base leaves uncounted), the totals' traffic adds up to the node rows',
// and every row shows the real rate.
TEST_F(NodeStatTest, OutagesLoseNoTrafficAndCountNoneTwice) {
  enum class Fault { kNone, kRowInsert, kUnreachable, kErrorAnswer, kTickBack, kCountersBack };
  const struct {
    const char* name;
    Fault fault;
    int cycles;  // how long the fault lasts
    // Node 1 restarts its counters (a new StartTime) restartMs after the
    // reading of cycle restartAt - 1; 0: it does not. Its next answer
    // counts from the restart: what it carried between its last reading
    // and the restart is gone with the old counters.
    int restartAt;
    int64_t restartMs;
  } cases[] = {
      {"no fault", Fault::kNone, 0, 0, 0},
      {"rows fail once", Fault::kRowInsert, 1, 0, 0},
      {"rows fail three cycles", Fault::kRowInsert, 3, 0, 0},
      {"node 1 unreachable once", Fault::kUnreachable, 1, 0, 0},
      {"node 1 unreachable three cycles", Fault::kUnreachable, 3, 0, 0},
      {"node 1 restarts its counters while unreachable", Fault::kUnreachable, 3, 3, 60000},
      {"node 1 restarts its counters half way after an outage", Fault::kUnreachable, 1, 3,
       30000},
      {"node 2 answers with an error", Fault::kErrorAnswer, 1, 0, 0},
      {"node 3's tick goes back", Fault::kTickBack, 3, 0, 0},
      {"node 3's counters go back", Fault::kCountersBack, 3, 0, 0},
  };
  // KB per second of each node, per traffic column.
  const struct {
    const char* column;
    const char* totalsColumn;
    double rate;
  } traffic[] = {{"down_increase", "user_down", 1024},
                 {"up_increase", "user_up", 512},
                 {"upstream_down_increase", "upstream_down", 256},
                 {"upstream_up_increase", "upstream_up", 2048}};
  const std::string kNewBaseLine = "warning: counters went backwards, taken as a new base,node=3";
  int newBases = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from realtime_list; delete from realtime_list_all");
    job_.reset();
    MakeRegistry();
    ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
    Cycle();  // first readings
    const int64_t firstCycle = clock_.Now() - 60;
    const int cyclesAfterFirst = 2 + c.cycles + 2;
    int64_t tickBack = 0;
    int64_t sendBack = 0;
    testing::internal::CaptureStdout();
    for (int i = 1; i <= cyclesAfterFirst; ++i) {
      const bool inFault = i >= 2 && i < 2 + c.cycles;
      std::string error;
      if (i == c.restartAt) {
        sim_->AdvanceMs(c.restartMs);
        ASSERT_TRUE(sim_->RestartCounters(0, "", &error)) << error;
        sim_->AdvanceMs(60000 - c.restartMs);
      } else {
        sim_->AdvanceMs(60000);
      }
      switch (c.fault) {
        case Fault::kNone:
          break;
        case Fault::kRowInsert:
          if (i == 2) Exec("rename table realtime_list to hidden_table");
          if (i == 2 + c.cycles) Exec("rename table hidden_table to realtime_list");
          break;
        case Fault::kUnreachable:
          ASSERT_TRUE(sim_->SetDown(0, inFault, &error)) << error;
          break;
        case Fault::kErrorAnswer:
          if (inFault) {
            nodesim::Fault fault;
            fault.mode = "error";
            fault.errorNo = 5;
            fault.commands = {"realtime"};
            fault.remaining = 1;
            ASSERT_TRUE(sim_->SetFault(1, fault, &error)) << error;
          }
          break;
        case Fault::kTickBack:
        case Fault::kCountersBack:
          if (i >= 2) {
            const Json::Value state = sim_->State(2)["nodes"][0];
            if (i == 2 && c.fault == Fault::kTickBack) tickBack = state["tick"].asInt64() - 1000;
            if (i == 2 && c.fault == Fault::kCountersBack) {
              sendBack = state["total_send_kb"].asInt64() - 100;
            }
            nodesim::Fault fault;
            fault.mode = "raw";
            fault.commands = {"realtime"};
            fault.remaining = 1;
            fault.body = ShiftedRealtimeAnswer(state, tickBack, sendBack);
            ASSERT_TRUE(sim_->SetFault(2, fault, &error)) << error;
          }
          break;
      }
      Cycle();
    }
    testing::internal::GetCapturedStdout();

    for (int node = 1; node <= 3; ++node) {
      SCOPED_TRACE("node " + std::to_string(node));
      const bool newBase = node == 3 && (c.fault == Fault::kTickBack ||
                                         c.fault == Fault::kCountersBack);
      // Seconds counted: every interval after the first reading, less the
      // one a new base leaves uncounted, less the span from node 1's last
      // reading (cycle 1, before the outage) to its restart.
      int64_t counted = 60 * (cyclesAfterFirst - (newBase ? 1 : 0));
      if (node == 1 && c.restartAt != 0) counted -= 60 * (c.restartAt - 2) + c.restartMs / 1000;
      for (const auto& t : traffic) {
        EXPECT_DOUBLE_EQ(Number(std::string("select sum(") + t.column +
                                ") from realtime_list where node_id=" + std::to_string(node)),
                         t.rate * static_cast<double>(counted))
            << t.column;
      }
      // A row that covers several intervals shows their rate, not their sum.
      EXPECT_EQ(Number("select count(*) from realtime_list where bandwidth_down<>8 and node_id=" +
                       std::to_string(node)),
                0);
    }
    for (const auto& t : traffic) {
      EXPECT_DOUBLE_EQ(Number(std::string("select sum(") + t.totalsColumn +
                              ") from realtime_list_all"),
                       Number(std::string("select sum(") + t.column + ") from realtime_list") /
                           1024)
          << t.totalsColumn;
    }
    // The totals keep their level through the outage (a node without an
    // answer carries its bandwidth), except in cycles whose node rows
    // failed: those nodes add nothing.
    EXPECT_EQ(Number("select count(*) from realtime_list_all where bandwidth_down<>24 and time>" +
                     std::to_string(firstCycle)),
              c.fault == Fault::kRowInsert ? c.cycles : 0);
    // One log line for the new base, whose cycle the run shows only once.
    if (c.fault == Fault::kTickBack || c.fault == Fault::kCountersBack) ++newBases;
    const std::string log = ReadLog();
    int lines = 0;
    for (size_t at = log.find(kNewBaseLine); at != std::string::npos;
         at = log.find(kNewBaseLine, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, newBases);
  }
}

TEST_F(NodeStatTest, ExpiredSessionLogsInWritesItBackAndAsksAgain) {
  MakeRegistry();
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  // No session is stored yet: every node answers 21 and is logged in.
  Cycle();
  Json::Value state = sim_->State(0);
  ASSERT_EQ(state["nodes"][0]["sessions"].size(), 1u);
  std::string first = state["nodes"][0]["sessions"][0].asString();
  EXPECT_EQ(db_.QueryScalar("select SessionID from videro_node where id=1").value_or(""), first);
  EXPECT_EQ(state["nodes"][0]["served"]["realtime"].asInt(), 2);

  ASSERT_TRUE(sim_->ExpireSessions(0, nullptr));
  sim_->AdvanceMs(60000);
  Cycle();
  std::string second = db_.QueryScalar("select SessionID from videro_node where id=1").value_or("");
  EXPECT_NE(second, first);
  EXPECT_EQ(Number("select count(*) from realtime_list where node_id=1"), 1);
  // The other nodes kept their sessions and were asked once.
  EXPECT_EQ(sim_->State(1)["nodes"][0]["served"]["sign"].asInt(), 1);
}

TEST_F(NodeStatTest, JobRunsCyclesAtItsIntervalAndStopsWithinACycle) {
  MakeRegistry();
  std::thread job([this] { NodeStatJob(shared_.get()).Run(); });
  // Simulated time races ahead; wait (in real time) for four cycles.
  for (int i = 0; i < 500 && Count("realtime_list_all") < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RaiseStop();
  job.join();
  auto times = db_.QueryRows("select time from realtime_list_all order by id");
  ASSERT_GE(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) {
    int64_t gap = std::stoll(*times[i][0]) - std::stoll(*times[i - 1][0]);
    EXPECT_GE(gap, 60);  // cycle start to cycle start, within the 200 ms poll
    EXPECT_LE(gap, 61);
  }
  EXPECT_EQ(shared_->nodeMysql, nullptr);  // closed by the job at stop
}

TEST_F(NodeStatTest, JobOffWhenIntervalIsZero) {
  MakeRegistry("zel_stat_timeval=0");
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunNodeJob(shared_.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RunZelStat return failed.\r\n");
  EXPECT_EQ(Count("realtime_list_all"), 0);
}

}  // namespace
