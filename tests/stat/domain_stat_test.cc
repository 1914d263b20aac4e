// The domain bandwidth statistics job against the real database and
// simulated nodes over loopback HTTP.
#include "stat/domain_stat.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/stop_flag.h"
#include "stat_fixture.h"

namespace {

// Per node and second: a.example.com 1 Mbit/s down, 0.5 up, 10 requests,
// 1 address; b.example.com 2 Mbit/s down, 1 request; a host no domain lists.
constexpr char kNodes[] = R"([{"count": 3, "password": "pw", "hosts": [
    {"host": "a.example.com", "proxy_id": 1, "download": 131072, "upload": 65536,
     "request": 10, "ip": 1},
    {"host": "b.example.com", "proxy_id": 2, "download": 262144, "request": 1},
    {"host": "nodomain.example.com", "proxy_id": 3, "download": 1000}]}])";

// Nodes 1 and 2 serve group 1, node 3 group 2.
int GroupOf(size_t index) { return index < 2 ? 1 : 2; }

constexpr char kDomains[] =
    "insert into videro_domain(id,hostname,username,buy_id,group_id,`offset`,upoffset,"
    "down_begin_val,up_begin_val) values"
    "(11,'a.example.com','u1',100,1,2,1,10,0),"
    "(12,'b.example.com','u1',100,1,1,1,0,0),"
    "(13,'a.example.com','u2',200,2,1,1,0,0),"
    "(14,'c.example.com','u3',999,1,1,1,5,0);"
    "insert into videro_buy(id,username,product_id) values(100,'u1',1),(200,'u2',1),(300,'u4',2)";

class DomainStatTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartNodes(kNodes, GroupOf);
    Exec(kDomains);
    MakeRegistry();
    job_ = std::make_unique<DomainStatJob>(shared_.get());
    job_->ConnectAndLoad();
  }

  void Cycle() {
    ASSERT_TRUE(job_->RunCycle(clock_.Now()));
    clock_.AdvanceMs(60000);
  }

  // The newest row of a table for one key, as doubles.
  std::vector<double> Newest(const std::string& table, const std::string& key,
                             const std::string& columns) {
    auto rows = db_.QueryRows("select " + columns + " from " + table + " where " + key +
                              " order by id desc limit 1");
    std::vector<double> out;
    if (rows.size() != 1) {
      ADD_FAILURE() << "no row in " << table << " for " << key;
      return out;
    }
    for (const auto& cell : rows[0]) out.push_back(cell ? strtod(cell->c_str(), nullptr) : -1);
    return out;
  }

  std::unique_ptr<DomainStatJob> job_;
};

constexpr char kDomainColumns[] =
    "bandwidth_down,bandwidth_up,down_increase,up_increase,RequestCount_increase,"
    "IpCount_increase";
constexpr char kBuyColumns[] =
    "bandwidth_down,bandwidth_up,down_increase,up_increase,RequestCount_increase";

