// Broken nodes among many healthy ones, all asked at once: each broken
// exchange ends as it does when the node is asked alone, the healthy nodes'
// rows are all written, the cycle lasts about one time-out, the summary line
// counts the failures by kind, and no descriptor is left open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_server.h"
#include "log/metrics.h"
#include "platform/process.h"
#include "stat/domain_stat.h"
#include "stat/node_poller.h"
#include "stat/node_stat.h"
#include "stat_fixture.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kHealthyNodes = 300;
// Every node request is cut off after 5 s. Four of the broken nodes hold a
// request that long, so asking one node after another would take 20 s; at
// once, a cycle takes one time-out and what the healthy nodes need. The cap
// leaves room for a loaded machine.
constexpr auto kCycleCap = std::chrono::seconds(2 * 5 + 4);

// Simulated nodes that answer well for two cycles (so they have figures
// from before) and then break. The answer limit is 1 MiB.
struct SimCase {
  const char* name;
  const char* fault;  // as in the simulator's configuration; null: refuses connections
  NodeFailure expected;
};
const SimCase kSimCases[] = {
    {"garbage", R"({"mode": "garbage"})", NodeFailure::kBadAnswer},
    {"html", R"({"mode": "html"})", NodeFailure::kBadAnswer},
    {"empty body", R"({"mode": "empty"})", NodeFailure::kBadAnswer},
    {"2 MiB answer", R"({"mode": "huge", "huge_bytes": 2097152})", NodeFailure::kBadAnswer},
    {"closed without answer", R"({"mode": "drop"})", NodeFailure::kBadAnswer},
    {"error number", R"({"mode": "error", "error_no": 3})", NodeFailure::kErrorCode},
    {"answers after the time-out", R"({"mode": "none", "delay_ms": 6000})",
     NodeFailure::kTimeout},
    {"refusing", nullptr, NodeFailure::kRefused},
};

// Endpoints that were never healthy; they join the node table for the
// third cycle, with a node that has no address.
struct ServerCase {
  HostileServer::Mode mode;
  NodeFailure expected;
};
const ServerCase kServerCases[] = {
    {HostileServer::Mode::kTrickle, NodeFailure::kTimeout},
    {HostileServer::Mode::kTrickle, NodeFailure::kTimeout},
    {HostileServer::Mode::kSilent, NodeFailure::kTimeout},
    {HostileServer::Mode::kReset, NodeFailure::kBadAnswer},
    {HostileServer::Mode::kFlood, NodeFailure::kBadAnswer},
};
constexpr int kFirstServerId = 1001;
// A node row without any address: nothing is sent to it.
constexpr int kNoAddressId = 1100;

