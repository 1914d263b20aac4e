// The loaders against the test server: the merge rule, NULL columns, exact
// column names, duplicate keys, clamps, long texts and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "log/logger.h"
#include "store/loaders.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

// Each test gets a fresh fixture: empty maps, a log file under the test's directory, a SharedState
// read from the test ini, the registry's node connection, and the domain job's own connection.
// Maps live for the whole test, so a second load runs over the records the first one left and the
// merge can be observed.
class LoaderTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The log is opened before anything connects, so Log() reads a file that holds only this
    // test's lines.
    ASSERT_EQ(g_log.Open(db_.dir() + "/log/"), 1);
    shared_ = std::make_unique<SharedState>(db_.iniPath());
    // Capture starts before both connects and ends before the assert below. The "connect ok" lines
    // are swallowed, and capture is released even when a connect fails. A fatal assert inside the
    // capture would leave stdout redirected for later tests.
    testing::internal::CaptureStdout();
    bool node = shared_->ConnectNodeMysql().ok();
    bool domain = ConnectMysql(shared_->settings, ConnectOptions{0, "mysql domain connect ok.\r\n"},
                               &domainMysql_)
                      .ok();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(node && domain);
  }
  // Closing the log here pairs with the Open in SetUp, so the next test can open a log in its own
  // directory.
  void TearDown() override { g_log.Close(); }

  // Reads the whole log file. The failure test takes a copy before a load and one after, and keeps
  // only the bytes added between them.
  std::string Log() const {
    std::ifstream in(g_log.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 public:
  // Each loader as its job runs it: the node job's over the registry's node
  // connection, the domain job's over the domain job's own connection, each
  // into its own map. They capture what the loader prints. Public, so that a
  // table of cases in a test can name them.
  using Loader = bool (LoaderTest::*)(std::string* console);
  // The node loader gets the SharedState itself and works through the registry's node connection.
  // The other three loaders are handed domainMysql_ directly.
  bool LoadNodes(std::string* console = nullptr) {
    return Captured([&] { return QueryAllNodes(shared_.get(), &nodes_); }, console);
  }
  bool LoadDomainNodes(std::string* console = nullptr) {
    return Captured([&] { return QueryAllDomainNode(domainMysql_.get(), &domainNodes_); },
                    console);
  }
  bool LoadDomains(std::string* console = nullptr) {
    return Captured([&] { return QueryAllDomain(domainMysql_.get(), &domains_); }, console);
  }
  bool LoadBuys(std::string* console = nullptr) {
    return Captured([&] { return QueryAllBuy(domainMysql_.get(), &buys_); }, console);
  }

 protected:
  // The domain record under key, or null.
  DomainRecord* FindDomain(const std::string& key) const {
    // A key that is missing and a key that maps to a null entry both give null. The stale-marking
    // test relies on this for its "null-entry" key.
    auto it = domains_.find(key);
    return it == domains_.end() ? nullptr : it->second.get();
  }
  Purchase* FindBuy(int32_t id) const {
    auto it = buys_.find(id);
    return it == buys_.end() ? nullptr : it->second.get();
  }

  // Owns the settings and the registry's node connection. Tests also build their own SharedState
  // from db_.iniPath() when they need one that is not connected.
  std::unique_ptr<SharedState> shared_;
  // Opened in SetUp with the domain job's connect options. It is reused by LoadDomainNodes,
  // LoadDomains and LoadBuys.
  std::unique_ptr<MysqlConnection> domainMysql_;
  // Keyed by node id. nodes_ and domainNodes_ are filled from the same table by two different
  // loaders, so their merge rules are checked side by side.
  NodeMap nodes_;
  NodeMap domainNodes_;
  DomainMap domains_;
  BuyMap buys_;

 private:
  // Runs one loader with stdout captured and reduces its Status to ok or not. The capture is
  // always ended before returning, even when the load fails. The text is stored only when the
  // caller asked for it.
  template <typename Load>
  static bool Captured(Load&& load, std::string* console) {
    testing::internal::CaptureStdout();
    bool ok = load().ok();
    std::string out = testing::internal::GetCapturedStdout();
    if (console != nullptr) *console = out;
    return ok;
  }
};

// One row sets every listed column and one row leaves them all NULL. The row sets 13 columns, and
// the console text is compared whole, including the "fieldcount" line and the CR LF endings.
TEST_F(LoaderTest, NodeRowsFillEveryField) {
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_node(id,name,ip,unicom_ip,admin_port,password,groupid,SessionID,"
      "auth_domain,zel_version,version_ext,is_close,zel_LastLoginTime) VALUES "
      "(3,'n3','10.0.0.3','10.1.0.3',8080,'pw3',7,'sess3','auth3','2.1','x',1,'2024-1-2 3:4:5'),"
      "(1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL)")) << db_.LastError();
  std::string console;
  ASSERT_TRUE(LoadNodes(&console));
  EXPECT_EQ(console, "fieldcount=13.\r\nQueryAllZelNode END .\r\n");
  ASSERT_EQ(nodes_.size(), 2u);

  const NodeRecord& n3 = *nodes_.at(3);
  EXPECT_EQ(n3.id, 3);
  EXPECT_STREQ(n3.name, "n3");
  EXPECT_STREQ(n3.ip, "10.0.0.3");
  EXPECT_STREQ(n3.unicomIp, "10.1.0.3");
  EXPECT_EQ(n3.adminPort, 8080);
  EXPECT_STREQ(n3.password, "pw3");
  EXPECT_EQ(n3.groupId, 7);
  EXPECT_STREQ(n3.sessionId, "sess3");
  EXPECT_STREQ(n3.authDomain, "auth3");
  EXPECT_STREQ(n3.nodeVersion, "2.1");
  EXPECT_STREQ(n3.versionExt, "x");
  EXPECT_TRUE(n3.closed);
  EXPECT_STREQ(n3.lastLoginTime, "2024-1-2 3:4:5");
  // A record loaded from a present row is never stale.
  EXPECT_FALSE(n3.stale);

  // NULL columns keep the defaults.
  const NodeRecord& n1 = *nodes_.at(1);
  EXPECT_STREQ(n1.name, "");
  // The row's admin_port is NULL, so 6780 is the record's own default, not a value from the table.
  EXPECT_EQ(n1.adminPort, 6780);
  EXPECT_EQ(n1.groupId, 0);
  EXPECT_FALSE(n1.closed);
  EXPECT_FALSE(n1.stale);

  // The domain job's loader fills its own map from the same table.
  ASSERT_TRUE(LoadDomainNodes(&console));
  // On success the domain job's node loader prints nothing, unlike the node job's loader.
  EXPECT_EQ(console, "");
  ASSERT_EQ(domainNodes_.size(), 2u);
  EXPECT_STREQ(domainNodes_.at(3)->sessionId, "sess3");
}