TEST_F(DomainStatTest, FirstCycleCollectsThenRowsCarryFactorsBeginValuesAndPurchaseSums) {
  Cycle();
  EXPECT_EQ(Count("domain_stat_host_bandwidth"), 0);
  EXPECT_EQ(Count("domain_stat_product_bandwidth"), 0);
  EXPECT_EQ(shared_->domainStatDone.load(), 0);
  // No session was stored: every node was logged in once.
  EXPECT_NE(ReadLog().find("warning: session has overdue,node=" + sim_->NodeAddress(0)),
            std::string::npos);

  sim_->AdvanceMs(60000);
  int64_t cycleTime = clock_.Now();
  Cycle();
  EXPECT_EQ(shared_->domainStatDone.load(), 1);
  EXPECT_EQ(Count("domain_stat_host_bandwidth"), 4);
  EXPECT_EQ(Count("domain_stat_product_bandwidth"), 3);

  struct Expected {
    int domain;
    std::vector<double> figures;
  } domains[] = {
      // two nodes of group 1, download offset 2, begin value 10
      {11, {2 * 1.0 * 2 + 10, 2 * 0.5, 2 * 7.5 * 2, 2 * 3.75, 2 * 600, 2 * 60}},
      {12, {2 * 2.0, 0, 2 * 15, 0, 2 * 60, 0}},
      {13, {1.0, 0.5, 7.5, 3.75, 600, 60}},  // node 3 only: the other group
      {14, {5, 0, 0, 0, 0, 0}},              // no traffic: its begin value
  };
  for (const Expected& e : domains) {
    std::vector<double> got = Newest("domain_stat_host_bandwidth",
                                     "domain_id=" + std::to_string(e.domain), kDomainColumns);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i], e.figures[i]) << "domain " << e.domain << " column " << i;
    }
  }
  EXPECT_EQ(Number("select count(*) from domain_stat_host_bandwidth where time=" +
                   std::to_string(cycleTime) + " and group_id=1 and buy_id=100 and Host='a.example.com'"),
            1);

  struct ExpectedBuy {
    int buy;
    std::vector<double> figures;
  } buys[] = {
      {100, {14 + 4, 1, 30 + 30, 7.5, 1200 + 120}},  // domains 11 and 12
      {200, {1, 0.5, 7.5, 3.75, 600}},
      {300, {0, 0, 0, 0, 0}},  // no domain: a row of zeros
  };
  for (const ExpectedBuy& e : buys) {
    std::vector<double> got = Newest("domain_stat_product_bandwidth",
                                     "buy_id=" + std::to_string(e.buy), kBuyColumns);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i], e.figures[i]) << "buy " << e.buy << " column " << i;
    }
  }
  // Every counted host on every node, the one without a domain included.
  EXPECT_EQ(shared_->SnapshotQueueLength(), 9u);
  std::string log = ReadLog();
  EXPECT_NE(log.find("notice:begin stat domain.zelmar count=3."), std::string::npos);
  EXPECT_NE(log.find("notice:begin stat buy.domain count=4."), std::string::npos);
  EXPECT_NE(log.find("notice:domain stat ok.buy count=3."), std::string::npos);
}

