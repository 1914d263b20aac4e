// Connections against the test server: connect texts, retries, found rows,
// reconnect after a drop, escaping, statement formatting and column access.
#include "store/mysql.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/logger.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

// A loopback port with nothing listening: bound once to get a free number,
// then closed.
int ClosedLoopbackPort() {
  // The address is value-initialized, so the port is 0 and bind takes a free port the kernel
  // chooses. getsockname then reads that number back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // The socket never listened, so connects to this port are refused until something binds it
  // again.
  return ntohs(addr.sin_port);
}

// Relays every connection to a loopback port on to another port, until
// destroyed: a server that appears at the first port.
class LoopbackRelay {
 public:
  // Listens on port and connects each accepted client to targetPort. This lets a test bring a
  // server up at a port that was refusing connections.
  LoopbackRelay(int port, int targetPort) : targetPort_(targetPort) {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // SO_REUSEADDR lets the listener bind the port that ClosedLoopbackPort bound and closed
    // shortly before.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in addr = Loopback(port);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listenFd_, 8), 0);
    // The thread starts only after bind and listen, so Relay never polls a socket that is not
    // listening.
    thread_ = std::thread([this] { Relay(); });
  }
  // Setting stop_ ends Relay within one 50 ms poll timeout. Joining before closing listenFd_ keeps
  // the thread from polling a closed descriptor.
  ~LoopbackRelay() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  // Polls the listener and every pair; bytes go to the other end of their
  // pair, and a pair ends when either end does.
  void Relay() {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      // fds holds the listener at index 0, then pair i's client at 1+2i and its server at 2+2i.
      // With two pairs there are 5 entries, and pair 1's server is fds[4].
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      // A timeout or error skips back to the stop_ check. This is what lets the destructor end the
      // loop.
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      // The count is taken before Accept, because a pair added now has no entry in fds yet and
      // must not be read this round.
      const size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) Accept(&pairs);
      for (size_t i = 0; i < polled; ++i) {
        // Any event on an end, including hang-up or error, triggers a read. A read of 0 or less
        // ends the pair, and if the first end already ended the pair, the second is not read.
        const bool ended = (fds[1 + 2 * i].revents && !Pass(pairs[i].first, pairs[i].second)) ||
                           (fds[2 + 2 * i].revents && !Pass(pairs[i].second, pairs[i].first));
        if (ended) {
          close(pairs[i].first);
          close(pairs[i].second);
          // Ended pairs are only marked inside the loop, so the indices that line up pairs with
          // fds stay valid. They are erased after the loop.
          pairs[i] = {-1, -1};
        }
      }
      pairs.erase(std::remove(pairs.begin(), pairs.end(), std::make_pair(-1, -1)), pairs.end());
    }
    for (const auto& p : pairs) {
      close(p.first);
      close(p.second);
    }
  }
  // Each client gets its own fresh connection to the target. If the target refuses, the client is
  // closed at once and sees a dropped connection.
  void Accept(std::vector<std::pair<int, int>>* pairs) {
    const int client = accept(listenFd_, nullptr, nullptr);
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = Loopback(targetPort_);
    if (connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(client);
      close(server);
      return;
    }
    pairs->emplace_back(client, server);
  }
  static bool Pass(int from, int to) {
    char buf[16384];
    const ssize_t n = read(from, buf, sizeof(buf));
    // One read of up to 16 KiB is forwarded in a single write. End of file, an error, or a partial
    // write all count as the end of the pair.
    return n > 0 && write(to, buf, static_cast<size_t>(n)) == n;
  }

  const int targetPort_;
  int listenFd_ = -1;
  // stop_ is written by the test's thread and read by the relay thread, so it is atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opens a log in each test's directory so Log() shows only that test's connect warnings.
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
MysqlConnection* NodeConnection(SharedState& shared) {
  // Returns the pointer the registry holds at this moment. It is null after CloseNodeMysql.
  return shared.WithNodeMysql([](MysqlConnection* conn) { return conn; });
}
bool ConnectDomain(const SharedState& shared, std::unique_ptr<MysqlConnection>* slot) {
  // The first option is the client flags: 0 here, and CLIENT_FOUND_ROWS for the temp connection.
  // The second is the line printed when the connect succeeds.
  return ConnectMysql(shared.settings, ConnectOptions{0, "mysql domain connect ok.\r\n"}, slot)
      .ok();
}
bool ConnectDomainTemp(const SharedState& shared, std::unique_ptr<MysqlConnection>* slot) {
  return ConnectMysql(shared.settings,
                      ConnectOptions{CLIENT_FOUND_ROWS, "mysql domain temp connect ok.\r\n"}, slot)
      .ok();
}

