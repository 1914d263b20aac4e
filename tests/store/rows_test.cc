// The row writers against the test server (statement texts, escaping of
// texts from nodes, snapshot matching, failures, pinging) and the recording
// sink that stands in for the database in tests of the jobs.
#include "store/rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "test_db.h"

namespace {

// Hex digits of text, as the server's HEX() writes them.
std::string Hex(const std::string& text) {
  // Writes each byte as two uppercase hex digits, high nibble first, in the form SELECT HEX()
  // returns. Stored bytes, NUL and control characters included, can then be compared as text; a
  // quote byte 0x27 gives "27".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char so that bytes above 127 index the digit table with 8 to 15 instead of a
  // negative value.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class RowsTest : public DbTest {
 protected:
  // A connection to the test database set up as the service sets up its own
  // (automatic reconnect, utf8mb4); found rows for the snapshot connection.
  std::unique_ptr<MysqlConnection> Connect(unsigned long flags = 0) {
    // The reconnect option is set before the connect and again after it, so the connection ends up
    // with automatic reconnect on.
    auto conn = std::make_unique<MysqlConnection>();
    conn->handle = mysql_init(nullptr);
    my_bool reconnect = 1;
    mysql_options(conn->handle, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(conn->handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The flags go to the server as client flags. CLIENT_FOUND_ROWS makes an UPDATE report the
    // rows it matched rather than the rows it changed, which the snapshot update tests rely on.
    if (mysql_real_connect(conn->handle, db_.host().c_str(), db_.user().c_str(),
                           db_.passwd().c_str(), db_.name().c_str(),
                           static_cast<unsigned int>(db_.port()), nullptr, flags) == nullptr) {
      // On failure the connection is returned with connected still false, and the failure is
      // already recorded for the test.
      ADD_FAILURE() << "connect: " << mysql_error(conn->handle);
      return conn;
    }
    mysql_options(conn->handle, MYSQL_OPT_RECONNECT, &reconnect);
    conn->connected = true;
    return conn;
  }

  // The INSERT statements the server has run for the connection so far.
  static uint64_t InsertsSent(MysqlConnection* conn) {
    // Com_insert counts the INSERT statements of this session; a multi-row insert counts once.
    const char kQuery[] = "SHOW SESSION STATUS LIKE 'Com_insert'";
    if (mysql_query(conn->handle, kQuery) != 0) {
      ADD_FAILURE() << kQuery << ": " << mysql_error(conn->handle);
      return 0;
    }
    MysqlResult res(mysql_store_result(conn->handle));
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    // The status row holds the variable name in column 0 and its value in column 1.
    if (row == nullptr || row[1] == nullptr) {
      ADD_FAILURE() << kQuery << ": no value";
      return 0;
    }
    return std::stoull(row[1]);
  }

  std::string Scalar(const std::string& sql) {
    TestDb::Cell cell = db_.QueryScalar(sql);
    EXPECT_TRUE(cell.has_value()) << sql << ": " << db_.LastError();
    return cell.value_or("<none>");
  }
};

// Two totals are beyond 32 bits, and the figures have more decimals than are written: 1.2344 must
// go out as 1.234 and 8.0626 as 8.063.
RealtimeRow SampleRealtime() {
  RealtimeRow r;
  r.groupId = 3;
  r.nodeId = 17;
  r.time = 1700000000;
  r.startTime = 1699990000;
  r.endTime = 1700000001;
  r.userConnections = 12;
  r.upstreamConnections = 5;
  r.totalSendKB = 5000000000;  // beyond 32 bits
  r.totalRecvKB = 4000000001;
  r.totalSendToResponseKB = 123;
  r.totalRecvFromResponseKB = 456;
  r.figures = {1.2344, 2.5, 3.25, 4.0, 5.125, 6.75, 7.5, 8.0626};
  return r;
}

TotalsRow SampleTotals() {
  TotalsRow t;
  t.time = 1700000060;
  t.figures = {10.5, 20.25, 0.0009765625, 1024.0, 0.0, 0.1234, 99999.9999, -1.5};
  return t;
}

// requestCountIncrease of 7000000000 needs 64 bits in both the statement and the column.
DomainBandwidthRow SampleDomain() {
  DomainBandwidthRow d;
  d.groupId = 2;
  d.buyId = 9;
  d.domainId = 41;
  d.time = 1700000120;
  d.host = "www.example.com";
  d.downIncrease = 1.5;
  d.upIncrease = 2.25;
  d.bandwidthDown = 300.125;
  d.bandwidthUp = 0.5;
  d.requestCountIncrease = 7000000000;
  d.ipCountIncrease = 88;
  return d;
}

ProductBandwidthRow SampleProduct() {
  ProductBandwidthRow p;
  p.buyId = 9;
  p.time = 1700000120;
  p.downIncrease = 1.5;
  p.upIncrease = 2.25;
  p.bandwidthDown = 300.125;
  p.bandwidthUp = 0.5;
  p.requestCountIncrease = 7000000000;
  return p;
}

// Snapshot bandwidths are written with two decimals, so 12.346 becomes 12.35 and 0.004 becomes
// 0.00.
SnapshotRow SampleSnapshot() {
  SnapshotRow s;
  s.groupId = 2;
  s.nodeId = 17;
  s.time = 1700000180;
  s.no = 4;
  s.proxyId = 6;
  s.host = "cdn.example.org";
  s.balance = 1;
  s.startTime = 1699990000;
  s.endTime = 1700000170;
  s.requestCount = 6000000000;
  s.uploadCount = 11;
  s.downloadCount = 22;
  s.ipCount = 33;
  s.userConnections = 44;
  s.upstreamConnections = 55;
  s.bandwidthDown = 12.346;
  s.bandwidthUp = 0.004;
  return s;
}

NodeSessionRow SampleSession() {
  NodeSessionRow n;
  n.nodeId = 17;
  n.nodeVersion = "2.1.0";
  n.sessionId = "abc123";
  n.lastLoginTime = "2026-12-13 4:5:6";
  n.versionExt = "ext";
  return n;
}

// Each case pairs a write through the sink with the exact text it must send, a query reading the
// row back, and that query's expected result.
struct StatementCase {
  const char* name;
  std::function<Status(MysqlRowSink*)> write;
  const char* statement;  // exactly as the jobs have always sent it
  const char* readBack;   // a query of the written row
  const char* stored;
};

// The cases run in this order on one connection, and the snapshot update case matches the row
// written by the snapshot insert case just before it. Tabs and trailing semicolons are part of the
// expected texts and must match byte for byte.
const StatementCase kStatementCases[] = {
    {"realtime_list",
     [](MysqlRowSink* s) { return s->InsertRealtime(SampleRealtime()); },
     "INSERT INTO realtime_list(id,group_id,node_id,time,StartTime,EndTime,"
     "CurrentUserConnections,CurrentUpstreamConnections,\t\t\tTotalSendKB,TotalRecvKB,"
     "TotalSendToResponseKB,TotalRecvFromResponseKB,bandwidth_down,bandwidth_up,"
     "down_increase,up_increase,\t\t\tupstream_bandwidth_down,upstream_bandwidth_up,"
     "upstream_down_increase,upstream_up_increase) \t\t\tVALUE(NULL,3,17,1700000000,"
     "1699990000,1700000001,12,5,5000000000,4000000001,123,456,1.234,2.500,3.250,4.000,"
     "5.125,6.750,7.500,8.063);",
     "SELECT CONCAT_WS(',',group_id,node_id,time,TotalSendKB,up_increase,upstream_up_increase)"
     " FROM realtime_list",
     "3,17,1700000000,5000000000,4,8.063"},
    {"realtime_list_all",
     [](MysqlRowSink* s) { return s->InsertTotals(SampleTotals()); },
     "INSERT INTO realtime_list_all(id,time,bandwidth_down,bandwidth_up,user_down,user_up,"
     "upstream_bandwidth_down,upstream_bandwidth_up,upstream_down,upstream_up) "
     "\t\t\tVALUE(NULL,1700000060,10.500,20.250,0.001,1024.000,0.000,0.123,100000.000,-1.500)",
     "SELECT CONCAT_WS(',',time,user_down,user_up,upstream_down,upstream_up)"
     " FROM realtime_list_all",
     "1700000060,0.001,1024,100000,-1.5"},
    {"domain_stat_host_bandwidth",
     [](MysqlRowSink* s) { return s->InsertDomainBandwidth(SampleDomain()); },
     "INSERT INTO domain_stat_host_bandwidth(id,group_id,buy_id,domain_id,time,Host,"
     "down_increase,up_increase,\t\t\t\t\tbandwidth_down,bandwidth_up,RequestCount_increase,"
     "IpCount_increase) \t\t\t\t\tVALUE(NULL,2,9,41,1700000120,'www.example.com',1.500,2.250,"
     "300.125,0.500,7000000000,88)",
     "SELECT CONCAT_WS(',',group_id,buy_id,domain_id,Host,bandwidth_down,RequestCount_increase)"
     " FROM domain_stat_host_bandwidth",
     "2,9,41,www.example.com,300.125,7000000000"},
    {"domain_stat_product_bandwidth",
     [](MysqlRowSink* s) { return s->InsertProductBandwidth(SampleProduct()); },
     "INSERT INTO domain_stat_product_bandwidth(id,buy_id,time,down_increase,up_increase,"
     "bandwidth_down,bandwidth_up,RequestCount_increase)\t\t\t\t\tVALUE(NULL,9,1700000120,"
     "1.500,2.250,300.125,0.500,7000000000)",
     "SELECT CONCAT_WS(',',buy_id,time,up_increase,RequestCount_increase)"
     " FROM domain_stat_product_bandwidth",
     "9,1700000120,2.25,7000000000"},
    {"domain_stat_temp insert",
     [](MysqlRowSink* s) { return s->InsertSnapshot(SampleSnapshot()); },
     "INSERT INTO domain_stat_temp(id,group_id,node_id,time,NO,ProxyID,Host,Balance,Enable,"
     "StartTime,EndTime,RequestCount,UploadCount,DownloadCount,IpCount,UserConnections,"
     "UpstreamConnections,bandwidth_down,bandwidth_up) \t\tVALUE(NULL,2,17,1700000180,4,6,"
     "'cdn.example.org',1,0,1699990000,1700000170,6000000000,11,22,33,44,55,12.35,0.00);",
     "SELECT CONCAT_WS(',',node_id,Host,Balance,Enable,RequestCount,bandwidth_down)"
     " FROM domain_stat_temp",
     "17,cdn.example.org,1,0,6000000000,12.35"},
    {"domain_stat_temp update",
     [](MysqlRowSink* s) {
       bool matched = false;
       Status st = s->UpdateSnapshot(SampleSnapshot(), &matched);
       EXPECT_TRUE(matched);  // the row the insert above wrote
       return st;
     },
     "update domain_stat_temp set time=1700000180,NO=4,ProxyID=6,StartTime=1699990000,"
     "EndTime=1700000170,RequestCount=6000000000,\t\tUploadCount=11,DownloadCount=22,"
     "IpCount=33,bandwidth_down=12.35,bandwidth_up=0.00,UserConnections=44,"
     "UpstreamConnections=55 where node_id=17 AND host='cdn.example.org'",
     "SELECT COUNT(*) FROM domain_stat_temp", "1"},
    {"videro_node session",
     [](MysqlRowSink* s) { return s->UpdateNodeSession(SampleSession()); },
     "update videro_node set zel_version='2.1.0',SessionID='abc123',"
     "zel_LastLoginTime='2026-12-13 4:5:6',version_ext='ext' where id=17",
     "SELECT CONCAT_WS(',',zel_version,SessionID,zel_LastLoginTime,version_ext)"
     " FROM videro_node WHERE id=17",
     "2.1.0,abc123,2026-12-13 4:5:6,ext"},
};

TEST_F(RowsTest, EachWriterSendsItsStatementAndTheRowIsStored) {
  // Node 17 must exist beforehand, because the session writer only updates its row and never
  // inserts one.
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node(id) VALUES (17)")) << db_.LastError();
  std::unique_ptr<MysqlConnection> conn = Connect(CLIENT_FOUND_ROWS);
  MysqlRowSink sink(conn.get());
  for (const StatementCase& c : kStatementCases) {
    SCOPED_TRACE(c.name);
    Status s = c.write(&sink);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(sink.LastStatement(), c.statement);
    // The read-back goes through the test database's own connection, so it sees only what the
    // sink's statement actually stored.
    EXPECT_EQ(Scalar(c.readBack), c.stored);
  }
}

// An update finds the row of its node and host, also when nothing changes,
// and never touches another node's row of the same host.
TEST_F(RowsTest, SnapshotUpdateReportsWhetherItsRowExists) {
  std::unique_ptr<MysqlConnection> conn = Connect(CLIENT_FOUND_ROWS);
  // kByCaller leaves pinging to the caller, and these writes run on a fresh connection that needs
  // no ping.
  MysqlRowSink sink(conn.get(), MysqlRowSink::Ping::kByCaller);
  SnapshotRow row = SampleSnapshot();
  ASSERT_TRUE(sink.InsertSnapshot(row).ok());

  bool matched = false;
  // The row is unchanged, so this match is reported only because of CLIENT_FOUND_ROWS.
  ASSERT_TRUE(sink.UpdateSnapshot(row, &matched).ok());
  EXPECT_TRUE(matched) << "an unchanged row still matches";

  row.requestCount = 6000000001;
  matched = false;
  ASSERT_TRUE(sink.UpdateSnapshot(row, &matched).ok());
  EXPECT_TRUE(matched);
  EXPECT_EQ(Scalar("SELECT RequestCount FROM domain_stat_temp"), "6000000001");

  SnapshotRow otherNode = row;
  otherNode.nodeId = 18;
  // The same host under node 18 matches nothing, and no row is created for it: the count stays 1.
  ASSERT_TRUE(sink.UpdateSnapshot(otherNode, &matched).ok());
  EXPECT_FALSE(matched);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM domain_stat_temp"), "1");
}

// Texts from nodes and from the domain table reach the tables byte for byte
// and can neither break nor change a statement.
TEST_F(RowsTest, HostileTextsAreStoredAsGiven) {
  // The texts hold a quote, a backslash, an embedded NUL (its length given so the bytes after it
  // are kept), attempts to close the literal and run a second statement, and CR, LF and 0x1a.
  const std::string texts[] = {
      "it's",
      "back\\slash",
      std::string("nul\0inside", 10),
      "x',Host='injected",
      "a\\'); DELETE FROM videro_node; -- ",
      "\"double\"\r\n\x1a",
  };
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node(id) VALUES (17)")) << db_.LastError();
  std::unique_ptr<MysqlConnection> conn = Connect(CLIENT_FOUND_ROWS);
  MysqlRowSink sink(conn.get());
  int n = 0;
  for (const std::string& text : texts) {
    // The trace is in hex because several texts cannot be printed.
    SCOPED_TRACE(Hex(text));
    ++n;
    DomainBandwidthRow domain = SampleDomain();
    // Each text gets its own domain id so its row is read back alone.
    domain.domainId = n;
    domain.host = text;
    Status s = sink.InsertDomainBandwidth(domain);
    ASSERT_TRUE(s.ok()) << s.ToString() << " sql=" << sink.LastStatement();
    EXPECT_EQ(Scalar("SELECT HEX(Host) FROM domain_stat_host_bandwidth WHERE domain_id=" +
                     std::to_string(n)),
              Hex(text));

    // A snapshot row is found again by its hostile host.
    SnapshotRow snapshot = SampleSnapshot();
    snapshot.host = text;
    ASSERT_TRUE(sink.InsertSnapshot(snapshot).ok()) << sink.LastStatement();
    bool matched = false;
    ASSERT_TRUE(sink.UpdateSnapshot(snapshot, &matched).ok()) << sink.LastStatement();
    EXPECT_TRUE(matched);

    NodeSessionRow session;
    session.nodeId = 17;
    // Each session field gets a different suffix, so a field written into the wrong column would
    // show.
    session.nodeVersion = text + "v";
    session.sessionId = text + "s";
    session.lastLoginTime = text + "t";
    session.versionExt = text + "e";
    ASSERT_TRUE(sink.UpdateNodeSession(session).ok()) << sink.LastStatement();
    EXPECT_EQ(Scalar("SELECT CONCAT_WS(',',HEX(zel_version),HEX(SessionID),"
                     "HEX(zel_LastLoginTime),HEX(version_ext)) FROM videro_node WHERE id=17"),
              Hex(text + "v") + "," + Hex(text + "s") + "," + Hex(text + "t") + "," +
                  Hex(text + "e"));
  }
  // One node row still exists, so no text ran a delete. One snapshot row per text means each
  // hostile host matched only its own row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM videro_node"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM domain_stat_temp"), std::to_string(n));
}

TEST_F(RowsTest, FailuresNameTheStatementAndTheReason) {
  std::unique_ptr<MysqlConnection> conn = Connect();
  MysqlRowSink sink(conn.get());
  // With its table dropped, the server refuses the insert, and the status must carry the writer's
  // label, the server's message and its error number 1146.
  ASSERT_TRUE(db_.Exec("DROP TABLE realtime_list")) << db_.LastError();
  Status s = sink.InsertRealtime(SampleRealtime());
  EXPECT_EQ(s.code(), Status::Code::kDatabase);
  EXPECT_EQ(s.ToString(), "Database error: insert into realtime_list: Table '" + db_.name() +
                              ".realtime_list' doesn't exist [1146]");
  // Kept for the jobs' "sql=" line.
  EXPECT_EQ(sink.LastStatement().rfind("INSERT INTO realtime_list(", 0), 0u);

  // The snapshot writers refuse a row without a host and send nothing.
  bool matched = true;
  // A default row has an empty host. It is refused before anything is sent, so LastStatement stays
  // empty and matched keeps its earlier true.
  s = sink.UpdateSnapshot(SnapshotRow(), &matched);
  EXPECT_EQ(s.ToString(), "Invalid argument: update domain_stat_temp: empty host");
  EXPECT_TRUE(matched) << "left alone on failure";
  EXPECT_EQ(sink.LastStatement(), "");
  s = sink.InsertSnapshot(SnapshotRow());
  EXPECT_EQ(s.ToString(), "Invalid argument: insert into domain_stat_temp: empty host");

  // No connection at all, or one whose connect never happened.
  MysqlConnection empty;
  // A null connection and one never connected fail alike. LastStatement is still set, so the
  // statement is built before the connection is checked.
  for (MysqlConnection* missing : {static_cast<MysqlConnection*>(nullptr), &empty}) {
    MysqlRowSink none(missing);
    s = none.InsertTotals(SampleTotals());
    EXPECT_EQ(s.ToString(), "Database error: insert into realtime_list_all: no connection");
    EXPECT_FALSE(none.LastStatement().empty());
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM realtime_list_all"), "0");
}

// The server dropped the connection between two cycles: the row is written
// on a new connection, whether the writer or its caller pings.
TEST_F(RowsTest, RowsSurviveADroppedConnection) {
  // Both ping modes must survive the loss, the writer pinging itself or the caller.
  for (MysqlRowSink::Ping ping :
       {MysqlRowSink::Ping::kBeforeEachStatement, MysqlRowSink::Ping::kByCaller}) {
    SCOPED_TRACE(static_cast<int>(ping));
    ASSERT_TRUE(db_.Exec("DELETE FROM realtime_list_all")) << db_.LastError();
    std::unique_ptr<MysqlConnection> conn = Connect();
    MysqlRowSink sink(conn.get(), ping);
    // The server thread id names this connection; killing it from the test's other connection
    // drops it, and a different id afterwards proves a new connection was made.
    const unsigned long id = mysql_thread_id(conn->handle);
    ASSERT_TRUE(db_.Exec("KILL " + std::to_string(id))) << db_.LastError();
    Status s = sink.InsertTotals(SampleTotals());
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_NE(mysql_thread_id(conn->handle), id);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM realtime_list_all"), "1");
  }
}

// A transaction keeps its rows together: a statement that fails inside it
// fails alone, a connection lost before the commit loses every row of it
// (and none is kept on a reconnected connection of its own), and the next
// transaction on the same connection writes again.
TEST_F(RowsTest, TransactionKeepsItsRowsOrNone) {
  // The trigger makes the server refuse any row for node 666, so one chosen statement fails inside
  // the transaction without affecting the others.
  ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON realtime_list FOR EACH ROW "
                       "IF NEW.node_id = 666 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                       "'refused'; END IF"))
      << db_.LastError();
  const struct {
    const char* name;
    std::vector<int> nodes;  // one row each, in order
    bool killBeforeCommit;
    std::vector<bool> wantOk;  // per row, as the statement reported it
    bool wantCommitted;
    int wantStored;
  } kCases[] = {
      {"all rows", {1, 2, 3}, false, {true, true, true}, true, 3},
      {"a refused row fails alone", {1, 666, 3}, false, {true, false, true}, true, 2},
      {"connection lost before the commit", {1, 2, 3}, true, {true, true, true}, false, 0},
      {"connection lost after a refused row", {666, 2}, true, {false, true}, false, 0},
  };
  // One connection serves every case, so the cases after a kill run on the connection that came
  // back.
  std::unique_ptr<MysqlConnection> conn = Connect();
  MysqlRowSink sink(conn.get());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.Exec("DELETE FROM realtime_list")) << db_.LastError();
    std::vector<bool> ok;
    // The callback's rows are committed together, and the returned status is the commit's. The
    // per-row results are collected separately in ok.
    Status committed = sink.WriteTransaction([&](RowSink* rows) {
      RealtimeRow row = SampleRealtime();
      for (int node : c.nodes) {
        row.nodeId = node;
        ok.push_back(rows->InsertRealtime(row).ok());
      }
      if (c.killBeforeCommit) {
        // The kill comes after the rows are sent but before the commit.
        ASSERT_TRUE(db_.Exec("KILL " + std::to_string(mysql_thread_id(conn->handle))));
        // Sent after the loss: must fail rather than reconnect and be kept
        // on its own.
        row.nodeId = 4;
        EXPECT_FALSE(rows->InsertRealtime(row).ok());
      }
    });
    EXPECT_EQ(ok, c.wantOk);
    EXPECT_EQ(committed.ok(), c.wantCommitted) << committed.ToString();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM realtime_list"), std::to_string(c.wantStored));
    // Outside a transaction the connection reconnects again by itself.
    ASSERT_TRUE(sink.InsertTotals(SampleTotals()).ok());
  }
  // One totals row per case, all stored, shows that the connection recovered after each kill.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM realtime_list_all"), std::to_string(std::size(kCases)));

  // Without a connection nothing is sent and the transaction fails.
  MysqlRowSink none(nullptr);
  bool rowOk = true;
  Status s = none.WriteTransaction(
      [&](RowSink* rows) { rowOk = rows->InsertTotals(SampleTotals()).ok(); });
  // The row inside reports failure as well, not only the transaction as a whole.
  EXPECT_FALSE(rowOk);
  EXPECT_EQ(s.code(), Status::Code::kDatabase);
}

// Rows written together go out as multi-row inserts, yet store exactly
// what one statement per row stores, and a row the server refuses fails
// alone, reported with its own statement. The rows span several
// statements, and hosts carry the characters that separate value lists.
TEST_F(RowsTest, RowsWrittenTogetherStoreWhatSingleRowsStore) {
  // Node 666 and domain 666 are refused by triggers in both tables, so chosen rows fail inside a
  // joined statement.
  ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_node BEFORE INSERT ON realtime_list FOR EACH ROW "
                       "IF NEW.node_id = 666 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                       "'refused'; END IF;"
                       "CREATE TRIGGER refuse_domain BEFORE INSERT ON "
                       "domain_stat_host_bandwidth FOR EACH ROW IF NEW.domain_id = 666 THEN "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF"))
      << db_.LastError();
  // 2*kRowsPerStatement+3 rows fill two joined statements and part of a third. The refused rows
  // are row 7 in the first, the first row of the second and the last row of all, so each of the
  // three statements holds exactly one refused row.
  const size_t kRows = 2 * kRowsPerStatement + 3;
  const std::vector<size_t> kRefused = {7, kRowsPerStatement, kRows - 1};
  std::vector<RealtimeRow> nodes(kRows, SampleRealtime());
  std::vector<DomainBandwidthRow> domains(kRows, SampleDomain());
  // Quotes, parentheses, commas, a backslash and an empty host are the characters a joined value
  // list must keep inside its literals.
  const char* kHosts[] = {"a.example.com", "x'),(1,2", "b\\'c", "(,);", ""};
  for (size_t i = 0; i < kRows; ++i) {
    nodes[i].nodeId = static_cast<int32_t>(1000 + i);  // never 666
    nodes[i].totalSendKB += static_cast<int64_t>(i);
    // Each row gets its own values, so stored rows that were lost, repeated or reordered would not
    // compare equal.
    nodes[i].figures.bandwidthDown = 0.001 * static_cast<double>(i);
    domains[i].domainId = static_cast<int32_t>(1000 + i);
    domains[i].host = kHosts[i % std::size(kHosts)];
    domains[i].requestCountIncrease += static_cast<int64_t>(i);
  }
  for (size_t refused : kRefused) {
    nodes[refused].nodeId = 666;
    domains[refused].domainId = 666;
  }
  const struct {
    const char* table;
    std::function<Status(RowSink*, size_t)> one;
    std::function<void(RowSink*, const RowFailed&)> all;
  } kTables[] = {
      {"realtime_list", [&](RowSink* s, size_t i) { return s->InsertRealtime(nodes[i]); },
       [&](RowSink* s, const RowFailed& f) { s->InsertRealtimeRows(nodes, 0, kRows, f); }},
      {"domain_stat_host_bandwidth",
       [&](RowSink* s, size_t i) { return s->InsertDomainBandwidth(domains[i]); },
       [&](RowSink* s, const RowFailed& f) { s->InsertDomainBandwidthRows(domains, 0, kRows, f); }},
  };
  std::unique_ptr<MysqlConnection> conn = Connect();
  MysqlRowSink sink(conn.get());
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.table);
    // Every column but the numbered id, in the order written.
    const std::string content = std::string("SELECT * FROM ") + t.table + " ORDER BY id";
    auto stored = [&] {
      std::vector<TestDb::Row> rows = db_.QueryRows(content);
      // The first column is the server-numbered id, which differs between the two runs and is
      // dropped before they are compared.
      for (TestDb::Row& row : rows) row.erase(row.begin());
      return rows;
    };
    ASSERT_TRUE(db_.Exec(std::string("DELETE FROM ") + t.table)) << db_.LastError();
    std::vector<size_t> failed;
    std::vector<std::string> failedStatements;
    const uint64_t insertsBefore = InsertsSent(conn.get());
    Status committed = sink.WriteTransaction([&](RowSink* rows) {
      // The callback receives the index of each failed row. LastStatement at that moment is the
      // statement that row failed with.
      t.all(rows, [&](size_t i) {
        failed.push_back(i);
        failedStatements.push_back(rows->LastStatement());
      });
    });
    ASSERT_TRUE(committed.ok()) << committed.ToString();
    EXPECT_EQ(failed, kRefused);
    // Three joined statements, each refused whole, then each of their rows
    // alone.
    EXPECT_EQ(InsertsSent(conn.get()) - insertsBefore, 3 + kRows);
    const std::vector<TestDb::Row> together = stored();
    EXPECT_EQ(together.size(), kRows - kRefused.size());

    // The same rows one statement each.
    ASSERT_TRUE(db_.Exec(std::string("DELETE FROM ") + t.table)) << db_.LastError();
    std::vector<std::string> ownStatements;
    committed = sink.WriteTransaction([&](RowSink* rows) {
      for (size_t i = 0; i < kRows; ++i) {
        if (!t.one(rows, i).ok()) ownStatements.push_back(rows->LastStatement());
      }
    });
    ASSERT_TRUE(committed.ok()) << committed.ToString();
    // Joined writing must store exactly the rows, in the same order, that one statement per row
    // stores.
    EXPECT_EQ(stored(), together);
    // Each refused row is reported with the same single-row statement it fails with when written
    // on its own.
    EXPECT_EQ(failedStatements, ownStatements);
  }
}

