// The loaders against the test server: the merge rule, NULL columns, exact
// column names, duplicate keys, clamps, long texts and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "log/zel_log.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

class LoaderTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(g_log.Open(db_.dir() + "/log/"), 1);
    cdn_ = std::make_unique<VidERO>(db_.iniPath());
    testing::internal::CaptureStdout();
    bool node = cdn_->ConnectNodeMysql();
    bool domain = cdn_->ConnectDomainMysql();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(node && domain);
  }
  void TearDown() override { g_log.Close(); }

  std::string Log() const {
    std::ifstream in(g_log.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs a loader, capturing what it prints.
  bool Load(bool (VidERO::*loader)(), std::string* console = nullptr) {
    testing::internal::CaptureStdout();
    bool ok = (cdn_.get()->*loader)();
    std::string out = testing::internal::GetCapturedStdout();
    if (console != nullptr) *console = out;
    return ok;
  }

  std::unique_ptr<VidERO> cdn_;
};

TEST_F(LoaderTest, NodeRowsFillEveryField) {
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_node(id,name,ip,unicom_ip,admin_port,password,groupid,SessionID,"
      "auth_domain,zel_version,version_ext,is_close,zel_LastLoginTime) VALUES "
      "(3,'n3','10.0.0.3','10.1.0.3',8080,'pw3',7,'sess3','auth3','2.1','x',1,'2024-1-2 3:4:5'),"
      "(1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL)")) << db_.LastError();
  std::string console;
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode, &console));
  EXPECT_EQ(console, "fieldcount=13.\r\nQueryAllZelNode END .\r\n");
  ASSERT_EQ(cdn_->nodeMap.size(), 2u);

  const ZelNode& n3 = *cdn_->nodeMap.at(3);
  EXPECT_EQ(n3.id, 3);
  EXPECT_STREQ(n3.name, "n3");
  EXPECT_STREQ(n3.ip, "10.0.0.3");
  EXPECT_STREQ(n3.unicomIp, "10.1.0.3");
  EXPECT_EQ(n3.adminPort, 8080);
  EXPECT_STREQ(n3.password, "pw3");
  EXPECT_EQ(n3.groupId, 7);
  EXPECT_STREQ(n3.sessionId, "sess3");
  EXPECT_STREQ(n3.authDomain, "auth3");
  EXPECT_STREQ(n3.zelVersion, "2.1");
  EXPECT_STREQ(n3.versionExt, "x");
  EXPECT_EQ(n3.isClose, 1);
  EXPECT_STREQ(n3.zelLastLoginTime, "2024-1-2 3:4:5");
  EXPECT_FALSE(n3.stale);

  // NULL columns keep the defaults.
  const ZelNode& n1 = *cdn_->nodeMap.at(1);
  EXPECT_STREQ(n1.name, "");
  EXPECT_EQ(n1.adminPort, 6780);
  EXPECT_EQ(n1.groupId, 0);
  EXPECT_EQ(n1.isClose, 0);
  EXPECT_FALSE(n1.stale);

  // The domain job's loader fills its own map from the same table.
  ASSERT_TRUE(Load(&VidERO::QueryAllDomainNode, &console));
  EXPECT_EQ(console, "");
  ASSERT_EQ(cdn_->domainNodeMap.size(), 2u);
  EXPECT_NE(cdn_->domainNodeMap.at(3).get(), &n3);
  EXPECT_STREQ(cdn_->domainNodeMap.at(3)->sessionId, "sess3");
}