// One entry per connection kind. connect opens it, slot fetches the object it lives in, and okLine
// is the expected success line. One test body thus covers all three.
struct ConnectCase {
  const char* name;
  // own: the slot of a job's own connection (unused for the node connection).
  bool (*connect)(SharedState& shared, std::unique_ptr<MysqlConnection>* own);
  MysqlConnection* (*slot)(SharedState& shared, std::unique_ptr<MysqlConnection>* own);
  const char* okLine;
};
// The domain and domain temp connections live in the slot the test passes in.
MysqlConnection* OwnSlot(SharedState&, std::unique_ptr<MysqlConnection>* own) { return own->get(); }

const ConnectCase kConnectCases[] = {
    {"node",
     [](SharedState& shared, std::unique_ptr<MysqlConnection>*) {
       return shared.ConnectNodeMysql().ok();
     },
     [](SharedState& shared, std::unique_ptr<MysqlConnection>*) { return NodeConnection(shared); },
     "mysql node connect ok.\r\n"},
    {"domain",
     [](SharedState& shared, std::unique_ptr<MysqlConnection>* own) {
       return ConnectDomain(shared, own);
     },
     OwnSlot, "mysql domain connect ok.\r\n"},
    {"domain temp",
     [](SharedState& shared, std::unique_ptr<MysqlConnection>* own) {
       return ConnectDomainTemp(shared, own);
     },
     OwnSlot, "mysql domain temp connect ok.\r\n"},
};

// Each connection kind fails twice against a refused port. Then a relay brings the real server up
// at that same port, and the same slot must connect, run statements, and report refusals with the
// server's text.
TEST_F(ConnectionTest, ClosedPortPrintsAndLogsEveryAttemptThenConnects) {
  const int port = ClosedLoopbackPort();
  for (const ConnectCase& c : kConnectCases) {
    SCOPED_TRACE(c.name);
    // Only the port is overridden, so the logged warning still names db_.host().
    SharedState shared(db_.WriteIni("", "mysql_port=" + std::to_string(port)));
    std::unique_ptr<MysqlConnection> own;
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::internal::CaptureStdout();
      EXPECT_FALSE(c.connect(shared, &own));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "mysql_real_connect return failed.\r\n");
      // The slot holds a connection object, but nothing usable.
      MysqlConnection* conn = c.slot(shared, &own);
      ASSERT_NE(conn, nullptr);
      EXPECT_FALSE(MysqlPing(conn));
      EXPECT_EQ(MysqlQuery(conn, "select 1").code(), Status::Code::kDatabase);
    }
    // The server comes back at the configured port: the same slot connects.
    MysqlConnection* failed = c.slot(shared, &own);
    // The relay forwards the configured port to the test server. Settings stay unchanged, and the
    // reconnect reaches the server only through the relay.
    LoopbackRelay relay(port, db_.port());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c.connect(shared, &own));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.okLine);
    MysqlConnection* conn = c.slot(shared, &own);
    // The connect after a failure reuses the connection object left in the slot rather than
    // replacing it.
    EXPECT_EQ(conn, failed);
    EXPECT_TRUE(MysqlQuery(conn, "select 1").ok());
    // The result of "select 1" must be read and freed before the connection takes another
    // statement.
    mysql_free_result(mysql_store_result(conn->handle));
    // A refused statement names the server's reason and number after the
    // caller's context.
    const Status refused = MysqlQuery(conn, "select * from no_such_table").Within("read it");
    // Within puts the caller's context first, and the server's text and error number follow in
    // brackets, as in "... doesn't exist [1146]".
    EXPECT_EQ(refused.code(), Status::Code::kDatabase);
    EXPECT_EQ(refused.message().rfind("read it: Table '", 0), 0u) << refused.ToString();
    EXPECT_NE(refused.message().find("no_such_table' doesn't exist [1146]"), std::string::npos)
        << refused.ToString();
  }
  const std::string line =
      "warning: cann't connect to mysql server on " + db_.host() + ":" + std::to_string(port);
  const std::string log = Log();
  size_t count = 0;
  // Searching again from at+1 counts each occurrence once. Three kinds with two refused attempts
  // each make six warnings.
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 6u) << log;
}

