// Asking the nodes all at once must not change a single row: the same
// simulated nodes, asked one after another (max_requests_in_flight=1,
// answer_readers=1) and concurrently, read by one or several readers, give
// the same realtime_list, realtime_list_all,
// domain_stat_host_bandwidth, domain_stat_product_bandwidth and
// domain_stat_temp rows, to the last printed digit. Also: expired sessions
// of many nodes at once are renewed node by node.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "stat_fixture.h"

namespace {

// One node's client traffic (node counters in KB/s, its heavy host in B/s)
// is so large that 1 KB/s or 1 B/s from another node is less than half a
// unit in the last place of the sum: added after it, such a share vanishes
// in rounding; added before it, the shares show in the printed digits. The
// heavy node comes first in node order and answers last (its answers are
// delayed), so a sum made in answer order differs from one made in node
// order. 60 s of it: 7.2e17, a multiple of its unit in the last place.
constexpr char kHeavyRate[] = "12000000000000000";
// Its 60 s share of the heavy domain (offset 16), in MB, and of the
// totals' client traffic, in MB: both exact.
constexpr double kHeavyDomainMB = 10986328125000.0;
constexpr double kHeavyTotalsMB = 703125000000000.0;

// Node indexes (node id = index + 1).
constexpr int kHeavy = 0;
constexpr int kRestarted = 4;       // every counter restarts between cycles 2 and 3
constexpr int kTwice = 20;          // lists twice.example.com twice; down in cycle 4
constexpr int kHostRestarted = 25;  // one host's counters restart just before cycle 3
constexpr int kRefusing = 41;
constexpr int kGarbage = 42;
constexpr int kClosed = 43;         // is_close=1
constexpr int kExpiring[] = {kHeavy, 2, 22, 30};  // sessions expire before cycle 3

// Group 1: the heavy node, 19 nodes with the heavy and the shared host, the
// node listing one host twice. Group 2: 20 nodes with the shared host and
// one more, a refusing node, a node answering garbage, a closed node.
const std::string kNodes = std::string(R"([
  {"count": 1, "password": "pw", "started_s_ago": 1,
   "rates": {"send_kb": )") + kHeavyRate + R"(, "recv_kb": 333, "send_to_response_kb": 777,
             "recv_from_response_kb": 1001},
   "hosts": [{"host": "heavy.example.com", "proxy_id": 1, "download": )" + kHeavyRate + R"(,
              "upload": 333, "request": 7, "ip": 3},
             {"host": "shared.example.com", "proxy_id": 2, "download": 340992,
              "upload": 1001, "request": 11, "ip": 2}],
   "fault": {"mode": "none", "delay_ms": 60, "commands": ["realtime", "proxy"]}},
  {"count": 19, "password": "pw",
   "rates": {"send_kb": 1, "recv_kb": 333, "send_to_response_kb": 777,
             "recv_from_response_kb": 1001},
   "user_connections": 3, "upstream_connections": 1,
   "hosts": [{"host": "heavy.example.com", "proxy_id": 1, "download": 1, "upload": 333,
              "request": 1, "ip": 1},
             {"host": "shared.example.com", "proxy_id": 2, "download": 340992,
              "upload": 1001, "request": 11, "ip": 2, "user_connections": 2}]},
  {"count": 1, "password": "pw",
   "rates": {"send_kb": 0, "recv_kb": 1001, "send_to_response_kb": 333,
             "recv_from_response_kb": 777},
   "hosts": [{"host": "twice.example.com", "proxy_id": 3, "download": 795648, "upload": 333,
              "request": 5, "ip": 1},
             {"host": "shared.example.com", "proxy_id": 2, "download": 1025024, "upload": 777},
             {"host": "twice.example.com", "proxy_id": 4, "download": 1025024, "upload": 1001,
              "request": 9, "ip": 2}]},
  {"count": 20, "password": "pw",
   "rates": {"send_kb": 1, "recv_kb": 1001, "send_to_response_kb": 333,
             "recv_from_response_kb": 1001},
   "hosts": [{"host": "shared.example.com", "proxy_id": 2, "download": 795648, "upload": 333,
              "request": 13, "ip": 4},
             {"host": "other.example.com", "proxy_id": 5, "download": 1025024, "upload": 777,
              "request": 3, "ip": 1}]},
  {"count": 1, "password": "pw", "down": true,
   "hosts": [{"host": "shared.example.com", "proxy_id": 2, "download": 1000}]},
  {"count": 1, "password": "pw", "fault": {"mode": "garbage"},
   "hosts": [{"host": "shared.example.com", "proxy_id": 2, "download": 1000}]},
  {"count": 1, "password": "pw",
   "hosts": [{"host": "shared.example.com", "proxy_id": 2, "download": 1000}]}])";