// A reload keeps each node's readings and proxy entries, so the jobs compute
// differences across loads; a vanished row only marks its record stale.
TEST_F(LoaderTest, NodeReloadMergesKeepsReadingsAndRevivesRows) {
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_node(id,ip,admin_port,SessionID,groupid) VALUES "
      "(1,'10.0.0.1',8080,'s1',5),(2,'10.0.0.2',8081,'s2',5)")) << db_.LastError();
  for (auto loader : {&VidERO::QueryAllZelNode, &VidERO::QueryAllDomainNode}) {
    ASSERT_TRUE(Load(loader));
  }
  for (auto* map : {&cdn_->nodeMap, &cdn_->domainNodeMap}) {
    SCOPED_TRACE(map == &cdn_->nodeMap ? "nodeMap" : "domainNodeMap");
    ZelNode* n1 = map->at(1).get();
    ZelNode* n2 = map->at(2).get();
    n1->lastRealtime.totalSendKB = 1000;
    CopyField(n1->lastRealtime.startTime, "2024-1-1 0:0:0");
    n1->lastRealtime.bandwidthDown = 12.5;
    n1->domainRealtimes["a.example.com"] = std::make_unique<DomainRealtime>();
    n2->lastRealtime.totalSendKB = 2000;
    // A login changed the session in memory only.
    CopyField(n1->sessionId, "from-login");
  }

  ASSERT_TRUE(db_.Exec(
      "UPDATE videro_node SET ip='10.9.9.1', SessionID=NULL, admin_port=NULL WHERE id=1;"
      "DELETE FROM videro_node WHERE id=2")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));
  ASSERT_TRUE(Load(&VidERO::QueryAllDomainNode));
  for (auto* map : {&cdn_->nodeMap, &cdn_->domainNodeMap}) {
    SCOPED_TRACE(map == &cdn_->nodeMap ? "nodeMap" : "domainNodeMap");
    ASSERT_EQ(map->size(), 2u);
    const ZelNode& n1 = *map->at(1);
    EXPECT_FALSE(n1.stale);
    EXPECT_STREQ(n1.ip, "10.9.9.1");
    EXPECT_STREQ(n1.sessionId, "");  // NULL resets the field
    EXPECT_EQ(n1.adminPort, 6780);
    EXPECT_EQ(n1.groupId, 5);
    EXPECT_EQ(n1.lastRealtime.totalSendKB, 1000);
    EXPECT_STREQ(n1.lastRealtime.startTime, "2024-1-1 0:0:0");
    EXPECT_EQ(n1.lastRealtime.bandwidthDown, 12.5);
    EXPECT_NE(n1.FindDomainRealtime("a.example.com"), nullptr);

    const ZelNode& n2 = *map->at(2);
    EXPECT_TRUE(n2.stale);
    EXPECT_STREQ(n2.ip, "10.0.0.2");
    EXPECT_EQ(n2.lastRealtime.totalSendKB, 2000);
  }

  ZelNode* kept = cdn_->nodeMap.at(2).get();
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node(id,ip,SessionID) VALUES (2,'10.0.0.22','s22')")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));
  ASSERT_EQ(cdn_->nodeMap.at(2).get(), kept);
  EXPECT_FALSE(kept->stale);
  EXPECT_STREQ(kept->ip, "10.0.0.22");
  EXPECT_STREQ(kept->sessionId, "s22");
  EXPECT_EQ(kept->lastRealtime.totalSendKB, 2000);

  // An empty table is read: every record stays, stale.
  ASSERT_TRUE(db_.Exec("DELETE FROM videro_node")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));
  ASSERT_EQ(cdn_->nodeMap.size(), 2u);
  for (const auto& entry : cdn_->nodeMap) EXPECT_TRUE(entry.second->stale) << entry.first;
}

// Only a column named exactly "id" is the key; other spellings, unknown
// columns and duplicate ids are handled without harm.
TEST_F(LoaderTest, NodeColumnNamesMatchExactlyAndLaterDuplicateWins) {
  ASSERT_TRUE(db_.Exec(
      "ALTER TABLE videro_node MODIFY id INT NOT NULL, DROP PRIMARY KEY,"
      " CHANGE groupid GroupID INT NULL, ADD COLUMN extra_col TEXT NULL;"
      "INSERT INTO videro_node(id,name,GroupID,extra_col,ip) VALUES"
      " (5,'first',3,'whatever','10.0.0.1'),(5,'second',4,NULL,'10.0.0.2')")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));
  ASSERT_EQ(cdn_->nodeMap.size(), 1u);
  EXPECT_STREQ(cdn_->nodeMap.at(5)->name, "second");
  EXPECT_STREQ(cdn_->nodeMap.at(5)->ip, "10.0.0.2");
  EXPECT_EQ(cdn_->nodeMap.at(5)->groupId, 0);  // "GroupID" is not "groupid"

  for (const char* spelling : {"ID", "Id"}) {
    SCOPED_TRACE(spelling);
    ASSERT_TRUE(db_.Exec(std::string("ALTER TABLE videro_node CHANGE ") +
                         (std::string(spelling) == "ID" ? "id" : "ID") + " " + spelling +
                         " INT NOT NULL")) << db_.LastError();
    cdn_->nodeMap.clear();
    ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));
    // Without an id column every row has id 0: one record, the later row.
    ASSERT_EQ(cdn_->nodeMap.size(), 1u);
    ASSERT_EQ(cdn_->nodeMap.count(0), 1u);
    EXPECT_EQ(cdn_->nodeMap.at(0)->id, 0);
    EXPECT_STREQ(cdn_->nodeMap.at(0)->name, "second");
  }
}