// A reload keeps each node's readings and proxy entries, so the jobs compute
// differences across loads; a vanished row only marks its record stale.
TEST_F(LoaderTest, NodeReloadMergesKeepsReadingsAndRevivesRows) {
  // The rows hold only the table's columns. The readings and proxy entries set below exist only in
  // memory, so only the merge can keep them.
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_node(id,ip,admin_port,SessionID,groupid) VALUES "
      "(1,'10.0.0.1',8080,'s1',5),(2,'10.0.0.2',8081,'s2',5)")) << db_.LastError();
  ASSERT_TRUE(LoadNodes());
  ASSERT_TRUE(LoadDomainNodes());
  // Both maps get the same in-memory state, so one set of expectations covers both loaders.
  for (auto* map : {&nodes_, &domainNodes_}) {
    SCOPED_TRACE(map == &nodes_ ? "node job" : "domain job");
    NodeRecord* n1 = map->at(1).get();
    NodeRecord* n2 = map->at(2).get();
    n1->lastRealtime.totalSendKB = 1000;
    CopyField(n1->lastRealtime.startTime, "2024-1-1 0:0:0");
    n1->lastRealtime.bandwidthDown = 12.5;
    n1->domainRealtimes["a.example.com"] = StoredProxyEntry();
    n2->lastRealtime.totalSendKB = 2000;
    // A login changed the session in memory only.
    CopyField(n1->sessionId, "from-login");
  }

  // Row 1 changes ip, and its SessionID and admin_port become NULL. Row 2 vanishes. The reload
  // must take the new and NULL values from the row, yet keep the readings.
  ASSERT_TRUE(db_.Exec(
      "UPDATE videro_node SET ip='10.9.9.1', SessionID=NULL, admin_port=NULL WHERE id=1;"
      "DELETE FROM videro_node WHERE id=2")) << db_.LastError();
  ASSERT_TRUE(LoadNodes());
  ASSERT_TRUE(LoadDomainNodes());
  for (auto* map : {&nodes_, &domainNodes_}) {
    SCOPED_TRACE(map == &nodes_ ? "node job" : "domain job");
    // The vanished row's record is still in the map: a load never erases entries.
    ASSERT_EQ(map->size(), 2u);
    const NodeRecord& n1 = *map->at(1);
    EXPECT_FALSE(n1.stale);
    EXPECT_STREQ(n1.ip, "10.9.9.1");
    EXPECT_STREQ(n1.sessionId, "");  // NULL resets the field
    // NULL puts back the default rather than keeping the earlier 8080. groupid is still 5 in the
    // table, so groupId stays 5.
    EXPECT_EQ(n1.adminPort, 6780);
    EXPECT_EQ(n1.groupId, 5);
    EXPECT_EQ(n1.lastRealtime.totalSendKB, 1000);
    EXPECT_STREQ(n1.lastRealtime.startTime, "2024-1-1 0:0:0");
    EXPECT_EQ(n1.lastRealtime.bandwidthDown, 12.5);
    EXPECT_NE(n1.FindDomainRealtime("a.example.com"), nullptr);

    const NodeRecord& n2 = *map->at(2);
    EXPECT_TRUE(n2.stale);
    EXPECT_STREQ(n2.ip, "10.0.0.2");
    EXPECT_EQ(n2.lastRealtime.totalSendKB, 2000);
  }

  // The pointer is kept so the next check can prove the reinserted row 2 reuses the stale record
  // rather than replacing it. Its readings (2000) survive, while ip and session come from the new
  // row.
  NodeRecord* kept = nodes_.at(2).get();
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node(id,ip,SessionID) VALUES (2,'10.0.0.22','s22')")) << db_.LastError();
  ASSERT_TRUE(LoadNodes());
  ASSERT_EQ(nodes_.at(2).get(), kept);
  EXPECT_FALSE(kept->stale);
  EXPECT_STREQ(kept->ip, "10.0.0.22");
  EXPECT_STREQ(kept->sessionId, "s22");
  EXPECT_EQ(kept->lastRealtime.totalSendKB, 2000);

  // An empty table is read: every record stays, stale.
  ASSERT_TRUE(db_.Exec("DELETE FROM videro_node")) << db_.LastError();
  // A query that returns no rows still counts as success. The stale marking happens even though no
  // row follows it.
  ASSERT_TRUE(LoadNodes());
  ASSERT_EQ(nodes_.size(), 2u);
  for (const auto& entry : nodes_) EXPECT_TRUE(entry.second->stale) << entry.first;
}

