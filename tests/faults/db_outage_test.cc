// The database stops in the middle of a run and comes back on the same
// port: both statistics jobs keep going, reconnect by themselves, and the
// rows resume with nothing lost that the jobs keep and nothing written
// twice.
#include <gtest/gtest.h>

#include <chrono>

#include "private_db.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "stat_fixture.h"

namespace {

class DbOutageTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_.Start()) << server_.LastError();
    Json::Value config;
    config["start_time"] = Json::Int64(kStartWall);
    Json::Value& nodes = config["nodes"][0];
    nodes["count"] = 3;
    nodes["password"] = "pw";
    nodes["started_s_ago"] = 60;
    nodes["rates"]["send_kb"] = 1024;
    nodes["hosts"][0]["host"] = "a.example.com";
    nodes["hosts"][0]["download"] = 1048576;
    std::string error;
    sim_ = nodesim::NodeSim::Start(config, &error);
    ASSERT_TRUE(sim_) << error;
    for (size_t i = 0; i < sim_->node_count(); ++i) {
      ASSERT_TRUE(server_.Exec(
          "insert into videro_node(id,name,ip,admin_port,password,groupid) values(" +
          std::to_string(i + 1) + ",'n','" + sim_->NodeAddress(i) + "'," +
          std::to_string(sim_->NodePort(i)) + ",'pw',1)"))
          << server_.LastError();
    }
    ASSERT_TRUE(server_.Exec(
        "insert into videro_domain(id,hostname,buy_id,group_id) values(1,'a.example.com',5,1);"
        "insert into videro_buy(id,username,product_id) values(5,'u',1)"))
        << server_.LastError();
    shared_ = std::make_unique<SharedState>(db_.WriteIni("", server_.MysqlIniLines()));
    shared_->clock = &clock_;
    shared_->programDir = db_.dir() + "/";
  }

  PrivateDb server_;
};

// Hands every row to the job's own writer; when armed, stops the server
// after the last statement of the next transaction, before its commit.
class StopBeforeCommit : public RowSink {
 public:
  StopBeforeCommit(RowSink* rows, PrivateDb* server) : rows_(rows), server_(server) {}

  Status InsertRealtime(const RealtimeRow& row) override { return rows_->InsertRealtime(row); }
  Status InsertTotals(const TotalsRow& row) override { return rows_->InsertTotals(row); }
  Status InsertDomainBandwidth(const DomainBandwidthRow& row) override {
    return rows_->InsertDomainBandwidth(row);
  }
  Status InsertProductBandwidth(const ProductBandwidthRow& row) override {
    return rows_->InsertProductBandwidth(row);
  }
  Status UpdateSnapshot(const SnapshotRow& row, bool* matched) override {
    return rows_->UpdateSnapshot(row, matched);
  }
  Status InsertSnapshot(const SnapshotRow& row) override { return rows_->InsertSnapshot(row); }
  Status UpdateNodeSession(const NodeSessionRow& row) override {
    return rows_->UpdateNodeSession(row);
  }
  const std::string& LastStatement() const override { return rows_->LastStatement(); }
  Status WriteTransaction(const std::function<void(RowSink*)>& writes) override {
    return rows_->WriteTransaction([&](RowSink* rows) {
      writes(rows);
      if (!armed) return;
      armed = false;
      stopped = server_->Stop();
    });
  }

  bool armed = false;
  bool stopped = false;

 private:
  RowSink* const rows_;
  PrivateDb* const server_;
};

// The server goes down between a cycle's last statement and its commit:
// every row of that cycle fails, none is in the table, and the next cycle
// writes its rows once; the domain's sums of the lost cycle go with the
// next cycle's row.
TEST_F(DbOutageTest, CommitLostWithTheServerRowsWrittenOnceByTheNextCycle) {
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  NodeConnectionRowSink nodeConnection(shared_.get());
  StopBeforeCommit nodeRows(&nodeConnection, &server_);
  NodeStatJob nodeJob(shared_.get(), &nodeRows);
  std::unique_ptr<MysqlConnection> domainConnection;
  ASSERT_TRUE(ConnectMysql(shared_->settings, ConnectOptions{0, ""}, &domainConnection).ok());
  MysqlRowSink domainSink(domainConnection.get());
  StopBeforeCommit domainRows(&domainSink, &server_);
  DomainStatJob domainJob(shared_.get(), &domainRows);
  domainJob.ConnectAndLoad();
  int restarts = 0;
  auto startIfStopped = [&](StopBeforeCommit* rows) {
    if (!rows->stopped) return;
    rows->stopped = false;
    ++restarts;
    EXPECT_TRUE(server_.Start()) << server_.LastError();
  };
  auto cycles = [&] {
    EXPECT_TRUE(nodeJob.RunCycle(clock_.Now()));
    startIfStopped(&nodeRows);
    EXPECT_TRUE(domainJob.RunCycle(clock_.Now()));
    startIfStopped(&domainRows);
    sim_->AdvanceMs(60000);
    clock_.AdvanceMs(60000);
  };
  cycles();  // first readings
  nodeRows.armed = true;
  domainRows.armed = true;
  testing::internal::CaptureStdout();
  cycles();
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(restarts, 2);
  EXPECT_NE(console.find("RunZelStat,3 rows not committed: "), std::string::npos) << console;
  EXPECT_NE(console.find("RunDomainStat,1 rows not committed: "), std::string::npos) << console;
  EXPECT_EQ(server_.Count("realtime_list"), 0);
  EXPECT_EQ(server_.Count("domain_stat_host_bandwidth"), 0);
  cycles();

  EXPECT_EQ(server_.Count("realtime_list"), 3);
  EXPECT_EQ(server_.Count("(select distinct node_id from realtime_list) t"), 3);
  EXPECT_EQ(server_.Count("realtime_list where time=" + std::to_string(clock_.Now() - 60)), 3);
  // 3 nodes at 1 MiB/s: the lost minute and the next, once.
  EXPECT_EQ(server_.Scalar("select group_concat(down_increase) from domain_stat_host_bandwidth")
                .value_or(""),
            "360");
  EXPECT_EQ(
      server_.Scalar("select group_concat(down_increase) from domain_stat_product_bandwidth")
          .value_or(""),
      "360");
}