// The recording sink forgets the rows of a transaction whose commit fails,
// and only those.
TEST(RecordingRowSinkTest, FailedCommitForgetsItsTransaction) {
  using Kind = RecordingRowSink::Kind;
  RecordingRowSink sink;
  ASSERT_TRUE(sink.InsertTotals(SampleTotals()).ok());
  // The next commit fails once, so the realtime row and the second totals row of this transaction
  // are forgotten. The totals row written before it, outside any transaction, stays.
  sink.FailNext(Kind::kCommit, 1);
  Status s = sink.WriteTransaction([](RowSink* rows) {
    EXPECT_TRUE(rows->InsertRealtime(SampleRealtime()).ok());
    EXPECT_TRUE(rows->InsertTotals(SampleTotals()).ok());
  });
  EXPECT_EQ(s.code(), Status::Code::kDatabase);
  EXPECT_TRUE(sink.realtime.empty());
  EXPECT_EQ(sink.totals.size(), 1u);
  s = sink.WriteTransaction(
      [](RowSink* rows) { EXPECT_TRUE(rows->InsertRealtime(SampleRealtime()).ok()); });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(sink.realtime.size(), 1u);
  // The calls of the forgotten transaction are gone too. Only the first totals row and the second
  // transaction's realtime row and commit remain.
  EXPECT_EQ(sink.calls, (std::vector<Kind>{Kind::kTotals, Kind::kRealtime, Kind::kCommit}));
}