int GroupOf(size_t index) {
  if (index <= kTwice || index == kGarbage) return 1;
  return 2;
}

// Purchases over several domains; one purchase without a domain, one
// domain no node serves (its row is its begin values).
constexpr char kDomains[] =
    "insert into videro_domain(id,hostname,username,buy_id,group_id,`offset`,upoffset,"
    "down_begin_val,up_begin_val) values"
    "(1,'heavy.example.com','u1',100,1,16,1,0,0),"
    "(2,'shared.example.com','u1',100,1,3,3,7,2),"
    "(3,'shared.example.com','u2',200,2,3,1,0,0),"
    "(4,'other.example.com','u2',200,2,1,3,0,5),"
    "(5,'twice.example.com','u3',300,1,3,3,0,0),"
    "(6,'idle.example.com','u3',300,1,1,1,4,0);"
    "insert into videro_buy(id,username,product_id) values"
    "(100,'u1',1),(200,'u2',1),(300,'u3',2),(400,'u4',2)";

const char* const kTables[] = {"realtime_list", "realtime_list_all",
                               "domain_stat_host_bandwidth", "domain_stat_product_bandwidth",
                               "domain_stat_temp"};

// Every table's rows (all columns but the id) as text, in a stable order.
using Tables = std::map<std::string, std::vector<std::string>>;

class ConcurrentRowsTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(kDomains);
    // No node here is meant to time out (the broken ones refuse, answer
    // garbage or are closed): however slowly a loaded machine serves a
    // healthy one, it must answer in every cycle of every run.
    http::SetRequestTimeLimitSeconds(120);
  }

  // A new simulator and fresh node rows (no sessions), empty statistics
  // tables, and a registry with setting on a new clock at the fixture's
  // start.
  void StartFresh(const std::string& setting) {
    shared_.reset();
    if (sim_) sim_->Stop();
    sim_.reset();
    Exec("delete from videro_node");
    for (const char* table : kTables) Exec(std::string("delete from ") + table);
    StartNodes(kNodes, GroupOf);
    Exec("update videro_node set is_close=1 where id=" + std::to_string(kClosed + 1));
    runClock_ = std::make_unique<platform::SimulatedClock>(kStartWall, 0x7FFF0000u);
    MakeRegistry(setting);
    shared_->clock = runClock_.get();
    ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  }

  // Five cycles of both jobs a simulated minute apart, with the events of
  // a real network on the way, and snapshot flushes after the third cycle
  // and at the end.
  void RunScenario(const std::string& setting, Tables* out) {
    SCOPED_TRACE(setting);
    StartFresh(setting);
    if (HasFatalFailure()) return;
    NodeStatJob nodeJob(shared_.get());
    DomainStatJob domainJob(shared_.get());
    domainJob.ConnectAndLoad();
    SnapshotJob snapshots(shared_.get());
    ASSERT_TRUE(snapshots.Connect());
    std::string error;
    for (int cycle = 1; cycle <= 5; ++cycle) {
      if (cycle == 3) {
        for (int node : kExpiring) ASSERT_TRUE(sim_->ExpireSessions(node, &error)) << error;
        // At the very time of the reading: no interval yet, nothing counts.
        ASSERT_TRUE(sim_->RestartCounters(kHostRestarted, "shared.example.com", &error))
            << error;
      }
      if (cycle == 4 || cycle == 5) {
        ASSERT_TRUE(sim_->SetDown(kTwice, cycle == 4, &error)) << error;
      }
      ASSERT_TRUE(nodeJob.RunCycle(runClock_->Now())) << "cycle " << cycle;
      ASSERT_TRUE(domainJob.RunCycle(runClock_->Now())) << "cycle " << cycle;
      if (cycle == 3) {
        ASSERT_TRUE(snapshots.Flush());
      }
      sim_->AdvanceMs(30000);
      if (cycle == 2) {
        // Half way to the next reading, which counts the 30 s since.
        ASSERT_TRUE(sim_->RestartCounters(kRestarted, "", &error)) << error;
      }
      sim_->AdvanceMs(30000);
      runClock_->AdvanceMs(60000);
    }
    ASSERT_TRUE(snapshots.Flush());
    for (const char* table : kTables) (*out)[table] = Dump(table);
    ExpectNodeOrderSums();
    ExpectNoRowsOfSilentNodes();
  }

  std::vector<std::string> Dump(const std::string& table) {
    TestDb::Cell columns = db_.QueryScalar(
        "select group_concat(concat('`',column_name,'`') order by ordinal_position) from "
        "information_schema.columns where table_schema=database() and table_name='" +
        table + "' and column_name<>'id'");
    EXPECT_TRUE(columns.has_value()) << table << ": " << db_.LastError();
    std::vector<std::string> rows;
    if (!columns) return rows;
    for (const TestDb::Row& row :
         db_.QueryRows("select " + *columns + " from " + table + " order by " + *columns)) {
      std::string text;
      for (const TestDb::Cell& cell : row) text += (cell ? *cell : "NULL") + "|";
      rows.push_back(text);
    }
    return rows;
  }

  // The heavy node's figure is first in every sum, so the other nodes'
  // small shares after it vanish: the sums are exactly the heavy node's.
  void ExpectNodeOrderSums() {
    EXPECT_EQ(Number("select count(*) from domain_stat_host_bandwidth where domain_id=1"), 4);
    EXPECT_EQ(Number("select count(*) from domain_stat_host_bandwidth where domain_id=1 and "
                     "down_increase=" + Fixed(kHeavyDomainMB)),
              4);
    EXPECT_EQ(Count("realtime_list_all"), 5);
    EXPECT_EQ(Number("select count(*) from realtime_list_all where user_down=" +
                     Fixed(kHeavyTotalsMB)),
              4);
  }

  void ExpectNoRowsOfSilentNodes() {
    for (int node : {kRefusing, kGarbage, kClosed}) {
      const std::string id = std::to_string(node + 1);
      EXPECT_EQ(Number("select count(*) from realtime_list where node_id=" + id), 0) << id;
      EXPECT_EQ(Number("select count(*) from domain_stat_temp where node_id=" + id), 0) << id;
    }
  }

  static std::string Fixed(double v) {
    char text[64];
    snprintf(text, sizeof(text), "%.3f", v);
    return text;
  }

  std::unique_ptr<platform::SimulatedClock> runClock_;
};