// Before merging, a loader marks every record of the map it fills stale, so
// the records of vanished rows stay marked; empty entries are passed over,
// and one under a key the table lists gets a record.
TEST_F(LoaderTest, ReloadMarksEveryRecordStaleAndPassesOverEmptyEntries) {
  // The maps are seeded before any load. Key 1 holds a live record with no table row. Key 2 holds
  // a null entry and has a table row. Key 3 holds a null entry and has no row. The loads must
  // stale key 1, build a record for key 2, and leave key 3 null without erasing it.
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_node(id) VALUES (2);"
      "INSERT INTO videro_domain(id,hostname,group_id) VALUES (7,'b.example.com',1);"
      "INSERT INTO videro_buy(id) VALUES (2)")) << db_.LastError();
  for (NodeMap* map : {&nodes_, &domainNodes_}) {
    (*map)[1] = std::make_unique<NodeRecord>();
    (*map)[1]->stale = false;
    (*map)[2] = nullptr;
    (*map)[3] = nullptr;
  }
  domains_[MakeDomainKey("a.example.com", 1)] = std::make_unique<DomainRecord>();
  // Domain records keep stale as an integer, 0 or 1, while node and buy records use bool.
  domains_[MakeDomainKey("a.example.com", 1)]->stale = 0;
  domains_[MakeDomainKey("b.example.com", 1)] = nullptr;
  domains_["null-entry"] = nullptr;
  buys_[42] = std::make_unique<Purchase>();
  buys_[42]->stale = false;
  buys_[2] = nullptr;
  buys_[43] = nullptr;

  ASSERT_TRUE(LoadNodes());
  ASSERT_TRUE(LoadDomainNodes());
  ASSERT_TRUE(LoadDomains());
  ASSERT_TRUE(LoadBuys());

  for (NodeMap* map : {&nodes_, &domainNodes_}) {
    SCOPED_TRACE(map == &nodes_ ? "node job" : "domain job");
    ASSERT_EQ(map->size(), 3u);
    EXPECT_TRUE(map->at(1)->stale);
    ASSERT_NE(map->at(2), nullptr);
    EXPECT_EQ(map->at(2)->id, 2);
    EXPECT_FALSE(map->at(2)->stale);
    // The map still has 3 entries and key 3 is still null. A null entry is neither filled nor
    // removed when its key is absent from the table.
    EXPECT_EQ(map->at(3), nullptr);
  }
  ASSERT_EQ(domains_.size(), 3u);
  // The literal key shows how MakeDomainKey joins its parts: host, a dash, then group. For
  // example, ("a.example.com", 1) gives "a.example.com-1".
  EXPECT_EQ(FindDomain("a.example.com-1")->stale, 1);
  ASSERT_NE(FindDomain("b.example.com-1"), nullptr);
  EXPECT_EQ(FindDomain("b.example.com-1")->id, 7);
  EXPECT_EQ(FindDomain("b.example.com-1")->stale, 0);
  EXPECT_EQ(FindDomain("null-entry"), nullptr);
  ASSERT_EQ(buys_.size(), 3u);
  EXPECT_TRUE(FindBuy(42)->stale);
  ASSERT_NE(FindBuy(2), nullptr);
  EXPECT_FALSE(FindBuy(2)->stale);
  EXPECT_EQ(FindBuy(43), nullptr);
}