TEST(RecordingRowSinkTest, KeepsRowsInCallOrderAndFailsOnRequest) {
  using Kind = RecordingRowSink::Kind;
  RecordingRowSink sink;
  // The first two domain bandwidth inserts fail, so of ids 1 to 3 only 3 succeeds.
  sink.FailNext(Kind::kDomainBandwidth, 2);

  DomainBandwidthRow domain = SampleDomain();
  for (int id = 1; id <= 3; ++id) {
    domain.domainId = id;
    Status s = sink.InsertDomainBandwidth(domain);
    EXPECT_EQ(s.ok(), id == 3) << id;
    if (!s.ok()) {
      EXPECT_EQ(s.code(), Status::Code::kDatabase);
      EXPECT_NE(s.message().find("domain_stat_host_bandwidth"), std::string::npos);
    }
  }
  // Other kinds are not affected by the failures asked for.
  ASSERT_TRUE(sink.InsertProductBandwidth(SampleProduct()).ok());
  ASSERT_TRUE(sink.InsertRealtime(SampleRealtime()).ok());
  ASSERT_TRUE(sink.InsertTotals(SampleTotals()).ok());
  ASSERT_TRUE(sink.UpdateNodeSession(SampleSession()).ok());
  domain.domainId = 4;
  // The NUL inside the host is kept because the length 4 is given explicitly.
  domain.host = std::string("h\0st", 4);
  ASSERT_TRUE(sink.InsertDomainBandwidth(domain).ok());

  // Failed inserts leave no row, so the stored domain rows are ids 3 and 4 only.
  ASSERT_EQ(sink.domainBandwidth.size(), 2u);
  EXPECT_EQ(sink.domainBandwidth[0].domainId, 3);
  EXPECT_EQ(sink.domainBandwidth[1].domainId, 4);
  EXPECT_EQ(sink.domainBandwidth[1].host, std::string("h\0st", 4));
  ASSERT_EQ(sink.productBandwidth.size(), 1u);
  EXPECT_EQ(sink.productBandwidth[0].requestCountIncrease, 7000000000);
  ASSERT_EQ(sink.realtime.size(), 1u);
  EXPECT_EQ(sink.realtime[0].figures.upstreamUpIncrease, 8.0626);
  ASSERT_EQ(sink.totals.size(), 1u);
  EXPECT_EQ(sink.totals[0].time, 1700000060);
  ASSERT_EQ(sink.nodeSessions.size(), 1u);
  EXPECT_EQ(sink.nodeSessions[0].sessionId, "abc123");
  // Calls lists only the writes that succeeded, in the order they were made.
  EXPECT_EQ(sink.calls, (std::vector<Kind>{Kind::kDomainBandwidth, Kind::kProductBandwidth,
                                           Kind::kRealtime, Kind::kTotals, Kind::kNodeSession,
                                           Kind::kDomainBandwidth}));
}

