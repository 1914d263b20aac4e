// The rules of a cycle without a database: the jobs write into a recording
// row sink, their records are filled by hand (no table to load them from),
// and the nodes are simulated over loopback HTTP. Figures are worked by
// hand from the simulated rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log/metrics.h"
#include "node_sim_fixture.h"
#include "platform/process.h"
#include "stat/committed_rows.h"
#include "stat/cycle_report.h"
#include "stat/domain_stat.h"
#include "stat/node_poller.h"
#include "stat/node_stat.h"
#include "store/registry.h"
#include "store/rows.h"

namespace {

constexpr double kMebi = 1048576.0;

// Two nodes of group 1, each serving a.example.com (1 MiB/s down, 10
// requests/s) and b.example.com (2 MiB/s down, 1 request/s); a.example.com
// and b.example.com are domains of purchase 5.
constexpr char kNodes[] = R"({"count": 2, "password": "pw", "session_prefix": "s-",
  "rates": {"send_kb": 1024, "recv_kb": 0, "send_to_response_kb": 0, "recv_from_response_kb": 0},
  "hosts": [{"host": "a.example.com", "download": 1048576, "request": 10},
            {"host": "b.example.com", "download": 2097152, "request": 1}]})";

class CycleRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    sim_ = apitest::StartNodes(kNodes);
    ASSERT_TRUE(sim_);
    shared_.clock = &clock_;
  }

  // The node records a load of videro_node would give.
  void AddNodes(NodeMap* nodes) {
    for (size_t i = 0; i < 2; ++i) {
      auto node = std::make_unique<NodeRecord>();
      node->id = static_cast<int32_t>(i + 1);
      node->groupId = 1;
      node->stale = false;
      CopyField(node->password, "pw");
      apitest::PointAt(node.get(), *sim_, i);
      (*nodes)[node->id] = std::move(node);
    }
  }

  void Minute() {
    sim_->AdvanceMs(60000);
    clock_.AdvanceMs(60000);
  }

  apitest::ScratchLog log_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  platform::SimulatedClock clock_{1764547200, 1000};
  SharedState shared_{"/nonexistent/davoruv.ini"};
  RecordingRowSink rows_;
};

TEST_F(CycleRulesTest, DomainRowsFromTheSecondCycleAndPurchasesOnlyFromWrittenRows) {
  DomainStatJob job(&shared_, &rows_);
  AddNodes(&job.nodes());
  for (const char* host : {"a.example.com", "b.example.com"}) {
    auto domain = std::make_unique<DomainRecord>();
    domain->id = host[0] == 'a' ? 1 : 2;
    domain->hostname = host;
    domain->groupId = 1;
    domain->buyId = 5;
    domain->stale = 0;
    job.domains()[MakeDomainKey(host, 1)] = std::move(domain);
  }
  auto buy = std::make_unique<Purchase>();
  buy->id = 5;
  buy->stale = false;
  job.buys()[5] = std::move(buy);

  // The first cycle logs in (no session yet) and only collects.
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  EXPECT_TRUE(rows_.calls.empty());

  // Two nodes over 60 s: a 2 x 60 MiB and 2 x 600 requests, b 2 x 120 MiB
  // and 2 x 60 requests; the purchase is their sum.
  Minute();
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(rows_.domainBandwidth.size(), 2u);
  EXPECT_DOUBLE_EQ(rows_.domainBandwidth[0].downIncrease, 120);
  EXPECT_EQ(rows_.domainBandwidth[0].requestCountIncrease, 1200);
  EXPECT_DOUBLE_EQ(rows_.domainBandwidth[1].downIncrease, 240);
  EXPECT_DOUBLE_EQ(rows_.domainBandwidth[1].bandwidthDown, 2 * 16.0);  // 2 MiB/s = 16 Mbit/s
  ASSERT_EQ(rows_.productBandwidth.size(), 1u);
  EXPECT_DOUBLE_EQ(rows_.productBandwidth[0].downIncrease, 360);
  EXPECT_EQ(rows_.productBandwidth[0].requestCountIncrease, 1320);

  // a's row fails: the purchase gets only b's figures, a keeps its sums.
  rows_.FailNext(RecordingRowSink::Kind::kDomainBandwidth, 1);
  Minute();
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(rows_.domainBandwidth.size(), 3u);
  EXPECT_EQ(rows_.domainBandwidth[2].host, "b.example.com");
  ASSERT_EQ(rows_.productBandwidth.size(), 2u);
  EXPECT_DOUBLE_EQ(rows_.productBandwidth[1].downIncrease, 240);

  // Next cycle: a's row carries both minutes, and the purchase both rows.
  Minute();
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(rows_.domainBandwidth.size(), 5u);
  EXPECT_EQ(rows_.domainBandwidth[3].host, "a.example.com");
  EXPECT_DOUBLE_EQ(rows_.domainBandwidth[3].downIncrease, 240);
  EXPECT_EQ(rows_.domainBandwidth[3].requestCountIncrease, 2400);
  EXPECT_DOUBLE_EQ(rows_.productBandwidth[2].downIncrease, 480);
  EXPECT_EQ(rows_.productBandwidth[2].time, clock_.Now());
  EXPECT_EQ(shared_.domainStatDone.load(), 1);
}

