// Hostile text from nodes (session ids, version texts, host names): it is
// stored exactly as sent, cut at a NUL byte or at its field, or refused by
// the database, and never becomes part of a statement. Every table stays.
#include <gtest/gtest.h>

#include <string>

#include "api/login.h"
#include "stat/domain_stat.h"
#include "stat/snapshot_job.h"
#include "stat_fixture.h"
#include "store/loaders.h"

namespace {

class HostileTextTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartNodes(R"([{"count": 2, "password": "pw"}])");
    Exec("insert into videro_buy(id,username,product_id) values(5,'u',1)");
    tables_ = Number("select count(*) from information_schema.tables where table_schema='" +
                     db_.name() + "'");
  }

  // Every table is still there, and so are the rows a statement smuggled
  // in a text would have removed.
  void ExpectTablesIntact() {
    EXPECT_EQ(Number("select count(*) from information_schema.tables where table_schema='" +
                     db_.name() + "'"),
              tables_);
    EXPECT_EQ(Count("videro_node"), 2);
    EXPECT_EQ(Count("videro_buy"), 1);
  }

  void SetRawFault(const char* command, const std::string& body) {
    nodesim::Fault fault;
    fault.mode = "raw";
    fault.commands = {command};
    fault.body = body;
    std::string error;
    ASSERT_TRUE(sim_->SetFault(0, fault, &error)) << error;
  }

  double tables_ = 0;
};

TEST_F(HostileTextTest, LoginTextsAreWrittenBackLiterallyOrRefused) {
  struct Case {
    const char* name;
    std::string session, version;  // as the JSON of the answer writes them
    // What videro_node holds afterwards; "old" when the write-back was
    // refused as a whole.
    std::string storedSession, storedVersion;
  } cases[] = {
      {"quotes and statements", R"(s'1\\\";-- )", R"(v'); delete from videro_node; -- )",
       "s'1\\\";-- ", "v'); delete from videro_node; -- "},
      {"backslash before quote", R"(\\'; drop table videro_buy; #)", R"(x\\)",
       "\\'; drop table videro_buy; #", "x\\"},
      {"NUL byte ends the text", R"(ab\u0000'; drop table videro_node)", "v\\u0000x",
       "ab", "v"},
      {"invalid UTF-8", "s\xff\xfe'", "v\xc3(", "old", "old"},
      {"longer than the field", std::string(300, 'q'), std::string(100, 'w'),
       std::string(127, 'q'), std::string(63, 'w')},
  };
  MakeRegistry();
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  NodeMap nodes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("update videro_node set SessionID='old',zel_version='old' where id=1");
    ASSERT_TRUE(QueryAllNodes(shared_.get(), &nodes).ok());
    SetRawFault("sign", "{\"Return\":\"True\",\"SessionID\":\"" + c.session +
                            "\",\"UserType\":\"1\",\"LastLoginTime\":\"t\",\"Version\":\"" +
                            c.version + "\"}");
    NodeRecord* node = nodes.at(1).get();
    NodeConnectionSessionStore sessions(shared_.get());
    EXPECT_TRUE(LoginNode(NodeRequestOptionsOf(shared_->settings), &sessions, node));
    auto row = db_.QueryRows("select SessionID,zel_version from videro_node where id=1");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].value_or("<null>"), c.storedSession);
    EXPECT_EQ(row[0][1].value_or("<null>"), c.storedVersion);
  }
  ExpectTablesIntact();
}

