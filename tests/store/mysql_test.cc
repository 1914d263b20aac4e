// Connections against the test server: connect texts, retries, found rows,
// reconnect after a drop, escaping, statement formatting and column access.
#include "store/mysql.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "log/zel_log.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

// A loopback port with nothing listening: bound once to get a free number,
// then closed.
int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConnectionTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(g_log.Open(db_.dir() + "/log/"), 1);
  }
  void TearDown() override { g_log.Close(); }

  std::string Log() const { return ReadFile(g_log.path()); }
};

// The three connections: the registry's node connection, and the domain and
// snapshot jobs' own connections, opened as those jobs open them.
ZelMysql* NodeConnection(VidERO& cdn) {
  return cdn.WithNodeMysql([](ZelMysql* conn) { return conn; });
}
bool ConnectDomain(const VidERO& cdn, std::unique_ptr<ZelMysql>* slot) {
  return ConnectMysql(cdn, slot, 0, "mysql domain connect ok.\r\n");
}
bool ConnectDomainTemp(const VidERO& cdn, std::unique_ptr<ZelMysql>* slot) {
  return ConnectMysql(cdn, slot, CLIENT_FOUND_ROWS, "mysql domain temp connect ok.\r\n");
}

struct ConnectCase {
  const char* name;
  // own: the slot of a job's own connection (unused for the node connection).
  bool (*connect)(VidERO& cdn, std::unique_ptr<ZelMysql>* own);
  ZelMysql* (*slot)(VidERO& cdn, std::unique_ptr<ZelMysql>* own);
  const char* okLine;
};
ZelMysql* OwnSlot(VidERO&, std::unique_ptr<ZelMysql>* own) { return own->get(); }

const ConnectCase kConnectCases[] = {
    {"node", [](VidERO& cdn, std::unique_ptr<ZelMysql>*) { return cdn.ConnectNodeMysql(); },
     [](VidERO& cdn, std::unique_ptr<ZelMysql>*) { return NodeConnection(cdn); },
     "mysql node connect ok.\r\n"},
    {"domain", [](VidERO& cdn, std::unique_ptr<ZelMysql>* own) { return ConnectDomain(cdn, own); },
     OwnSlot, "mysql domain connect ok.\r\n"},
    {"domain temp",
     [](VidERO& cdn, std::unique_ptr<ZelMysql>* own) { return ConnectDomainTemp(cdn, own); },
     OwnSlot, "mysql domain temp connect ok.\r\n"},
};

TEST_F(ConnectionTest, ClosedPortPrintsAndLogsEveryAttemptThenConnects) {
  const int port = ClosedLoopbackPort();
  for (const ConnectCase& c : kConnectCases) {
    SCOPED_TRACE(c.name);
    VidERO cdn(db_.WriteIni("", "mysql_port=" + std::to_string(port)));
    std::unique_ptr<ZelMysql> own;
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::internal::CaptureStdout();
      EXPECT_FALSE(c.connect(cdn, &own));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "mysql_real_connect return failed.\r\n");
      // The slot holds a connection object, but nothing usable.
      ZelMysql* conn = c.slot(cdn, &own);
      ASSERT_NE(conn, nullptr);
      EXPECT_FALSE(MysqlPing(conn));
      EXPECT_EQ(MysqlQuery(conn, "select 1").code(), Status::Code::kDatabase);
    }
    // The server comes back (here: the right port): the same slot connects.
    ZelMysql* failed = c.slot(cdn, &own);
    cdn.mysqlPort = db_.port();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c.connect(cdn, &own));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.okLine);
    ZelMysql* conn = c.slot(cdn, &own);
    EXPECT_EQ(conn, failed);
    EXPECT_TRUE(MysqlQuery(conn, "select 1").ok());
    mysql_free_result(mysql_store_result(conn->handle));
    // A refused statement names the server's reason and number after the
    // caller's context.
    const Status refused = MysqlQuery(conn, "select * from no_such_table").Within("read it");
    EXPECT_EQ(refused.code(), Status::Code::kDatabase);
    EXPECT_EQ(refused.message().rfind("read it: Table '", 0), 0u) << refused.ToString();
    EXPECT_NE(refused.message().find("no_such_table' doesn't exist [1146]"), std::string::npos)
        << refused.ToString();
  }
  const std::string line =
      "warning: cann't connect to mysql server on " + db_.host() + ":" + std::to_string(port);
  const std::string log = Log();
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 6u) << log;
}