TEST_F(CycleRulesTest, NodeRowsGatedByFirstReadingClosedNodesAndTheTotals) {
  NodeStatJob job(&shared_, &rows_);
  AddNodes(&job.nodes());
  job.nodes().at(2)->closed = true;

  // First reading: no node row, a totals row of zeros.
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  EXPECT_TRUE(rows_.realtime.empty());
  ASSERT_EQ(rows_.totals.size(), 1u);
  EXPECT_EQ(rows_.totals[0].figures.bandwidthDown, 0);

  // 1024 KB/s over 60 s: 8 Mbit/s and 60 MB for node 1; node 2 is closed.
  Minute();
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(rows_.realtime.size(), 1u);
  EXPECT_EQ(rows_.realtime[0].nodeId, 1);
  EXPECT_DOUBLE_EQ(rows_.realtime[0].figures.bandwidthDown, 8);
  EXPECT_DOUBLE_EQ(rows_.realtime[0].figures.downIncrease, 61440);  // KB
  ASSERT_EQ(rows_.totals.size(), 2u);
  EXPECT_DOUBLE_EQ(rows_.totals[1].figures.downIncrease, 60);  // MB
  EXPECT_EQ(rows_.totals[1].time, clock_.Now());

  // The node refuses connections: no row, but its figures still count in
  // the totals.
  const int64_t lastAnswer = clock_.Now();
  ASSERT_TRUE(sim_->SetDown(0, true, nullptr));
  Minute();
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  EXPECT_EQ(rows_.realtime.size(), 1u);
  ASSERT_EQ(rows_.totals.size(), 3u);
  EXPECT_DOUBLE_EQ(rows_.totals[2].figures.bandwidthDown, 8);

  // What operators see: the status page's nodes and one health line.
  const metrics::Snapshot seen = metrics::GlobalMetrics().Read();
  ASSERT_EQ(seen.nodes.size(), 2u);
  EXPECT_EQ(seen.nodes[0].state, metrics::NodeState::kDown);
  EXPECT_EQ(seen.nodes[0].lastError, "connection refused");
  EXPECT_EQ(seen.nodes[0].lastAnswerUnix, lastAnswer);
  EXPECT_EQ(seen.nodes[1].state, metrics::NodeState::kClosed);
  const std::string address = "127.0.0.1:" + std::to_string(sim_->NodePort(0));
  const std::string log = log_.Read();
  EXPECT_NE(log.find("warning: node 1 (" + address + ") is failing: connection refused"),
            std::string::npos)
      << log;

  // It answers again: one notice with how long it was down.
  ASSERT_TRUE(sim_->SetDown(0, false, nullptr));
  Minute();
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  EXPECT_NE(log_.Read().find("notice: node 1 (" + address + ") answers again after 1m00s down"),
            std::string::npos)
      << log_.Read();
  EXPECT_EQ(metrics::GlobalMetrics().Read().nodes[0].state, metrics::NodeState::kUp);
}

}  // namespace