TEST_F(HostileTextTest, HostNamesFromNodesReachTheTablesLiterallyOrNotAtAll) {
  const std::string hosts[] = {
      "q'uote.example.com",
      "back\\slash.example.com",
      "semi;colon'); drop table domain_stat_temp; -- ",
  };
  // As JSON string contents: the three above, a NUL that ends the host, and
  // a byte sequence that is not UTF-8.
  const std::string jsonHosts[] = {
      "q'uote.example.com",
      "back\\\\slash.example.com",
      "semi;colon'); drop table domain_stat_temp; -- ",
      "nul\\u0000'); drop table videro_buy; --",
      "bad\xc3(utf8",
  };
  // The third host is also a domain's name.
  Exec("insert into videro_domain(id,hostname,buy_id,group_id) values(7,"
       "'semi;colon''); drop table domain_stat_temp; -- ',5,1)");
  auto proxyAnswer = [&](int seconds) {
    std::string body = "{\"Return\":\"True\",\"Lists\":[";
    int no = 1;
    for (const std::string& host : jsonHosts) {
      if (no > 1) body += ",";
      body += "{\"NO\":\"" + std::to_string(no++) + "\",\"ProxyID\":\"1\",\"Host\":\"" + host +
              "\",\"Balance\":\"0\",\"StartTime\":\"2026-12-01 0:0:0\",\"EndTime\":\"2026-12-01 "
              "0:" + std::to_string(seconds / 60) + ":0\",\"DownloadCount\":\"" +
              std::to_string(seconds * 1048576) + "\",\"CurrentTickCount\":\"" +
              std::to_string(seconds * 1000) + "\"}";
    }
    return body + "]}";
  };
  MakeRegistry();
  SnapshotJob snapshots(shared_.get());
  ASSERT_TRUE(snapshots.Connect());
  DomainStatJob job(shared_.get());
  job.ConnectAndLoad();
  SetRawFault("proxy", proxyAnswer(60));
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  clock_.AdvanceMs(60000);
  SetRawFault("proxy", proxyAnswer(120));
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  for (auto item = shared_->TakeSnapshot(); item; item = shared_->TakeSnapshot()) {
    snapshots.UpdateDomainTemp(*item);
  }

  // The domain named by the hostile text got its row, with one node's
  // 60 MiB of the second minute.
  auto domainRow = db_.QueryRows("select Host,down_increase from domain_stat_host_bandwidth "
                                 "where domain_id=7");
  ASSERT_EQ(domainRow.size(), 1u);
  EXPECT_EQ(domainRow[0][0].value_or(""), hosts[2]);
  EXPECT_EQ(domainRow[0][1].value_or(""), "60");
  // Each host stored byte for byte; the NUL cut its host; the text that is
  // not UTF-8 was refused by the database.
  auto stored = db_.QueryRows("select Host from domain_stat_temp where node_id=1 order by NO");
  ASSERT_EQ(stored.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(stored[i][0].value_or(""), hosts[i]);
  EXPECT_EQ(stored[3][0].value_or(""), "nul");
  ExpectTablesIntact();
}

// Text a node sent reaches the log and the console only through the
// one-line filter: a host name with a line break cannot start a line of its
// own, and no control character reaches the terminal.
TEST_F(HostileTextTest, NodeTextReachesTheLogAndTheConsoleAsOneLine) {
  // The host's download falls between two lists while its start stays:
  // the counters-went-back line names the host.
  auto proxyAnswer = [](int64_t download, int64_t tick) {
    return "{\"Return\":\"True\",\"Lists\":[{\"NO\":\"1\",\"ProxyID\":\"1\","
           "\"Balance\":\"0\",\"Host\":"
           "\"evil\\r\\nnotice: forged\\u001b[2J\",\"StartTime\":\"2026-12-01 0:0:0\","
           "\"EndTime\":\"2026-12-01 0:1:0\",\"DownloadCount\":\"" + std::to_string(download) +
           "\",\"CurrentTickCount\":\"" + std::to_string(tick) + "\"}]}";
  };
  MakeRegistry();
  DomainStatJob job(shared_.get());
  job.ConnectAndLoad();
  SetRawFault("proxy", proxyAnswer(5000, 1000));
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  clock_.AdvanceMs(60000);
  SetRawFault("proxy", proxyAnswer(10, 2000));
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  const std::string log = ReadLog();
  EXPECT_NE(log.find("warning: counters went backwards, taken as a new base,node=1,"
                     "host=evil??notice: forged?[2J\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nnotice: forged"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  // A snapshot statement that fails is printed with the host in it.
  SnapshotJob snapshots(shared_.get());
  ASSERT_TRUE(snapshots.Connect());
  SnapshotRow item;
  item.nodeId = 1;
  item.host = "esc\x1b[31mred\x07";
  item.startTime = TextToTime("2026-12-01 00:00:00");
  item.endTime = TextToTime("2026-12-01 00:01:00");
  Exec("rename table domain_stat_temp to hidden_table");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(snapshots.InsertDomainTemp(item));
  EXPECT_FALSE(snapshots.UpdateDomainTemp(item));
  const std::string out = testing::internal::GetCapturedStdout();
  Exec("rename table hidden_table to domain_stat_temp");
  EXPECT_NE(out.find("InserDoaminTemp,sql=INSERT INTO domain_stat_temp("), std::string::npos)
      << out;
  EXPECT_NE(out.find("UpdateDoaminTemp,sql=update domain_stat_temp set "), std::string::npos)
      << out;
  EXPECT_NE(out.find("host='esc?[31mred?'"), std::string::npos) << out;
  EXPECT_NE(out.find("'esc?[31mred?',"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

}  // namespace