// Only a column named exactly "id" is the key; other spellings, unknown
// columns and duplicate ids are handled without harm.
TEST_F(LoaderTest, NodeColumnNamesMatchExactlyAndLaterDuplicateWins) {
  // Dropping the primary key allows two rows with id 5. Renaming groupid to GroupID and adding an
  // unknown extra_col checks that column lookup is exact and that extra columns are ignored.
  ASSERT_TRUE(db_.Exec(
      "ALTER TABLE videro_node MODIFY id INT NOT NULL, DROP PRIMARY KEY,"
      " CHANGE groupid GroupID INT NULL, ADD COLUMN extra_col TEXT NULL;"
      "INSERT INTO videro_node(id,name,GroupID,extra_col,ip) VALUES"
      " (5,'first',3,'whatever','10.0.0.1'),(5,'second',4,NULL,'10.0.0.2')")) << db_.LastError();
  // Both rows map to key 5. The second row is merged over the first, so name and ip come from
  // 'second', and only one record is left.
  ASSERT_TRUE(LoadNodes());
  ASSERT_EQ(nodes_.size(), 1u);
  EXPECT_STREQ(nodes_.at(5)->name, "second");
  EXPECT_STREQ(nodes_.at(5)->ip, "10.0.0.2");
  EXPECT_EQ(nodes_.at(5)->groupId, 0);  // "GroupID" is not "groupid"

  // The first pass renames id to ID, and the second renames ID to Id. The ternary picks the
  // column's current name from the previous spelling.
  for (const char* spelling : {"ID", "Id"}) {
    SCOPED_TRACE(spelling);
    ASSERT_TRUE(db_.Exec(std::string("ALTER TABLE videro_node CHANGE ") +
                         (std::string(spelling) == "ID" ? "id" : "ID") + " " + spelling +
                         " INT NOT NULL")) << db_.LastError();
    // Clearing drops record 5 left by the earlier load, so only what this load builds is counted.
    nodes_.clear();
    ASSERT_TRUE(LoadNodes());
    // Without an id column every row has id 0: one record, the later row.
    ASSERT_EQ(nodes_.size(), 1u);
    // With no column named exactly "id", every row keeps id 0. Both rows therefore land on key 0,
    // and the later row wins.
    ASSERT_EQ(nodes_.count(0), 1u);
    EXPECT_EQ(nodes_.at(0)->id, 0);
    EXPECT_STREQ(nodes_.at(0)->name, "second");
  }
}

