// Broken and hostile nodes against the statistics jobs, in this process on
// the simulated clock, with the real database and real loopback HTTP: each
// fault costs at most its time-out or limit, and the cycle goes on with the
// other nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "hostile_server.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "stat_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Three healthy nodes (ids 11 to 13): 1024 KB/s to clients; one host of a
// domain, 1 MiB/s down.
constexpr char kHealthy[] = R"([{"count": 3, "password": "pw", "started_s_ago": 60,
    "rates": {"send_kb": 1024, "recv_kb": 512},
    "hosts": [{"host": "a.example.com", "proxy_id": 1, "download": 1048576}]}])";

class NodeFaultsTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartNodes(kHealthy);
    Exec("update videro_node set id=id+10");
    Exec("insert into videro_domain(id,hostname,buy_id,group_id) values(1,'a.example.com',5,1);"
         "insert into videro_buy(id,username,product_id) values(5,'u',1)");
  }

  // Adds a node row (asked before the healthy ones: lower id) for a
  // loopback port.
  void AddNodeRow(int id, int port) {
    Exec("insert into videro_node(id,name,ip,admin_port,password,groupid) values(" +
         std::to_string(id) + ",'bad','127.0.0.1'," + std::to_string(port) + ",'pw',1)");
  }

  // Both jobs, one cycle each, then a simulated minute. Returns the wall
  // time the two cycles took.
  Clock::duration Cycle(DomainStatJob* job) {
    auto start = Clock::now();
    if (!nodeJob_ || nodeJobShared_ != shared_.get()) {
      nodeJob_ = std::make_unique<NodeStatJob>(shared_.get());
      nodeJobShared_ = shared_.get();
    }
    EXPECT_TRUE(nodeJob_->RunCycle(clock_.Now()));
    EXPECT_TRUE(job->RunCycle(clock_.Now()));
    auto took = Clock::now() - start;
    sim_->AdvanceMs(60000);
    clock_.AdvanceMs(60000);
    return took;
  }

  // The rows of the healthy nodes and their domain after a second cycle.
  void ExpectHealthyRows(int cycles) {
    EXPECT_EQ(Count("realtime_list"), 3 * (cycles - 1));
    EXPECT_EQ(Number("select count(*) from realtime_list where node_id<10"), 0);
    EXPECT_DOUBLE_EQ(Number("select min(bandwidth_down) from realtime_list"), 8);
    EXPECT_DOUBLE_EQ(Number("select max(bandwidth_down) from realtime_list"), 8);
    EXPECT_EQ(Count("realtime_list_all"), cycles);
    EXPECT_EQ(Count("domain_stat_host_bandwidth"), cycles - 1);
    // Three nodes at 1 MiB/s for 60 s.
    EXPECT_DOUBLE_EQ(Number("select max(down_increase) from domain_stat_host_bandwidth"), 180);
  }

  // The node job of the current registry.
  std::unique_ptr<NodeStatJob> nodeJob_;
  SharedState* nodeJobShared_ = nullptr;
};

TEST_F(NodeFaultsTest, SilentTrickleResetAndFloodNodesAreBoundedAndSkipped) {
  using Mode = HostileServer::Mode;
  const Mode modes[] = {Mode::kSilent, Mode::kTrickle, Mode::kReset, Mode::kFlood};
  std::vector<std::unique_ptr<HostileServer>> servers;
  int id = 1;
  for (Mode mode : modes) {
    servers.push_back(std::make_unique<HostileServer>(mode));
    ASSERT_GT(servers.back()->port(), 0);
    AddNodeRow(id++, servers.back()->port());
  }
  MakeRegistry();
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  DomainStatJob job(shared_.get());
  job.ConnectAndLoad();

  for (int cycle = 1; cycle <= 2; ++cycle) {
    Clock::duration took = Cycle(&job);
    // Two requests per hostile node (realtime, proxy list), each held at
    // most by the 5 s transfer limit; the reset costs nothing.
    EXPECT_LT(took, std::chrono::seconds(3 * 2 * 5 + 10)) << "cycle " << cycle;
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    // Asked by both jobs in both cycles: the service did meet each fault.
    EXPECT_GE(servers[i]->connections(), 4) << HostileServer::Name(modes[i]);
  }
  ExpectHealthyRows(2);
  const std::string log = ReadLog();
  for (size_t i = 0; i < 3; ++i) {  // the flood arrives whole; it is not JSON
    EXPECT_NE(log.find("warning: conn't connect to zelmar,node=127.0.0.1:" +
                       std::to_string(servers[i]->port())),
              std::string::npos)
        << HostileServer::Name(modes[i]);
  }
}