TEST_F(LoaderTest, LongTextsAreCutToTheirFieldsAndLongHostsKeptWhole) {
  const std::string longText(300, 'n');
  const std::string longHost = std::string(290, 'h') + ".example.com";
  ASSERT_TRUE(db_.Exec(
      "ALTER TABLE videro_node MODIFY name TEXT, MODIFY ip TEXT, MODIFY SessionID TEXT,"
      " MODIFY auth_domain TEXT;"
      "ALTER TABLE videro_domain MODIFY hostname TEXT, MODIFY username TEXT;"
      "ALTER TABLE videro_buy MODIFY username TEXT")) << db_.LastError();
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node(id,name,ip,SessionID,auth_domain) VALUES (1,'" +
                       longText + "','" + longText + "','" + longText + "','" + longText + "')")) << db_.LastError();
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_domain(id,hostname,username,group_id) VALUES (1,'" +
                       longHost + "','" + longText + "',3),(2,'" + longHost +
                       "x','u',3)")) << db_.LastError();
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_buy(id,username) VALUES (1,'" + longText + "')")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));
  ASSERT_TRUE(Load(&VidERO::QueryAllDomain));
  ASSERT_TRUE(Load(&VidERO::QueryAllBuy));

  const ZelNode& node = *cdn_->nodeMap.at(1);
  EXPECT_EQ(std::string(node.name), longText.substr(0, 127));
  EXPECT_EQ(std::string(node.ip), longText.substr(0, 127));
  EXPECT_EQ(std::string(node.sessionId), longText.substr(0, 127));
  EXPECT_EQ(std::string(node.authDomain), longText.substr(0, 255));

  ASSERT_EQ(cdn_->domainMap.size(), 2u);
  ZelDomain* domain = cdn_->FindDomain(MakeDomainKey(longHost.c_str(), 3));
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->hostname, longHost);
  EXPECT_EQ(std::string(domain->username), longText.substr(0, 127));
  ASSERT_NE(cdn_->FindDomain(MakeDomainKey((longHost + "x").c_str(), 3)), nullptr);
  EXPECT_EQ(std::string(cdn_->FindBuy(1)->username), longText.substr(0, 127));
}

TEST_F(LoaderTest, DomainFactorsAndBeginValuesAreClamped) {
  struct Case {
    const char* host;
    const char* offset;  // SQL literals
    const char* upoffset;
    const char* downBegin;
    const char* upBegin;
    float wantOffset, wantUpoffset;
    int32_t wantDownBegin, wantUpBegin;
  } cases[] = {
      {"half.example.com", "0.5", "0.5", "-5", "-1", 1.0f, 1.0f, 0, 0},
      {"one.example.com", "1.0", "1.0", "0", "0", 1.0f, 1.0f, 0, 0},
      {"more.example.com", "2.5", "1.25", "100", "7", 2.5f, 1.25f, 100, 7},
      {"negative.example.com", "-3", "0", "-2147483648", "12", 1.0f, 1.0f, 0, 12},
      {"null.example.com", "NULL", "NULL", "NULL", "NULL", 1.0f, 1.0f, 0, 0},
      {"huge.example.com", "1e300", "3", "1", "2", 3.4028235e38f, 3.0f, 1, 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_.Exec(std::string("INSERT INTO videro_domain(hostname,group_id,`offset`,"
                                     "upoffset,down_begin_val,up_begin_val) VALUES ('") +
                         c.host + "',1," + c.offset + "," + c.upoffset + "," + c.downBegin + "," +
                         c.upBegin + ")")) << db_.LastError();
  }
  ASSERT_TRUE(Load(&VidERO::QueryAllDomain));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ZelDomain* d = cdn_->FindDomain(MakeDomainKey(c.host, 1));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->offset, c.wantOffset);
    EXPECT_EQ(d->upoffset, c.wantUpoffset);
    EXPECT_EQ(d->downBeginVal, c.wantDownBegin);
    EXPECT_EQ(d->upBeginVal, c.wantUpBegin);
    EXPECT_EQ(d->stale, 0);
  }
}