TEST_F(ConnectionTest, WrongPasswordFailsAndNoConnectionQueriesNothing) {
  VidERO cdn(db_.WriteIni("", "mysql_passwd=wrong"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(cdn.ConnectNodeMysql());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mysql_real_connect return failed.\r\n");
  EXPECT_NE(Log().find("warning: cann't connect to mysql server on " + db_.host()),
            std::string::npos);
  EXPECT_FALSE(MysqlPing(nullptr));
  EXPECT_EQ(MysqlQuery(nullptr, "select 1").ToString(), "Database error: no connection");

  CopyField(cdn.mysqlPasswd, db_.passwd());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(cdn.ConnectNodeMysql());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mysql node connect ok.\r\n");
  // Connecting a connected slot keeps it.
  ZelMysql* before = NodeConnection(cdn);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(cdn.ConnectNodeMysql());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(NodeConnection(cdn), before);
  cdn.CloseNodeMysql();
  EXPECT_EQ(NodeConnection(cdn), nullptr);
}

// The snapshot job tells "row exists" from "row missing" by the affected-row
// count of its UPDATE: its connection must count matched rows, or an update
// with unchanged values would look like a missing row.
TEST_F(ConnectionTest, DomainTempConnectionCountsMatchedRows) {
  VidERO cdn(db_.iniPath());
  std::unique_ptr<ZelMysql> domainTemp;
  std::unique_ptr<ZelMysql> domain;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConnectDomainTemp(cdn, &domainTemp));
  ASSERT_TRUE(ConnectDomain(cdn, &domain));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db_.Exec("INSERT INTO domain_stat_temp(id,node_id,Host,time) VALUES (NULL,1,'a.example.com',5)")) << db_.LastError();
  const char* unchanged = "update domain_stat_temp set time=5 where node_id=1 AND host='a.example.com'";
  ASSERT_TRUE(MysqlQuery(domainTemp.get(), unchanged).ok());
  EXPECT_EQ(mysql_affected_rows(domainTemp->handle), 1u);
  ASSERT_TRUE(MysqlQuery(domain.get(), unchanged).ok());
  EXPECT_EQ(mysql_affected_rows(domain->handle), 0u);
}

// The snapshot job finds a host's row by (node_id, Host): the column must
// tell hosts apart byte for byte, trailing blanks included, or one host's
// figures overwrite another's.
TEST_F(ConnectionTest, SnapshotHostsDifferInEveryByte) {
  ASSERT_TRUE(db_.Exec("INSERT INTO domain_stat_temp(node_id,Host) VALUES (1,'a.com'),(1,'a.com ')"))
      << db_.LastError();
  const struct {
    const char* host;
    int rows;
  } cases[] = {
      {"a.com", 1}, {"a.com ", 1}, {"a.com  ", 0}, {"A.COM", 0}, {"a.com\t", 0}, {" a.com", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.host + "'");
    const std::string where = std::string(" where node_id=1 AND host='") + c.host + "'";
    EXPECT_EQ(db_.QueryScalar("select count(*) from domain_stat_temp" + where),
              std::to_string(c.rows));
  }
}