// Answers that are not what a node sends: each one is refused as unusable,
// the node gets no row and its neighbours are counted as usual.
TEST_F(NodeFaultsTest, MalformedAnswersAreRefusedAndTheOtherNodesCounted) {
  const std::string longHost(10000, 'h');
  std::string deepArray(100000, '[');
  std::string deepObject;
  for (int i = 0; i < 5000; ++i) deepObject += "{\"a\":";
  struct Case {
    const char* name;
    std::string mode;
    std::string body;
  } cases[] = {
      {"a normal answer first", "none", ""},
      {"garbage", "garbage", ""},
      {"html", "html", ""},
      {"html404", "html404", ""},
      {"empty", "empty", ""},
      {"deep array", "raw", deepArray},
      {"deep object", "raw", deepObject + "1" + std::string(5000, '}')},
      {"top-level string", "raw", "\"True\""},
      {"Return is an object", "raw", R"({"Return":{"x":"True"},"ErrorNo":"21"})"},
      {"Lists is a string", "raw", R"({"Return":"True","Lists":"[{}]"})"},
      {"entry fields are objects", "raw",
       R"({"Return":"True","Lists":["str",7,{"NO":{"a":1},"ProxyID":[1],"Host":{},"Balance":"0"}]})"},
      {"host of 10000 characters", "raw",
       R"({"Return":"True","Lists":[{"NO":"1","ProxyID":"1","Host":")" + longHost +
           R"(","Balance":"0","DownloadCount":"5","StartTime":"2026-12-01 0:0:0",)"
           R"("EndTime":"2026-12-01 0:1:0","CurrentTickCount":"1"}]})"},
      {"numbers out of range", "raw",
       R"({"Return":"True","StartTime":"2026-12-01 0:0:0","CurrentTime":"2026-12-01 0:1:0",)"
       R"("TotalSendKB":"99999999999999999999999","TotalRecvKB":"-99999999999999999999",)"
       R"("CurrentUserConnections":"4294967296","CurrentTickCount":"18446744073709551616",)"
       R"("Lists":[{"NO":"99999999999","ProxyID":"-99999999999","Host":"a.example.com",)"
       R"("Balance":"1e999","DownloadCount":"9223372036854775808","IpCount":"-2147483649",)"
       R"("StartTime":"2026-12-01 0:0:0","EndTime":"2026-12-01 0:1:0",)"
       R"("CurrentTickCount":"-9223372036854775809"}]})"},
  };
  // A fourth node, the faulty one, asked first.
  Json::Value config;
  config["start_time"] = 1764547200;
  config["nodes"][0]["count"] = 1;
  config["nodes"][0]["password"] = "pw";
  config["nodes"][0]["hosts"][0]["host"] = "a.example.com";
  std::string error;
  auto faulty = nodesim::NodeSim::Start(config, &error);
  ASSERT_TRUE(faulty) << error;
  AddNodeRow(1, faulty->NodePort(0));
  MakeRegistry();
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  SnapshotJob snapshots(shared_.get());
  ASSERT_TRUE(snapshots.Connect());
  DomainStatJob job(shared_.get());
  job.ConnectAndLoad();
  Cycle(&job);  // first readings of the healthy nodes

  int cycles = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodesim::Fault fault;
    fault.mode = c.mode;
    fault.body = c.body;
    ASSERT_TRUE(faulty->SetFault(0, fault, &error)) << error;
    auto took = Cycle(&job);
    ++cycles;
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(Number("select count(*) from realtime_list where node_id>10"), 3 * (cycles - 1));
    EXPECT_EQ(Count("domain_stat_host_bandwidth"), cycles - 1);
  }
  // Out-of-range counters were held at the 64-bit limits: the faulty node's
  // restarted reading gave a row of (absurd but) finite figures.
  EXPECT_EQ(Number("select count(*) from realtime_list where node_id=1"), 1);
  EXPECT_EQ(Number("select TotalSendKB from realtime_list where node_id=1"), 9223372036854775807.0);
  // The long host was kept cut to its field (127 characters), and every
  // snapshot queued fits the snapshot table.
  const NodeRecord& faultyNode = *job.nodes().at(1);
  ASSERT_EQ(faultyNode.domainRealtimes.size(), 2u);
  EXPECT_EQ(faultyNode.domainRealtimes.count(longHost.substr(0, 127)), 1u);
  size_t queued = 0;
  for (auto item = shared_->TakeSnapshot(); item; item = shared_->TakeSnapshot(), ++queued) {
    EXPECT_TRUE(snapshots.UpdateDomainTemp(*item));
  }
  EXPECT_EQ(Count("domain_stat_temp"), 4);  // one row per node and host
  EXPECT_EQ(queued, 4u);  // and one waiting item each: newer ones replaced older
  faulty->Stop();
}

}  // namespace