TEST_F(ConnectionTest, WrongPasswordFailsAndNoConnectionQueriesNothing) {
  SharedState shared(db_.WriteIni("", "mysql_passwd=wrong"));
  testing::internal::CaptureStdout();
  // The bad password is refused by the server itself, not by an unreachable port, so the Status
  // carries the server's reason.
  const Status refused = shared.ConnectNodeMysql();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mysql_real_connect return failed.\r\n");
  // The failure names the server and the server's reason.
  EXPECT_EQ(refused.code(), Status::Code::kDatabase);
  EXPECT_EQ(refused.message().rfind("cannot connect to " + db_.host() + ":", 0), 0u)
      << refused.ToString();
  EXPECT_NE(refused.message().find("Access denied"), std::string::npos) << refused.ToString();
  EXPECT_NE(Log().find("warning: cann't connect to mysql server on " + db_.host()),
            std::string::npos);

  // A quiet connect reports the same failure and prints and logs nothing.
  const std::string logBefore = Log();
  std::unique_ptr<MysqlConnection> quietSlot;
  ConnectOptions quiet;
  quiet.quiet = true;
  testing::internal::CaptureStdout();
  // A quiet connect differs only in output: its Status message matches the loud one's exactly.
  EXPECT_EQ(ConnectMysql(shared.settings, quiet, &quietSlot).message(), refused.message());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Log(), logBefore);
  // Ping and query both accept a null connection. Ping returns false, and the query returns a
  // kDatabase status whose ToString adds the code's name.
  EXPECT_FALSE(MysqlPing(nullptr));
  EXPECT_EQ(MysqlQuery(nullptr, "select 1").ToString(), "Database error: no connection");

  SharedState good(db_.WriteIni());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(good.ConnectNodeMysql().ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mysql node connect ok.\r\n");
  // Connecting a connected slot keeps it.
  MysqlConnection* before = NodeConnection(good);
  testing::internal::CaptureStdout();
  // A second connect on a connected slot keeps the same connection object.
  EXPECT_TRUE(good.ConnectNodeMysql().ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(NodeConnection(good), before);
  // Closing leaves the registry's slot null, not holding a dead object.
  good.CloseNodeMysql();
  EXPECT_EQ(NodeConnection(good), nullptr);
}

// The snapshot job tells "row exists" from "row missing" by the affected-row
// count of its UPDATE: its connection must count matched rows, or an update
// with unchanged values would look like a missing row.
TEST_F(ConnectionTest, DomainTempConnectionCountsMatchedRows) {
  SharedState shared(db_.iniPath());
  std::unique_ptr<MysqlConnection> domainTemp;
  std::unique_ptr<MysqlConnection> domain;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConnectDomainTemp(shared, &domainTemp));
  ASSERT_TRUE(ConnectDomain(shared, &domain));
  testing::internal::GetCapturedStdout();
  // time is already 5, so the update below changes nothing while still matching one row.
  ASSERT_TRUE(db_.Exec("INSERT INTO domain_stat_temp(id,node_id,Host,time) VALUES (NULL,1,'a.example.com',5)")) << db_.LastError();
  const char* unchanged = "update domain_stat_temp set time=5 where node_id=1 AND host='a.example.com'";
  ASSERT_TRUE(MysqlQuery(domainTemp.get(), unchanged).ok());
  // The CLIENT_FOUND_ROWS connection reports the 1 matched row.
  EXPECT_EQ(mysql_affected_rows(domainTemp->handle), 1u);
  ASSERT_TRUE(MysqlQuery(domain.get(), unchanged).ok());
  // The plain domain connection reports 0, the number of rows actually changed.
  EXPECT_EQ(mysql_affected_rows(domain->handle), 0u);
}