void ExpectSameTables(const Tables& reference, const Tables& got, const std::string& setting) {
  for (const auto& entry : reference) {
    const std::string& table = entry.first;
    const std::vector<std::string>& want = entry.second;
    const std::vector<std::string>& have = got.at(table);
    EXPECT_FALSE(want.empty()) << table;
    EXPECT_EQ(have.size(), want.size()) << setting << ": rows of " << table;
    int shown = 0;
    for (size_t i = 0; i < want.size() && i < have.size() && shown < 5; ++i) {
      if (want[i] == have[i]) continue;
      ADD_FAILURE() << setting << ": " << table << " row " << i << "\n  one at a time: "
                    << want[i] << "\n  concurrent:    " << have[i];
      ++shown;
    }
  }
}

TEST_F(ConcurrentRowsTest, ConcurrentPollingWritesTheRowsOfOneNodeAfterAnother) {
  Tables reference;
  RunScenario("max_requests_in_flight=1\nanswer_readers=1", &reference);
  if (HasFatalFailure()) return;
  // The default, a bound small enough that requests queue behind it, and
  // one at a time; each with one reader and with several reading at once.
  for (const char* setting :
       {"max_requests_in_flight=1\nanswer_readers=4", "max_requests_in_flight=7\nanswer_readers=1",
        "max_requests_in_flight=7\nanswer_readers=4",
        "max_requests_in_flight=256\nanswer_readers=1",
        "max_requests_in_flight=256\nanswer_readers=4"}) {
    Tables concurrent;
    RunScenario(setting, &concurrent);
    if (HasFatalFailure()) return;
    ExpectSameTables(reference, concurrent, setting);
  }
}

// Nine nodes, each handing out sessions of its own.
constexpr char kNineNodes[] = R"([{"count": 9, "password": "pw",
    "rates": {"send_kb": 1024},
    "hosts": [{"host": "a.example.com", "proxy_id": 1, "download": 1048576}]}])";

// Where each node's session stands in the cycle under test.
enum class SessionCase { kValid, kExpired, kExpiredLoginRefused };
constexpr SessionCase kSessionOf[] = {
    SessionCase::kValid,   SessionCase::kExpired, SessionCase::kValid,
    SessionCase::kExpired, SessionCase::kExpired, SessionCase::kExpiredLoginRefused,
    SessionCase::kValid,   SessionCase::kExpired, SessionCase::kValid};
constexpr int kRenewed = 4;  // nodes of kExpired

class ReloginTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartNodes(kNineNodes);
    std::string error;
    for (size_t i = 0; i < sim_->node_count(); ++i) {
      Json::Value settings;
      settings["session_prefix"] = "node" + std::to_string(i) + "-";
      ASSERT_TRUE(sim_->Configure(static_cast<int>(i), settings, &error)) << error;
    }
    Exec("insert into videro_domain(id,hostname,buy_id,group_id) values(1,'a.example.com',5,1)");
    MakeRegistry();
    ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  }

  static int64_t Served(const Json::Value& state, size_t node, const char* what) {
    return state["nodes"][static_cast<int>(node)]["served"][what].asInt64();
  }

  // Expires the sessions of the nodes whose case says so.
  void ExpireChosen() {
    std::string error;
    for (size_t i = 0; i < std::size(kSessionOf); ++i) {
      if (kSessionOf[i] == SessionCase::kValid) continue;
      ASSERT_TRUE(sim_->ExpireSessions(static_cast<int>(i), &error)) << error;
    }
  }

  // Runs one cycle of a job with the chosen sessions expired. Then each
  // expired node has tried one login; after a successful one it was asked
  // twice and holds its own new session in videro_node; every other node
  // was asked once and kept its session.
  void ExpectRenewedNodeByNode(const char* command, const std::function<bool()>& cycle) {
    ExpireChosen();
    const Json::Value before = sim_->State(-1);
    const std::vector<std::string> sessionsBefore = Sessions();
    ASSERT_TRUE(cycle());
    const Json::Value after = sim_->State(-1);
    for (size_t i = 0; i < std::size(kSessionOf); ++i) {
      SCOPED_TRACE("node index " + std::to_string(i));
      const SessionCase c = kSessionOf[i];
      auto delta = [&](const char* what) {
        return Served(after, i, what) - Served(before, i, what);
      };
      EXPECT_EQ(delta("logins_accepted"), c == SessionCase::kExpired ? 1 : 0);
      EXPECT_EQ(delta("logins_refused"), c == SessionCase::kExpiredLoginRefused ? 1 : 0);
      EXPECT_EQ(delta(command), c == SessionCase::kExpired ? 2 : 1);
      const Json::Value& sessions = after["nodes"][static_cast<int>(i)]["sessions"];
      const std::string newest = sessions[sessions.size() - 1].asString();
      const std::string stored = Session(i);
      EXPECT_EQ(stored, c == SessionCase::kExpired ? newest : sessionsBefore[i]);
      EXPECT_EQ(stored.rfind("node" + std::to_string(i) + "-", 0), 0u) << stored;
    }
  }

  std::string Session(size_t node) {
    return db_.QueryScalar("select SessionID from videro_node where id=" +
                           std::to_string(node + 1))
        .value_or("<none>");
  }
  std::vector<std::string> Sessions() {
    std::vector<std::string> out;
    for (size_t i = 0; i < sim_->node_count(); ++i) out.push_back(Session(i));
    return out;
  }
};

TEST_F(ReloginTest, ExpiredSessionsOfManyNodesAreRenewedEachOnItsOwn) {
  NodeStatJob nodeJob(shared_.get());
  DomainStatJob domainJob(shared_.get());
  domainJob.ConnectAndLoad();
  ASSERT_TRUE(nodeJob.RunCycle(clock_.Now()));  // every node logs in: no session yet
  ASSERT_TRUE(domainJob.RunCycle(clock_.Now()));
  sim_->AdvanceMs(60000);
  clock_.AdvanceMs(60000);
  // From now on one node refuses the service's password.
  Json::Value settings;
  settings["password"] = "changed";
  std::string error;
  for (size_t i = 0; i < std::size(kSessionOf); ++i) {
    if (kSessionOf[i] != SessionCase::kExpiredLoginRefused) continue;
    ASSERT_TRUE(sim_->Configure(static_cast<int>(i), settings, &error)) << error;
  }

  {
    SCOPED_TRACE("node job");
    ExpectRenewedNodeByNode("realtime", [&] { return nodeJob.RunCycle(clock_.Now()); });
    // The second answers were used: a row for every node but the refused one.
    EXPECT_EQ(Count("realtime_list"), 8);
  }
  {
    SCOPED_TRACE("domain job");
    ExpectRenewedNodeByNode("proxy", [&] { return domainJob.RunCycle(clock_.Now()); });
    // Eight nodes at 1 MiB/s over 60 s.
    EXPECT_EQ(Number("select down_increase from domain_stat_host_bandwidth"), 8 * 60);
  }
  const std::string log = ReadLog();
  EXPECT_NE(log.find("notice: node cycle,asked=9,answered=8,failed=1(refused=0,timeout=0,"
                     "bad_answer=0,error_code=1,no_address=0),logins=" +
                     std::to_string(kRenewed + 1) + ",rows=9,"),
            std::string::npos);
}

}  // namespace