TEST_F(ConnectionTest, PingReopensAConnectionTheServerDropped) {
  VidERO cdn(db_.iniPath());
  std::unique_ptr<ZelMysql> domain;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConnectDomain(cdn, &domain));
  testing::internal::GetCapturedStdout();
  const unsigned long id = mysql_thread_id(domain->handle);
  ASSERT_TRUE(db_.Exec("KILL " + std::to_string(id))) << db_.LastError();
  EXPECT_TRUE(MysqlPing(domain.get()));
  EXPECT_NE(mysql_thread_id(domain->handle), id);
  EXPECT_TRUE(MysqlQuery(domain.get(), "INSERT INTO videro_buy(id) VALUES (NULL)").ok());
}

TEST_F(ConnectionTest, EscapedTextComesBackUnchanged) {
  VidERO cdn(db_.iniPath());
  std::unique_ptr<ZelMysql> domain;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConnectDomain(cdn, &domain));
  testing::internal::GetCapturedStdout();
  const std::string texts[] = {
      "plain",
      "it's",
      "back\\slash' OR '1'='1",
      std::string("nul\0inside", 10),
      "quote\" line\r\nend\x1a",
      "\xe6\xb5\x8b\xe8\xaf\x95.example.com",  // UTF-8
      "",
  };
  std::string escaped, sql;
  int id = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (ZelMysql* conn : {domain.get(), static_cast<ZelMysql*>(nullptr)}) {
      ++id;
      EscapeSqlText(conn, text.data(), text.size(), &escaped);
      ASSERT_TRUE(FormatSql(&sql, "INSERT INTO videro_buy(id,username) VALUES (%d,'%s')", id,
                            escaped.c_str()));
      ASSERT_TRUE(MysqlQuery(domain.get(), sql).ok()) << sql;
      TestDb::Cell back =
          db_.QueryScalar("select username from videro_buy where id=" + std::to_string(id));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(FormatSqlTest, GrowsWhenNeededAndKeepsItsBuffer) {
  std::string out;
  out.reserve(1024);
  ASSERT_TRUE(FormatSql(&out, "id=%d host='%s'", 7, "a.example.com"));
  EXPECT_EQ(out, "id=7 host='a.example.com'");

  // Longer than the buffer: grown, never cut.
  const std::string host(5000, 'h');
  ASSERT_TRUE(FormatSql(&out, "%s-%" PRId64, host.c_str(), INT64_MIN));
  EXPECT_EQ(out, host + "-" + std::to_string(INT64_MIN));
  const size_t grown = out.capacity();
  EXPECT_GE(grown, 5000u);

  ASSERT_TRUE(FormatSql(&out, "%.3f", 1.0 / 3));
  EXPECT_EQ(out, "0.333");
  EXPECT_EQ(out.capacity(), grown);

  // Exactly the buffer's size, and one more.
  std::string exact;
  ASSERT_TRUE(FormatSql(&exact, "%s", ""));
  const size_t cap = exact.capacity();
  for (size_t len : {cap - 1, cap, cap + 1}) {
    ASSERT_TRUE(FormatSql(&exact, "%s", std::string(len, 'x').c_str()));
    EXPECT_EQ(exact, std::string(len, 'x'));
  }
}

TEST_F(ConnectionTest, ColumnValueMatchesNamesExactly) {
  VidERO cdn(db_.iniPath());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(cdn.ConnectNodeMysql());
  testing::internal::GetCapturedStdout();
  nsKemUtil::KemLockGuard guard(&cdn.nodeMysqlLock);
  ASSERT_TRUE(MysqlQuery(cdn.nodeMysql.get(),
                       "select 5 as id, NULL as time, 9223372036854775807 as big, 7 as ID2").ok());
  MysqlResult res(mysql_store_result(cdn.nodeMysql->handle));
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(ColumnValue(res.get(), row, "id"), "5");
  EXPECT_EQ(ColumnValue(res.get(), row, "ID"), nullptr);
  EXPECT_EQ(ColumnValue(res.get(), row, "time"), nullptr);  // NULL value
  EXPECT_EQ(ColumnValue(res.get(), row, "absent"), nullptr);
  EXPECT_EQ(DecimalToInt64(ColumnValue(res.get(), row, "big")), INT64_MAX);
}

}  // namespace