// The snapshot job finds a host's row by (node_id, Host): the column must
// tell hosts apart byte for byte, trailing blanks included, or one host's
// figures overwrite another's.
TEST_F(ConnectionTest, SnapshotHostsDifferInEveryByte) {
  // The two stored hosts differ only in one trailing blank, and each query must match exactly one
  // of them.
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
  SharedState shared(db_.iniPath());
  std::unique_ptr<MysqlConnection> domain;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConnectDomain(shared, &domain));
  testing::internal::GetCapturedStdout();
  const unsigned long id = mysql_thread_id(domain->handle);
  ASSERT_TRUE(db_.Exec("KILL " + std::to_string(id))) << db_.LastError();
  // The server killed the session, so a true ping with a new thread id means MysqlPing opened a
  // new session.
  EXPECT_TRUE(MysqlPing(domain.get()));
  EXPECT_NE(mysql_thread_id(domain->handle), id);
  EXPECT_TRUE(MysqlQuery(domain.get(), "INSERT INTO videro_buy(id) VALUES (NULL)").ok());
}

TEST_F(ConnectionTest, EscapedTextComesBackUnchanged) {
  SharedState shared(db_.iniPath());
  std::unique_ptr<MysqlConnection> domain;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConnectDomain(shared, &domain));
  testing::internal::GetCapturedStdout();
  // The texts cover quotes, an injection-shaped string, an embedded NUL (its length of 10 is given
  // explicitly), CR LF, ctrl-Z, multibyte UTF-8 and the empty string.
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
    // Each text is escaped once with the live connection and once with a null connection. Both
    // results are run on the live connection, so 7 texts make rows 1 to 14.
    for (MysqlConnection* conn : {domain.get(), static_cast<MysqlConnection*>(nullptr)}) {
      ++id;
      // The escaped text goes through %s as a C string. The NUL case comes back whole only if
      // escaping writes the NUL as an escape sequence rather than a raw zero byte.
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
  // PRId64 with INT64_MIN checks the most negative 64-bit value is printed in full after a
  // 5000-character argument.
  ASSERT_TRUE(FormatSql(&out, "%s-%" PRId64, host.c_str(), INT64_MIN));
  EXPECT_EQ(out, host + "-" + std::to_string(INT64_MIN));
  const size_t grown = out.capacity();
  EXPECT_GE(grown, 5000u);

  ASSERT_TRUE(FormatSql(&out, "%.3f", 1.0 / 3));
  EXPECT_EQ(out, "0.333");
  // A shorter result keeps the grown capacity: the buffer is never shrunk.
  EXPECT_EQ(out.capacity(), grown);

  // Exactly the buffer's size, and one more.
  std::string exact;
  // Formatting an empty string gives the buffer's starting capacity. The loop then tries lengths
  // just under, at, and over it; for example, a capacity of 15 gives 14, 15 and 16.
  ASSERT_TRUE(FormatSql(&exact, "%s", ""));
  const size_t cap = exact.capacity();
  for (size_t len : {cap - 1, cap, cap + 1}) {
    ASSERT_TRUE(FormatSql(&exact, "%s", std::string(len, 'x').c_str()));
    EXPECT_EQ(exact, std::string(len, 'x'));
  }
}

// Column lookup is by exact, case-sensitive name. NULL values and absent names both give null.
TEST_F(ConnectionTest, ColumnValueMatchesNamesExactly) {
  SharedState shared(db_.iniPath());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(shared.ConnectNodeMysql().ok());
  testing::internal::GetCapturedStdout();
  // The registry's node connection is used directly here, so its lock is held for the query and
  // the row reads.
  platform::MutexLock guard(&shared.nodeMysqlLock);
  ASSERT_TRUE(MysqlQuery(shared.nodeMysql.get(),
                       "select 5 as id, NULL as time, 9223372036854775807 as big, 7 as ID2").ok());
  MysqlResult res(mysql_store_result(shared.nodeMysql->handle));
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(ColumnValue(res.get(), row, "id"), "5");
  // "ID" matches neither "id", because case differs, nor "ID2", because only whole names match.
  EXPECT_EQ(ColumnValue(res.get(), row, "ID"), nullptr);
  EXPECT_EQ(ColumnValue(res.get(), row, "time"), nullptr);  // NULL value
  EXPECT_EQ(ColumnValue(res.get(), row, "absent"), nullptr);
  // The largest signed 64-bit value, sent as decimal text, parses to exactly INT64_MAX.
  EXPECT_EQ(DecimalToInt64(ColumnValue(res.get(), row, "big")), INT64_MAX);
}

}  // namespace