// Per second: 1024 KB to clients, 512 KB from them; one host at 1 MiB/s.
// Over 60 s: 8 and 4 Mbit/s.
Json::Value NodeGroup(int count) {
  Json::Value group;
  group["count"] = count;
  group["password"] = "pw";
  group["started_s_ago"] = 60;
  group["rates"]["send_kb"] = 1024;
  group["rates"]["recv_kb"] = 512;
  group["hosts"][0]["host"] = "a.example.com";
  group["hosts"][0]["proxy_id"] = 1;
  group["hosts"][0]["download"] = 1048576;
  return group;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The outcome of every exchange, by node.
class Outcomes : public NodePoller::Handler {
 public:
  explicit Outcomes(const std::vector<NodeRecord*>& nodes)
      : outcomes(nodes.size()), nodes_(nodes) {}
  Status ReadAnswer(size_t index, NodeApi* api, const NodeRequest& request,
                 const Status& transfer) override {
    RealtimeEntry reading;
    return api->FinishRealtimeList(*nodes_[index], request, transfer, &reading);
  }
  void Done(size_t index, const NodeOutcome& outcome) override { outcomes[index] = outcome; }

  std::vector<NodeOutcome> outcomes;

 private:
  const std::vector<NodeRecord*>& nodes_;
};

class ConcurrentFaultsTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    platform::RaiseDescriptorLimit();  // as the service does at start
    StartSimNodes();
    if (HasFatalFailure()) return;
    Exec("insert into videro_domain(id,hostname,buy_id,group_id) values(1,'a.example.com',5,1);"
         "insert into videro_buy(id,username,product_id) values(5,'u',1)");
    MakeRegistry("max_answer_mb=1");
    ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  }

  // The healthy nodes in blocks, each broken one after a block, so the
  // broken exchanges run among the healthy ones.
  void StartSimNodes() {
    const int cases = static_cast<int>(std::size(kSimCases));
    Json::Value groups(Json::arrayValue);
    int index = 0;
    for (int k = 0; k < cases; ++k) {
      const int block = kHealthyNodes / cases + (k < kHealthyNodes % cases ? 1 : 0);
      groups.append(NodeGroup(block));
      groups.append(NodeGroup(1));
      index += block;
      brokenSim_.push_back(index++);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    StartNodes(Json::writeString(writer, groups));
  }

  void BreakSimNodes() {
    std::string error;
    for (size_t k = 0; k < brokenSim_.size(); ++k) {
      if (kSimCases[k].fault == nullptr) {
        ASSERT_TRUE(sim_->SetDown(brokenSim_[k], true, &error)) << error;
        continue;
      }
      Json::Value json;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      const std::string text = kSimCases[k].fault;
      ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &error));
      nodesim::Fault fault;
      ASSERT_TRUE(nodesim::Fault::FromJson(json, &fault, &error)) << error;
      ASSERT_TRUE(sim_->SetFault(brokenSim_[k], fault, &error)) << error;
    }
  }

  void AddServerNodes() {
    Exec("insert into videro_node(id,name,ip,unicom_ip,admin_port,password,groupid) values(" +
         std::to_string(kNoAddressId) + ",'no address','','',6780,'pw',1)");
    int id = kFirstServerId;
    for (const ServerCase& c : kServerCases) {
      servers_.push_back(std::make_unique<HostileServer>(c.mode));
      ASSERT_GT(servers_.back()->port(), 0);
      Exec("insert into videro_node(id,name,ip,admin_port,password,groupid) values(" +
           std::to_string(id++) + ",'bad','127.0.0.1'," +
           std::to_string(servers_.back()->port()) + ",'pw',1)");
    }
  }

  struct BrokenNode {
    int id;
    std::string name;
    NodeFailure expected;
  };
  std::vector<BrokenNode> BrokenNodes() const {
    std::vector<BrokenNode> out;
    for (size_t k = 0; k < brokenSim_.size(); ++k) {
      out.push_back({brokenSim_[k] + 1, kSimCases[k].name, kSimCases[k].expected});
    }
    for (size_t k = 0; k < std::size(kServerCases); ++k) {
      out.push_back({kFirstServerId + static_cast<int>(k),
                     HostileServer::Name(kServerCases[k].mode), kServerCases[k].expected});
    }
    out.push_back({kNoAddressId, "no address", NodeFailure::kNoAddress});
    return out;
  }

  // The last summary line of a job ("node" or "domain") up to its duration.
  std::string LastSummary(const std::string& job) {
    const std::string log = ReadLog();
    const size_t at = log.rfind("notice: " + job + " cycle,");
    if (at == std::string::npos) return "<none>";
    const size_t end = log.find(",duration_ms=", at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // The servers of this process close their side of a broken exchange a
  // little later (the late answer after its delay): waits for that.
  static void ExpectDescriptorsBackTo(int level) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(15);
    int open = OpenDescriptors();
    while (open > level && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open = OpenDescriptors();
    }
    EXPECT_LE(open, level);
  }

  std::vector<int> brokenSim_;  // simulator indexes, in the order of kSimCases
  std::vector<std::unique_ptr<HostileServer>> servers_;
};

// What operators read for each failure kind (status page, health lines).
const char* OperatorText(NodeFailure kind) {
  switch (kind) {
    case NodeFailure::kRefused:
      return "connection refused";
    case NodeFailure::kTimeout:
      return "time-out";
    case NodeFailure::kBadAnswer:
      return "bad answer";
    case NodeFailure::kErrorCode:
      return "error code";
    case NodeFailure::kNoAddress:
      return "no usable address";
    case NodeFailure::kNone:
      break;
  }
  return "";
}

// The summary line of counts gathered one node at a time.
std::string Summary(const char* job, const PollCounts& c, int rows) {
  return std::string("notice: ") + job + " cycle,asked=" + std::to_string(c.asked) +
         ",answered=" + std::to_string(c.answered) + ",failed=" +
         std::to_string(c.failed.Total()) +
         "(refused=" + std::to_string(c.failed[NodeFailure::kRefused]) +
         ",timeout=" + std::to_string(c.failed[NodeFailure::kTimeout]) +
         ",bad_answer=" + std::to_string(c.failed[NodeFailure::kBadAnswer]) +
         ",error_code=" + std::to_string(c.failed[NodeFailure::kErrorCode]) +
         ",no_address=" + std::to_string(c.failed[NodeFailure::kNoAddress]) +
         "),logins=" + std::to_string(c.logins) + ",rows=" + std::to_string(rows);
}