namespace {

// A node's byte counters or its tick going backwards while its start time
// stays: the reading is the new base, no row (kWentBack keeps the previous
// figures for the totals' bandwidth), and the next reading counts from it.
// Computing changes nothing until the result is adopted.
TEST(RealtimeCountersTest, CountersOrTickGoingBackwardsAreANewBase) {
  struct Case {
    const char* name;
    int64_t tick;                        // the third reading's; the second's: 120000
    int64_t send, recv, sendUp, recvUp;  // the third reading's; the first: 6000 each
  } cases[] = {
      {"send back by one", 180000, 5999, 6000, 6000, 6000},
      {"recv to zero", 180000, 6000, 0, 6000, 6000},
      {"origin counters back", 180000, 6000, 6000, 10, 20},
      {"all back at once", 180000, 1, 1, 1, 1},
      {"tick wrapped", 5000, 70000, 6000, 6000, 6000},
      {"tick back by one", 119999, 70000, 6000, 6000, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeEntry first;
    CopyField(first.startTime, "2026-12-01 00:00:00");
    first.currentTickCount = 60000;
    first.totalSendKB = first.totalRecvKB = first.totalSendToResponseKB =
        first.totalRecvFromResponseKB = 6000;
    RealtimeEntry last;
    RealtimeResult r = ComputeRealtimeReading(first, 1, last);
    ASSERT_EQ(r.variant, RealtimeVariant::kFirst);
    EXPECT_EQ(last.startTime[0], '\0');  // computing changed nothing
    last = r.next;
    // A minute at 1024 KB/s down: 8 Mbit/s, the figures of the first interval.
    RealtimeEntry second = first;
    second.currentTickCount = 120000;
    second.totalSendKB = first.totalSendKB + 61440;
    r = ComputeRealtimeReading(second, 1, last);
    ASSERT_EQ(r.variant, RealtimeVariant::kContinued);
    EXPECT_DOUBLE_EQ(r.next.bandwidthDown, 8);
    last = r.next;

    RealtimeEntry back = second;
    back.currentTickCount = c.tick;
    back.totalSendKB = c.send;
    back.totalRecvKB = c.recv;
    back.totalSendToResponseKB = c.sendUp;
    back.totalRecvFromResponseKB = c.recvUp;
    r = ComputeRealtimeReading(back, 1, last);
    EXPECT_EQ(r.variant, RealtimeVariant::kWentBack);
    EXPECT_FALSE(WritesRow(r.variant));
    EXPECT_EQ(r.next.totalSendKB, c.send);         // the new base
    EXPECT_EQ(r.next.currentTickCount, c.tick);
    EXPECT_DOUBLE_EQ(r.next.bandwidthDown, 8);     // the previous figures stay
    last = r.next;

    // Forward again: 512 KB/s down over the next minute.
    RealtimeEntry forward = back;
    forward.currentTickCount = c.tick + 60000;
    forward.totalSendKB = c.send + 30720;
    r = ComputeRealtimeReading(forward, 1, last);
    ASSERT_EQ(r.variant, RealtimeVariant::kContinued);
    EXPECT_DOUBLE_EQ(r.next.bandwidthDown, 4);
    EXPECT_DOUBLE_EQ(r.next.downIncrease, 30720);
    EXPECT_DOUBLE_EQ(r.next.upIncrease, 0);
  }
}

// The node and the domain job poll at the same time: together, with the
// descriptors kept free for the database, the log and the listener, they
// never plan for more descriptors than the process may open.
TEST(DescriptorShareTest, BothPollingJobsTogetherStayWithinTheLimit) {
  const uint64_t limit = platform::RaiseDescriptorLimit();
  ASSERT_GT(limit, 0u);
  const uint64_t perJob = InFlightAllowedByDescriptors();
  EXPECT_GE(perJob, 1u);
  if (limit > 2 * 64) {
    EXPECT_LE(2 * perJob + 64, limit) << "per job " << perJob << " of " << limit;
  }
}

}  // namespace

namespace {

// A row of a cycle counts only once its transaction committed: a failed
// statement fails its row alone, a failed commit fails every row of its
// transaction and none of them is adopted or kept; the other transactions
// are not touched.
TEST(WriteCommittedTest, RowsCountOnlyOnceTheirTransactionCommitted) {
  const struct {
    const char* name;
    size_t rows, perTransaction;
    std::vector<size_t> failedStatements;
    int failedCommits;  // the first ones
    std::vector<size_t> wantAdopted;
    int wantFailed;
  } kCases[] = {
      {"all rows, three transactions", 5, 2, {}, 0, {0, 1, 2, 3, 4}, 0},
      {"a failed statement fails alone", 5, 2, {1}, 0, {0, 2, 3, 4}, 1},
      {"a failed commit fails its transaction", 5, 2, {}, 1, {2, 3, 4}, 2},
      {"both in one transaction", 5, 2, {1}, 1, {2, 3, 4}, 2},
      {"one transaction for all", 5, 10, {3}, 1, {}, 5},
  };
  SharedState shared("/nonexistent/davoruv.ini");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingRowSink sink;
    sink.FailNext(RecordingRowSink::Kind::kCommit, c.failedCommits);
    std::vector<size_t> adopted;
    testing::internal::CaptureStdout();
    const CommittedRows result = WriteCommitted(
        &shared, SharedState::kNodeJob, &sink, c.rows, c.perTransaction,
        [&](size_t from, size_t to, RowSink* rows, const RowFailed& failed) {
          for (size_t i = from; i < to; ++i) {
            TotalsRow row;
            row.time = static_cast<int64_t>(i);
            const bool refused = std::find(c.failedStatements.begin(), c.failedStatements.end(),
                                           i) != c.failedStatements.end();
            if (refused || !rows->InsertTotals(row).ok()) failed(i);
          }
        },
        [&](size_t i) { adopted.push_back(i); });
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(adopted, c.wantAdopted);
    EXPECT_EQ(result.written, static_cast<int>(c.wantAdopted.size()));
    EXPECT_EQ(result.failed, c.wantFailed);
    EXPECT_FALSE(result.stopped);
    // The sink keeps exactly the adopted rows.
    std::vector<size_t> kept;
    for (const TotalsRow& row : sink.totals) kept.push_back(static_cast<size_t>(row.time));
    EXPECT_EQ(kept, c.wantAdopted);
    EXPECT_EQ(console.find("RunZelStat,") == 0, c.failedCommits > 0) << console;
  }
}

}  // namespace