TEST_F(LoaderTest, LongTextsAreCutToTheirFieldsAndLongHostsKeptWhole) {
  const std::string longText(300, 'n');
  const std::string longHost = std::string(290, 'h') + ".example.com";
  // The columns are widened to TEXT so the server keeps the full 300-character values, and only
  // the loader can shorten them.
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
  ASSERT_TRUE(LoadNodes());
  ASSERT_TRUE(LoadDomains());
  ASSERT_TRUE(LoadBuys());

  const NodeRecord& node = *nodes_.at(1);
  // Node name, ip and session are cut to their first 127 characters, and auth_domain to 255.
  EXPECT_EQ(std::string(node.name), longText.substr(0, 127));
  EXPECT_EQ(std::string(node.ip), longText.substr(0, 127));
  EXPECT_EQ(std::string(node.sessionId), longText.substr(0, 127));
  EXPECT_EQ(std::string(node.authDomain), longText.substr(0, 255));

  ASSERT_EQ(domains_.size(), 2u);
  DomainRecord* domain = FindDomain(MakeDomainKey(longHost.c_str(), 3));
  ASSERT_NE(domain, nullptr);
  // The domain hostname is kept whole: all 302 characters (290 of 'h' plus ".example.com").
  // Username is cut to 127.
  EXPECT_EQ(domain->hostname, longHost);
  EXPECT_EQ(std::string(domain->username), longText.substr(0, 127));
  // The two hosts differ only in a final 'x' past any cut, yet each has its own key. This shows
  // the key is built from the whole host.
  ASSERT_NE(FindDomain(MakeDomainKey((longHost + "x").c_str(), 3)), nullptr);
  EXPECT_EQ(std::string(FindBuy(1)->username), longText.substr(0, 127));
}

// The table of cases shows the clamps. offset and upoffset below 1, or NULL, become 1.0; for
// example 0.5 becomes 1.0 and -3 becomes 1.0. 1e300 becomes the largest float, 3.4028235e38, and
// never infinity. Negative or NULL begin values become 0, even -2147483648, while positive values
// pass through.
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
  // Each case is its own row under group 1, so each host gets the key MakeDomainKey(host, 1).
  for (const Case& c : cases) {
    ASSERT_TRUE(db_.Exec(std::string("INSERT INTO videro_domain(hostname,group_id,`offset`,"
                                     "upoffset,down_begin_val,up_begin_val) VALUES ('") +
                         c.host + "',1," + c.offset + "," + c.upoffset + "," + c.downBegin + "," +
                         c.upBegin + ")")) << db_.LastError();
  }
  ASSERT_TRUE(LoadDomains());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DomainRecord* d = FindDomain(MakeDomainKey(c.host, 1));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->offset, c.wantOffset);
    EXPECT_EQ(d->upoffset, c.wantUpoffset);
    EXPECT_EQ(d->downBeginVal, c.wantDownBegin);
    EXPECT_EQ(d->upBeginVal, c.wantUpBegin);
    EXPECT_EQ(d->stale, 0);
  }
}