// The snapshot rules as the table keeps them: an update matches only a row
// inserted before for the same node and host; a row without a host is
// refused before any failure asked for is spent.
TEST(RecordingRowSinkTest, SnapshotMatchesLikeTheTable) {
  using Kind = RecordingRowSink::Kind;
  RecordingRowSink sink;
  SnapshotRow row = SampleSnapshot();
  bool matched = true;
  // An update before any insert succeeds but matches nothing.
  ASSERT_TRUE(sink.UpdateSnapshot(row, &matched).ok());
  EXPECT_FALSE(matched);

  sink.FailNext(Kind::kInsertSnapshot, 1);
  // The row with an empty host is refused as an invalid argument without spending the failure
  // asked for, so the next real insert is the one that fails.
  EXPECT_EQ(sink.InsertSnapshot(SnapshotRow()).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(sink.InsertSnapshot(row).code(), Status::Code::kDatabase);
  ASSERT_TRUE(sink.UpdateSnapshot(row, &matched).ok());
  EXPECT_FALSE(matched) << "a failed insert left no row";

  ASSERT_TRUE(sink.InsertSnapshot(row).ok());
  ASSERT_TRUE(sink.UpdateSnapshot(row, &matched).ok());
  EXPECT_TRUE(matched);
  SnapshotRow otherNode = row;
  otherNode.nodeId = row.nodeId + 1;
  ASSERT_TRUE(sink.UpdateSnapshot(otherNode, &matched).ok());
  EXPECT_FALSE(matched);
  SnapshotRow otherHost = row;
  otherHost.host += ".";
  ASSERT_TRUE(sink.UpdateSnapshot(otherHost, &matched).ok());
  EXPECT_FALSE(matched);

  // All five updates with a host are recorded, matched or not; of the inserts only the one that
  // succeeded is kept.
  EXPECT_EQ(sink.snapshotUpdates.size(), 5u);
  EXPECT_EQ(sink.snapshotInserts.size(), 1u);
  // An empty host is refused for updates as well as inserts.
  EXPECT_EQ(sink.UpdateSnapshot(SnapshotRow(), &matched).code(), Status::Code::kInvalidArgument);
}

}  // namespace