TEST_F(LoaderTest, DomainKeysJoinHostAndGroupAndKeepSums) {
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_domain(id,hostname,username,buy_id,group_id) VALUES"
      " (1,'a.example.com','u1',10,1),"
      " (2,'a.example.com','u2',20,2),"
      " (3,'a.example.com','u3',30,1),"  // same host and group as id 1
      " (4,NULL,'u4',40,9)")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllDomain));
  ASSERT_EQ(cdn_->domainMap.size(), 3u);
  ZelDomain* shared = cdn_->FindDomain("a.example.com-1");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->id, 3);  // the later row
  EXPECT_EQ(shared->buyId, 30);
  EXPECT_STREQ(shared->username, "u3");
  ASSERT_NE(cdn_->FindDomain("a.example.com-2"), nullptr);
  EXPECT_EQ(cdn_->FindDomain("a.example.com-2")->id, 2);
  ZelDomain* noHost = cdn_->FindDomain("-9");
  ASSERT_NE(noHost, nullptr);
  EXPECT_TRUE(noHost->hostname.empty());

  // Sums survive a reload; a vanished domain keeps them and is stale.
  shared->bandwidthDown = 5.0;
  shared->requestCountIncrease = 17;
  noHost->downIncrease = 3.0;
  ASSERT_TRUE(db_.Exec("UPDATE videro_domain SET `offset`=2 WHERE id=3; DELETE FROM videro_domain WHERE id=4")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllDomain));
  EXPECT_EQ(cdn_->FindDomain("a.example.com-1"), shared);
  EXPECT_EQ(shared->offset, 2.0f);
  EXPECT_EQ(shared->bandwidthDown, 5.0);
  EXPECT_EQ(shared->requestCountIncrease, 17);
  EXPECT_EQ(shared->stale, 0);
  EXPECT_EQ(noHost->stale, 1);
  EXPECT_EQ(noHost->downIncrease, 3.0);
}

TEST_F(LoaderTest, BuyRowsMergeAndReportTheirCount) {
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_buy(id,username,product_id) VALUES (1,'u1',11),(2,NULL,NULL)")) << db_.LastError();
  std::string console;
  ASSERT_TRUE(Load(&VidERO::QueryAllBuy, &console));
  EXPECT_EQ(console, "nRows=2.\r\n");
  ASSERT_EQ(cdn_->buyMap.size(), 2u);
  EXPECT_STREQ(cdn_->FindBuy(1)->username, "u1");
  EXPECT_EQ(cdn_->FindBuy(1)->productId, 11);
  EXPECT_EQ(cdn_->FindBuy(2)->productId, 0);

  cdn_->FindBuy(1)->bandwidthUp = 9.0;
  ASSERT_TRUE(db_.Exec("UPDATE videro_buy SET product_id=12 WHERE id=1; DELETE FROM videro_buy WHERE id=2")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllBuy, &console));
  EXPECT_EQ(console, "nRows=1.\r\n");
  EXPECT_EQ(cdn_->FindBuy(1)->productId, 12);
  EXPECT_EQ(cdn_->FindBuy(1)->bandwidthUp, 9.0);
  EXPECT_FALSE(cdn_->FindBuy(1)->stale);
  EXPECT_TRUE(cdn_->FindBuy(2)->stale);
}