namespace {

// The summary line names every kind with its own count, in a fixed order
// that log readers' scripts rely on; the metrics get the same counts.
TEST(CycleSummaryTest, EveryFailureKindWithItsOwnCount) {
  PollCounts counts;
  counts.Add(NodeOutcome{Status::Ok()});
  const NodeFailure kinds[] = {NodeFailure::kRefused, NodeFailure::kTimeout,
                               NodeFailure::kBadAnswer, NodeFailure::kErrorCode,
                               NodeFailure::kNoAddress};
  for (size_t k = 0; k < std::size(kinds); ++k) {
    for (size_t n = 0; n <= k; ++n) {
      NodeOutcome failed;
      failed.failure = kinds[k];
      failed.loginTried = kinds[k] == NodeFailure::kErrorCode && n == 0;
      counts.Add(failed);
    }
  }
  apitest::ScratchLog log;
  LogCycleSummary("node", counts, 7, 250);
  EXPECT_NE(log.Read().find("notice: node cycle,asked=16,answered=1,failed=15(refused=1,"
                            "timeout=2,bad_answer=3,error_code=4,no_address=5),logins=1,"
                            "rows=7,duration_ms=250\r\n"),
            std::string::npos)
      << log.Read();

  ReportCycle(metrics::Job::kDomain, counts, 7, 1764547200, 250, true);
  const metrics::CycleReport seen = metrics::GlobalMetrics().Read().jobs[1].lastCycle;
  EXPECT_EQ(seen.nodesAsked, 16);
  EXPECT_EQ(seen.TotalFailed(), 15);
  EXPECT_EQ(seen.nodesFailed[NodeFailure::kTimeout], 2);
  EXPECT_EQ(seen.nodesFailed[NodeFailure::kNoAddress], 5);
}

}  // namespace