// Rows that cannot be written for a while, or a domain that is stale for a
// while: the row that finally gets written carries all the traffic, requests
// and addresses of the cycles it covers, but its bandwidth is their mean
// rate with the begin value once, never their sum. In the first cycle the
// row covers, a.example.com runs at three times its rate.
TEST_F(DomainStatTest, CatchUpRowsCarryAllTrafficAndTheMeanRate) {
  enum class Fault { kDomainInsert, kBuyInsert, kDomainStale };
  const struct {
    const char* name;
    Fault fault;
    const char* off;  // the statement that starts the fault
    const char* on;   // the one that ends it
    const char* console;  // printed in each cycle of the fault
  } faults[] = {
      {"domain insert fails", Fault::kDomainInsert,
       "rename table domain_stat_host_bandwidth to hidden_table",
       "rename table hidden_table to domain_stat_host_bandwidth",
       "RunDomainStat insert into domain_stat_host_bandwidth return failed.\r\n"
       "sql=INSERT INTO domain_stat_host_bandwidth("},
      {"purchase insert fails", Fault::kBuyInsert,
       "rename table domain_stat_product_bandwidth to hidden_table",
       "rename table hidden_table to domain_stat_product_bandwidth",
       "RunDomainStat mysql_query insert into domain_stat_product_bandwidth return failed.\r\n"
       "sql=INSERT INTO domain_stat_product_bandwidth("},
      {"domain stale", Fault::kDomainStale, "delete from videro_domain where id=11",
       "insert into videro_domain(id,hostname,username,buy_id,group_id,`offset`,upoffset,"
       "down_begin_val,up_begin_val) values(11,'a.example.com','u1',100,1,2,1,10,0)",
       "domain stat ok.\r\n"},
  };
  auto rateOfA = [this](int64_t download) {
    Json::Value settings;
    settings["host_rates"]["a.example.com"]["download"] = Json::Int64(download);
    std::string error;
    for (int node = 0; node < 2; ++node) {
      ASSERT_TRUE(sim_->Configure(node, settings, &error)) << error;
    }
  };
  for (const auto& f : faults) {
    for (int failed : {0, 1, 9}) {
      SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(failed) + " failed cycles");
      Exec("delete from domain_stat_host_bandwidth; delete from domain_stat_product_bandwidth");
      job_ = std::make_unique<DomainStatJob>(shared_.get());
      job_->ConnectAndLoad();
      Cycle();  // collects
      sim_->AdvanceMs(60000);
      Cycle();  // one plain row each

      rateOfA(3 * 131072);
      Exec(f.off);
      if (f.fault == Fault::kDomainStale) job_->ReloadDomainsAndBuys();
      for (int i = 0; i < failed; ++i) {
        sim_->AdvanceMs(60000);
        testing::internal::CaptureStdout();
        Cycle();
        const std::string out = testing::internal::GetCapturedStdout();
        if (i == 0) rateOfA(131072);
        EXPECT_NE(out.find(f.console), std::string::npos) << out;
      }
      Exec(f.on);
      if (f.fault == Fault::kDomainStale) job_->ReloadDomainsAndBuys();
      sim_->AdvanceMs(60000);
      Cycle();
      if (failed == 0) rateOfA(131072);

      // Domain 11 (two nodes, download offset 2, begin value 10): its newest
      // row covers failed + 1 cycles, or one when only the purchase failed.
      // In the first cycle 12 Mbit/s down and 90 MB, 4 and 30 in the others;
      // 1 Mbit/s and 7.5 MB up, 1200 requests and 120 addresses each.
      const int cycles = failed + 1;
      const int rowCycles = f.fault == Fault::kBuyInsert ? 1 : cycles;
      const double first = rowCycles == cycles ? 3 : 1;  // the triple rate in the row
      std::vector<double> d11 =
          Newest("domain_stat_host_bandwidth", "domain_id=11", kDomainColumns);
      ASSERT_EQ(d11.size(), 6u);
      EXPECT_NEAR(d11[0], (4 * first + 4.0 * (rowCycles - 1)) / rowCycles + 10, 0.0005);
      EXPECT_NEAR(d11[1], 1, 0.0005);
      EXPECT_DOUBLE_EQ(d11[2], 30 * first + 30.0 * (rowCycles - 1));
      EXPECT_DOUBLE_EQ(d11[3], 7.5 * rowCycles);
      EXPECT_EQ(d11[4], 1200.0 * rowCycles);
      EXPECT_EQ(d11[5], 120.0 * rowCycles);

      // Purchase 100 over all the cycles: domain 11's mean rate plus domain
      // 12's 4 Mbit/s, each
      // begin value once; its traffic is every domain row since its own
      // last row (domain 12 wrote one each cycle unless its table was away).
      const int d12Cycles = f.fault == Fault::kDomainStale ? 1 : cycles;
      std::vector<double> b100 = Newest("domain_stat_product_bandwidth", "buy_id=100", kBuyColumns);
      ASSERT_EQ(b100.size(), 5u);
      EXPECT_NEAR(b100[0], (12.0 + 4.0 * failed) / cycles + 10 + 4, 0.0005);
      EXPECT_NEAR(b100[1], 1, 0.0005);
      EXPECT_DOUBLE_EQ(b100[2], 90 + 30.0 * failed + 30.0 * d12Cycles);
      EXPECT_EQ(b100[4], 1200.0 * cycles + 120.0 * d12Cycles);

      // Over the whole run no traffic is lost or counted twice: the domain
      // rows hold every cycle's, and the purchase rows hold the domain rows'.
      EXPECT_DOUBLE_EQ(Number("select sum(down_increase) from domain_stat_host_bandwidth "
                              "where domain_id=11"),
                       30 + 90 + 30.0 * failed);
      EXPECT_DOUBLE_EQ(Number("select sum(down_increase) from domain_stat_product_bandwidth "
                              "where buy_id=100"),
                       Number("select sum(down_increase) from domain_stat_host_bandwidth "
                              "where buy_id=100"));
      // And no row shows a rate above the highest real one.
      EXPECT_LE(Number("select max(bandwidth_down) from domain_stat_host_bandwidth "
                       "where domain_id=11"),
                12 + 10 + 0.0005);
    }
  }
}