// Four rows make three keys. Rows 1 and 3 share "a.example.com-1", and the NULL host of row 4 with
// group 9 gives the key "-9".
TEST_F(LoaderTest, DomainKeysJoinHostAndGroupAndKeepSums) {
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_domain(id,hostname,username,buy_id,group_id) VALUES"
      " (1,'a.example.com','u1',10,1),"
      " (2,'a.example.com','u2',20,2),"
      " (3,'a.example.com','u3',30,1),"  // same host and group as id 1
      " (4,NULL,'u4',40,9)")) << db_.LastError();
  ASSERT_TRUE(LoadDomains());
  ASSERT_EQ(domains_.size(), 3u);
  DomainRecord* shared = FindDomain("a.example.com-1");
  ASSERT_NE(shared, nullptr);
  // Every field of the shared key comes from row 3, the later row. None of row 1's values survive.
  EXPECT_EQ(shared->id, 3);  // the later row
  EXPECT_EQ(shared->buyId, 30);
  EXPECT_STREQ(shared->username, "u3");
  ASSERT_NE(FindDomain("a.example.com-2"), nullptr);
  EXPECT_EQ(FindDomain("a.example.com-2")->id, 2);
  DomainRecord* noHost = FindDomain("-9");
  ASSERT_NE(noHost, nullptr);
  EXPECT_TRUE(noHost->hostname.empty());

  // Sums survive a reload; a vanished domain keeps them and is stale.
  shared->bandwidthDown = 5.0;
  // These sums exist only in memory. The reload must keep them on the same record while it takes
  // offset 2 from the updated row.
  shared->requestCountIncrease = 17;
  noHost->downIncrease = 3.0;
  ASSERT_TRUE(db_.Exec("UPDATE videro_domain SET `offset`=2 WHERE id=3; DELETE FROM videro_domain WHERE id=4")) << db_.LastError();
  ASSERT_TRUE(LoadDomains());
  // Pointer equality shows the reload updated the existing record in place.
  EXPECT_EQ(FindDomain("a.example.com-1"), shared);
  EXPECT_EQ(shared->offset, 2.0f);
  EXPECT_EQ(shared->bandwidthDown, 5.0);
  EXPECT_EQ(shared->requestCountIncrease, 17);
  EXPECT_EQ(shared->stale, 0);
  // Row 4 vanished, so its record is kept, marked stale, and still holds its sum.
  EXPECT_EQ(noHost->stale, 1);
  EXPECT_EQ(noHost->downIncrease, 3.0);
}

// The buy loader prints its row count. After the second load it reports 1, the rows read, not the
// 2 records left in the map.
TEST_F(LoaderTest, BuyRowsMergeAndReportTheirCount) {
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_buy(id,username,product_id) VALUES (1,'u1',11),(2,NULL,NULL)")) << db_.LastError();
  std::string console;
  ASSERT_TRUE(LoadBuys(&console));
  EXPECT_EQ(console, "nRows=2.\r\n");
  ASSERT_EQ(buys_.size(), 2u);
  EXPECT_STREQ(FindBuy(1)->username, "u1");
  EXPECT_EQ(FindBuy(1)->productId, 11);
  // NULL product_id gives 0.
  EXPECT_EQ(FindBuy(2)->productId, 0);

  // bandwidthUp is memory-only, so surviving the reload shows the merge keeps it while product_id
  // takes the row's new value.
  FindBuy(1)->bandwidthUp = 9.0;
  ASSERT_TRUE(db_.Exec("UPDATE videro_buy SET product_id=12 WHERE id=1; DELETE FROM videro_buy WHERE id=2")) << db_.LastError();
  ASSERT_TRUE(LoadBuys(&console));
  EXPECT_EQ(console, "nRows=1.\r\n");
  EXPECT_EQ(FindBuy(1)->productId, 12);
  EXPECT_EQ(FindBuy(1)->bandwidthUp, 9.0);
  EXPECT_FALSE(FindBuy(1)->stale);
  EXPECT_TRUE(FindBuy(2)->stale);
}