TEST_F(DbOutageTest, JobsReconnectAndRowsResumeOnceEach) {
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  SnapshotJob snapshots(shared_.get());
  ASSERT_TRUE(snapshots.Connect());
  NodeStatJob nodeJob(shared_.get());
  DomainStatJob job(shared_.get());
  job.ConnectAndLoad();
  auto cycle = [&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(nodeJob.RunCycle(clock_.Now()));
    EXPECT_TRUE(job.RunCycle(clock_.Now()));
    for (auto item = shared_->TakeSnapshot(); item; item = shared_->TakeSnapshot()) {
      snapshots.UpdateDomainTemp(*item);
    }
    sim_->AdvanceMs(60000);
    clock_.AdvanceMs(60000);
    return std::chrono::steady_clock::now() - start;
  };
  cycle();  // first readings
  cycle();
  ASSERT_EQ(server_.Count("realtime_list"), 3);

  ASSERT_TRUE(server_.Stop()) << server_.LastError();
  // With the server gone every statement fails at once; no job hangs.
  EXPECT_LT(cycle(), std::chrono::seconds(30));
  ASSERT_TRUE(server_.Start()) << server_.LastError();
  cycle();

  // Node rows of the second and fourth cycles; the rows of the third failed,
  // so the nodes kept the second's readings and the fourth's rows cover two
  // minutes: nothing lost.
  EXPECT_EQ(server_.Count("realtime_list"), 6);
  EXPECT_EQ(server_.Count("(select distinct node_id,time from realtime_list) t"), 6);
  EXPECT_EQ(server_.Scalar("select sum(down_increase) from realtime_list").value_or(""),
            "552960");  // 3 nodes for 3 minutes at 1024 KB/s
  EXPECT_EQ(server_.Count("realtime_list where bandwidth_down<>8"), 0);
  EXPECT_EQ(server_.Count("realtime_list_all"), 3);
  EXPECT_EQ(server_.Count("(select distinct time from realtime_list_all) t"), 3);
  // The domain's sums of the lost cycle were kept and written once, with the
  // fourth: 3 nodes at 1 MiB/s over the three minutes after the first.
  EXPECT_EQ(server_.Count("domain_stat_host_bandwidth"), 2);
  EXPECT_EQ(server_.Scalar("select group_concat(down_increase order by id) from "
                           "domain_stat_host_bandwidth")
                .value_or(""),
            "180,360");
  EXPECT_EQ(server_.Scalar("select group_concat(down_increase order by id) from "
                           "domain_stat_product_bandwidth")
                .value_or(""),
            "180,360");
  // The snapshot rows: one per node and host, written again after the
  // outage.
  EXPECT_EQ(server_.Count("domain_stat_temp"), 3);
  EXPECT_EQ(server_.Count("domain_stat_temp where time=" + std::to_string(clock_.Now() - 60)),
            3);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("error: mysql error, RunZelStat,Cann't query this zelmar."),
            std::string::npos);
  EXPECT_NE(log.find("warning: mysql error, RunDomainStat,Cann't query this node."),
            std::string::npos);
  // Each job's connection: one line when it starts failing, one when it
  // works again, with how long it was down (one simulated minute).
  auto count = [&log](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (const char* job : {"node", "domain"}) {
    SCOPED_TRACE(job);
    const std::string name = std::string("mysql connection of the ") + job + " job ";
    EXPECT_EQ(count("warning: " + name + "is failing: statements fail"), 1u) << log;
    EXPECT_EQ(count("notice: " + name + "works again after 1m00s down"), 1u) << log;
  }
}

}  // namespace