TEST_F(DomainStatTest, HostileHostNamesAreStoredLiterally) {
  // As SQL text: x'); drop table videro_node; -- \ (one backslash).
  Exec("insert into videro_domain(id,hostname,buy_id,group_id) values(15,"
       "'x''); drop table videro_node; -- \\\\',100,1)");
  job_->ReloadDomainsAndBuys();
  Cycle();
  sim_->AdvanceMs(60000);
  Cycle();
  EXPECT_EQ(db_.QueryScalar("select Host from domain_stat_host_bandwidth where domain_id=15")
                .value_or("<none>"),
            "x'); drop table videro_node; -- \\");
  EXPECT_EQ(Count("videro_node"), 3);
}

TEST(ConvertDomainSumsTest, GlobalFactorScalesBeforeTheBeginValue) {
  DomainRecord d;
  d.bandwidthDown = 3;
  d.bandwidthUp = 1;
  d.downIncrease = 2 * 1048576.0;
  d.upIncrease = 1048576.0;
  d.downBeginVal = 10;
  d.upBeginVal = 1;
  struct Case {
    double k;
    DomainRowFigures expected;
  } cases[] = {{1, {2, 1, 13, 2}}, {2, {4, 2, 16, 3}}};
  for (const Case& c : cases) {
    DomainRowFigures got = ConvertDomainSums(d, c.k);
    EXPECT_DOUBLE_EQ(got.downIncrease, c.expected.downIncrease) << c.k;
    EXPECT_DOUBLE_EQ(got.upIncrease, c.expected.upIncrease) << c.k;
    EXPECT_DOUBLE_EQ(got.bandwidthDown, c.expected.bandwidthDown) << c.k;
    EXPECT_DOUBLE_EQ(got.bandwidthUp, c.expected.bandwidthUp) << c.k;
  }
  EXPECT_DOUBLE_EQ(d.downIncrease, 2 * 1048576.0);  // the raw sums are left alone
}

TEST_F(DomainStatTest, JobWritesRowsFromItsSecondCycleAndStopsPromptly) {
  // One request at a time, so that the stop is seen between two nodes.
  job_.reset();
  MakeRegistry("max_requests_in_flight=1\n");
  DomainStatJob domainJob(shared_.get());
  std::thread job([&domainJob] { domainJob.Run(); });
  for (int i = 0; i < 500 && shared_->domainStatDone.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(shared_->domainStatDone.load(), 1);
  // A slow node holds the next cycle; the stop waits for the answer in
  // flight and asks no further node.
  nodesim::Fault slow;
  slow.delayMs = 3000;
  ASSERT_TRUE(sim_->SetFault(-1, slow, nullptr));
  auto slowRequests = [this](int node) {
    return sim_->State(node)["nodes"][0]["served"]["faulted"].asInt();
  };
  for (int i = 0; i < 1000 && slowRequests(0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto stopAt = std::chrono::steady_clock::now();
  RaiseStop();
  job.join();
  auto took = std::chrono::steady_clock::now() - stopAt;
  EXPECT_EQ(slowRequests(0), 1) << "the stop came before the first node's slow answer";
  EXPECT_EQ(slowRequests(1) + slowRequests(2), 0) << "nodes asked after the stop";
  // The answer in flight ends within the 5 s request time-out; the rest is
  // margin for a loaded machine, not a figure the job promises.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(domainJob.connection(), nullptr);
  EXPECT_GE(Count("domain_stat_host_bandwidth"), 4);
}

}  // namespace