// A failing query reports, and leaves every record with the stale mark it
// had.
TEST_F(LoaderTest, FailedQueryReportsAndLeavesTheMapAsItWas) {
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_node(id) VALUES (1),(2);"
      "INSERT INTO videro_domain(id,hostname,group_id) VALUES (1,'a',1),(2,'b',1);"
      "INSERT INTO videro_buy(id) VALUES (1),(2)")) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));
  ASSERT_TRUE(Load(&VidERO::QueryAllDomainNode));
  ASSERT_TRUE(Load(&VidERO::QueryAllDomain));
  ASSERT_TRUE(Load(&VidERO::QueryAllBuy));
  cdn_->nodeMap.at(2)->stale = true;
  cdn_->domainNodeMap.at(2)->stale = true;
  cdn_->FindDomain("b-1")->stale = 1;
  cdn_->FindBuy(2)->stale = true;

  ASSERT_TRUE(db_.Exec("DROP TABLE videro_node, videro_domain, videro_buy")) << db_.LastError();
  struct Case {
    bool (VidERO::*loader)();
    const char* console;
    const char* log;  // null: nothing logged
  } cases[] = {
      {&VidERO::QueryAllZelNode, "QueryAllZelNode,mysql_query return failed.\r\n", nullptr},
      {&VidERO::QueryAllDomainNode, "QueryAllDomainNode,mysql_query return failed.\r\n",
       "warning: mysql error, cann't query to the zelmar node."},
      {&VidERO::QueryAllDomain, "QueryAllDomain,mysql_query return failed.\r\n",
       "error: mysql error, cann't query to the domain."},
      {&VidERO::QueryAllBuy, "QueryAllBuy,mysql_query return failed.\r\n",
       "error: mysql error, cann't query to the buy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    const std::string logBefore = Log();
    std::string console;
    EXPECT_FALSE(Load(c.loader, &console));
    EXPECT_EQ(console, c.console);
    const std::string added = Log().substr(logBefore.size());
    if (c.log == nullptr) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.log), std::string::npos) << added;
      EXPECT_EQ(added.find('\n'), added.size() - 1) << "one line: " << added;
    }
  }
  EXPECT_FALSE(cdn_->nodeMap.at(1)->stale);
  EXPECT_TRUE(cdn_->nodeMap.at(2)->stale);
  EXPECT_FALSE(cdn_->domainNodeMap.at(1)->stale);
  EXPECT_TRUE(cdn_->domainNodeMap.at(2)->stale);
  EXPECT_EQ(cdn_->FindDomain("a-1")->stale, 0);
  EXPECT_EQ(cdn_->FindDomain("b-1")->stale, 1);
  EXPECT_FALSE(cdn_->FindBuy(1)->stale);
  EXPECT_TRUE(cdn_->FindBuy(2)->stale);
}

// Loaders on a connection that is missing, or that the server dropped.
TEST_F(LoaderTest, LoadersSurviveMissingAndDroppedConnections) {
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node(id) VALUES (1)")) << db_.LastError();
  const unsigned long id = mysql_thread_id(cdn_->nodeMysql->handle);
  ASSERT_TRUE(db_.Exec("KILL " + std::to_string(id))) << db_.LastError();
  ASSERT_TRUE(Load(&VidERO::QueryAllZelNode));  // the ping reconnects
  EXPECT_EQ(cdn_->nodeMap.size(), 1u);

  VidERO unconnected(db_.iniPath());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(unconnected.QueryAllZelNode());
  EXPECT_FALSE(unconnected.QueryAllDomainNode());
  EXPECT_FALSE(unconnected.QueryAllDomain());
  EXPECT_FALSE(unconnected.QueryAllBuy());
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console,
            "QueryAllZelNode,mysql_query return failed.\r\n"
            "QueryAllDomainNode,mysql_query return failed.\r\n"
            "QueryAllDomain,mysql_query return failed.\r\n"
            "QueryAllBuy,mysql_query return failed.\r\n");
  EXPECT_TRUE(unconnected.nodeMap.empty());
}

}  // namespace