// A failing query reports, and leaves every record with the stale mark it
// had.
TEST_F(LoaderTest, FailedQueryReportsAndLeavesTheMapAsItWas) {
  // All four maps are loaded, then each record 2 is marked stale by hand. This gives a mix of
  // marks that a failed load must leave exactly as they are.
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO videro_node(id) VALUES (1),(2);"
      "INSERT INTO videro_domain(id,hostname,group_id) VALUES (1,'a',1),(2,'b',1);"
      "INSERT INTO videro_buy(id) VALUES (1),(2)")) << db_.LastError();
  ASSERT_TRUE(LoadNodes());
  ASSERT_TRUE(LoadDomainNodes());
  ASSERT_TRUE(LoadDomains());
  ASSERT_TRUE(LoadBuys());
  nodes_.at(2)->stale = true;
  domainNodes_.at(2)->stale = true;
  FindDomain("b-1")->stale = 1;
  FindBuy(2)->stale = true;

  // Dropping the tables makes every loader's query fail on a connection that is still live.
  ASSERT_TRUE(db_.Exec("DROP TABLE videro_node, videro_domain, videro_buy")) << db_.LastError();
  // Each case gives the loader, the console text it must print, and the log text it must add. The
  // node job's loader adds no log line. The domain job's node loader logs a warning, and the
  // domain and buy loaders log errors.
  struct Case {
    Loader load;
    const char* console;
    const char* log;  // null: nothing logged
  } cases[] = {
      {&LoaderTest::LoadNodes, "QueryAllZelNode,mysql_query return failed.\r\n", nullptr},
      {&LoaderTest::LoadDomainNodes, "QueryAllDomainNode,mysql_query return failed.\r\n",
       "warning: mysql error, cann't query to the zelmar node."},
      {&LoaderTest::LoadDomains, "QueryAllDomain,mysql_query return failed.\r\n",
       "error: mysql error, cann't query to the domain."},
      {&LoaderTest::LoadBuys, "QueryAllBuy,mysql_query return failed.\r\n",
       "error: mysql error, cann't query to the buy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    const std::string logBefore = Log();
    std::string console;
    EXPECT_FALSE((this->*c.load)(&console));
    EXPECT_EQ(console, c.console);
    // The log only grows, so the bytes after the earlier size are exactly what this loader added.
    const std::string added = Log().substr(logBefore.size());
    if (c.log == nullptr) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.log), std::string::npos) << added;
      // The first newline is the last byte, so the loader added a single line. The find above
      // shows the line is not empty.
      EXPECT_EQ(added.find('\n'), added.size() - 1) << "one line: " << added;
    }
  }
  // Record 1 is still not stale. The failed query ended each loader before its mark-all-stale
  // step.
  EXPECT_FALSE(nodes_.at(1)->stale);
  EXPECT_TRUE(nodes_.at(2)->stale);
  EXPECT_FALSE(domainNodes_.at(1)->stale);
  EXPECT_TRUE(domainNodes_.at(2)->stale);
  EXPECT_EQ(FindDomain("a-1")->stale, 0);
  EXPECT_EQ(FindDomain("b-1")->stale, 1);
  EXPECT_FALSE(FindBuy(1)->stale);
  EXPECT_TRUE(FindBuy(2)->stale);
}

// Loaders on a connection that is missing, or that the server dropped.
TEST_F(LoaderTest, LoadersSurviveMissingAndDroppedConnections) {
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node(id) VALUES (1)")) << db_.LastError();
  // WithNodeMysql hands the lambda the registry's node connection and returns the lambda's result.
  // Here that result is the server thread id, which is needed to kill the connection.
  const unsigned long id =
      shared_->WithNodeMysql([](MysqlConnection* conn) { return mysql_thread_id(conn->handle); });
  ASSERT_TRUE(db_.Exec("KILL " + std::to_string(id))) << db_.LastError();
  ASSERT_TRUE(LoadNodes());  // the ping reconnects
  EXPECT_EQ(nodes_.size(), 1u);

  // This SharedState never calls ConnectNodeMysql, so its loader has no node connection to use.
  SharedState unconnected(db_.iniPath());
  testing::internal::CaptureStdout();
  NodeMap nodes;
  NodeMap domainNodes;
  DomainMap domains;
  BuyMap buys;
  // Each failure names the table it could not read.
  EXPECT_EQ(QueryAllNodes(&unconnected, &nodes).message(), "load videro_node: no connection");
  // The domain job's loaders get a null connection directly. Each returns a Status naming its
  // table, prints its failure line, and leaves its map empty.
  EXPECT_EQ(QueryAllDomainNode(nullptr, &domainNodes).message(), "load videro_node: no connection");
  EXPECT_EQ(QueryAllDomain(nullptr, &domains).message(), "load videro_domain: no connection");
  EXPECT_EQ(QueryAllBuy(nullptr, &buys).message(), "load videro_buy: no connection");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console,
            "QueryAllZelNode,mysql_query return failed.\r\n"
            "QueryAllDomainNode,mysql_query return failed.\r\n"
            "QueryAllDomain,mysql_query return failed.\r\n"
            "QueryAllBuy,mysql_query return failed.\r\n");
  EXPECT_TRUE(nodes.empty());
  EXPECT_TRUE(domainNodes.empty());
  EXPECT_TRUE(domains.empty());
  EXPECT_TRUE(buys.empty());
}

}  // namespace