TEST_F(ConcurrentFaultsTest, BrokenNodesAmongManyAreBoundedCountedAndLeaveNothingOpen) {
  NodeStatJob nodeJob(shared_.get());
  DomainStatJob domainJob(shared_.get());
  domainJob.ConnectAndLoad();
  // Two healthy cycles: every node has a reading and figures.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_TRUE(nodeJob.RunCycle(clock_.Now()));
    ASSERT_TRUE(domainJob.RunCycle(clock_.Now()));
    sim_->AdvanceMs(60000);
    clock_.AdvanceMs(60000);
  }
  const int simNodes = kHealthyNodes + static_cast<int>(brokenSim_.size());
  ASSERT_EQ(Count("realtime_list"), simNodes);

  BreakSimNodes();
  AddServerNodes();
  if (HasFatalFailure()) return;
  const int descriptorsBefore = OpenDescriptors();
  const int64_t cycleTime = clock_.Now();
  const struct {
    const char* job;
    std::function<bool()> run;
  } cycles[] = {{"node", [&] { return nodeJob.RunCycle(cycleTime); }},
                {"domain", [&] { return domainJob.RunCycle(cycleTime); }}};
  for (const auto& cycle : cycles) {
    const auto start = SteadyClock::now();
    EXPECT_TRUE(cycle.run()) << cycle.job;
    EXPECT_LT(SteadyClock::now() - start, kCycleCap) << cycle.job << " cycle";
  }
  ExpectDescriptorsBackTo(descriptorsBefore);

  // The healthy nodes' rows, all with their figures.
  const std::string at = " where time=" + std::to_string(cycleTime);
  EXPECT_EQ(Number("select count(*) from realtime_list" + at), kHealthyNodes);
  EXPECT_EQ(Number("select count(*) from realtime_list" + at +
                   " and bandwidth_down=8 and bandwidth_up=4 and down_increase=61440 and "
                   "up_increase=30720 and node_id<=" + std::to_string(simNodes)),
            kHealthyNodes);
  // Broken nodes: no row; those with figures from before keep their
  // bandwidth in the totals, but their traffic waits for their next row.
  EXPECT_DOUBLE_EQ(Number("select bandwidth_down from realtime_list_all" + at), simNodes * 8);
  EXPECT_DOUBLE_EQ(Number("select user_down from realtime_list_all" + at), kHealthyNodes * 60);
  // The domain has this cycle's shares only: the healthy nodes'.
  EXPECT_DOUBLE_EQ(Number("select down_increase from domain_stat_host_bandwidth" + at),
                   kHealthyNodes * 60);
  EXPECT_DOUBLE_EQ(Number("select bandwidth_down from domain_stat_host_bandwidth" + at),
                   kHealthyNodes * 8);

  // Every broken node as when it is asked alone, by itself.
  const metrics::Snapshot seen = metrics::GlobalMetrics().Read();
  PollCounts alone;
  for (int i = 0; i < kHealthyNodes; ++i) alone.Add(NodeOutcome{Status::Ok()});
  for (const BrokenNode& broken : BrokenNodes()) {
    const int id = broken.id;
    SCOPED_TRACE(broken.name + ", node " + std::to_string(id));
    EXPECT_EQ(Number("select count(*) from realtime_list where node_id=" + std::to_string(id) +
                     " and time=" + std::to_string(cycleTime)),
              0);
    std::vector<NodeRecord*> one = {nodeJob.nodes().at(id).get()};
    Outcomes outcome(one);
    NodePoller poller(shared_.get(), NodeCommand::kRealtimeList);
    ASSERT_TRUE(poller.Run(one, &outcome));
    const NodeOutcome& asked = outcome.outcomes[0];
    alone.Add(asked);
    EXPECT_EQ(asked.failure, broken.expected) << NodeFailureText(asked.failure);
    std::string crowdError = "<not reported>";
    for (const metrics::NodeStatus& status : seen.nodes) {
      if (status.id == id) crowdError = status.lastError;
    }
    EXPECT_EQ(crowdError, OperatorText(broken.expected));
    EXPECT_STREQ(NodeFailureText(asked.failure), OperatorText(broken.expected));
  }
  // 300 healthy nodes answer; of the 14 broken ones the refusing node is
  // refused, the late answer, both trickles and the silent server run out
  // of time, garbage, html, the empty body, the 2 MiB answer, the dropped
  // connection, the reset and the flood are bad answers, one node answers
  // an error number and one has no address. Every session is still valid.
  // The node job writes the healthy nodes' rows and the totals row; every
  // broken node fails the proxy list in the same way, and the domain job
  // writes its host and its product row.
  const std::string failed =
      "failed=14(refused=1,timeout=4,bad_answer=7,error_code=1,no_address=1),logins=0,";
  const std::string nodeLine = "notice: node cycle,asked=314,answered=300," + failed + "rows=301";
  const std::string domainLine = "notice: domain cycle,asked=314,answered=300," + failed + "rows=2";
  EXPECT_EQ(LastSummary("node"), nodeLine);
  EXPECT_EQ(LastSummary("domain"), domainLine);
  // The same counts as each node gave when asked alone.
  EXPECT_EQ(Summary("node", alone, kHealthyNodes + 1), nodeLine);
}

}  // namespace
