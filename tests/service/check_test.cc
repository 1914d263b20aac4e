/*
 * Tests the -check mode: RunCheck reads an ini, prints its settings, a schema report and one line
 * per open node into a FILE, and returns 0 when every open node is usable. It returns 1 for
 * configuration, connection or schema errors, and 2 when some open node is not usable. The
 * CheckTest fixture combines a private database from DbTest with simulated nodes whose rows it
 * inserts after a real login. The tests compare printed lines and the final summary line, and
 * confirm that the check writes nothing and logs nothing in. AskNodesOnce is also tested without a
 * database, and the real executable is run under a descriptor limit.
 */
#include "service/check.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "api/node_api.h"
#include "node_sim_fixture.h"
#include "program_dir.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

// Runs the check and returns its exit status; *output: what it printed.
int RunCheckCapturing(const std::string& iniPath, std::string* output) {
  // RunCheck writes into an anonymous temporary file; rewind is needed because the position is
  // left at the end after writing.
  FILE* out = tmpfile();
  if (out == nullptr) return -1;
  const int status = check::RunCheck(iniPath, out);
  rewind(out);
  output->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), out)) > 0) output->append(buf, n);
  fclose(out);
  return status;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The last line without its "\r\n".
std::string LastLine(const std::string& text) {
  // Lines end with "\r\n", so the last line lies between the last two of them. For "a\r\nbc\r\n":
  // end=5, the search from 4 finds start=1, and substr(3, 2) gives "bc". A text with no "\r\n" at
  // all is returned whole.
  const size_t end = text.rfind("\r\n");
  if (end == std::string::npos) return text;
  const size_t start = text.rfind("\r\n", end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 2,
                     end - (start == std::string::npos ? 0 : start + 2));
}

void AppendToFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // check reads the file.
  std::ofstream(path, std::ios::app) << text;
}

// Five simulated nodes in the node table of a private database:
//   1 logged in (valid session), 2 logged in then expired, 3 closed (its
//   address points nowhere), 4 answering garbage, 5 refusing connections.
class CheckTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // DbTest skips when no database is available; nodes are started only when one is.
    if (IsSkipped() || HasFatalFailure()) return;
    sim_ = apitest::StartNodes(R"({"count": 5, "password": "pw", "version": "3.0.1",
                                   "version_ext": "sim"})");
    ASSERT_TRUE(sim_);
    ini_ = db_.WriteIni();
    // Only node 3 is closed; its row gets port 1 so that any attempt to reach it would fail.
    for (int i = 1; i <= 5; ++i) InsertNode(i, i == 3);
    std::string error;
    // Simulated index is node id minus one: index 1 is node 2, whose stored session goes stale;
    // index 3 (node 4) answers garbage; index 4 (node 5) refuses.
    ASSERT_TRUE(sim_->ExpireSessions(1, &error)) << error;
    nodesim::Fault garbage;
    garbage.mode = "garbage";
    ASSERT_TRUE(sim_->SetFault(3, garbage, &error)) << error;
    ASSERT_TRUE(sim_->SetDown(4, true, &error)) << error;
  }

  // Logs node id (simulated node id-1) in and stores the row with its session.
  void InsertNode(int id, bool closed) {
    NodeRecord node;
    node.id = id;
    apitest::PointAt(&node, *sim_, static_cast<size_t>(id - 1));
    CopyField(node.password, "pw");
    NodeApi api;
    // The login fills in the session id, version and login time that the row stores, which is why
    // node 1's session is still valid when the check runs.
    ASSERT_EQ(api.Login(&node).code(), Status::Code::kOk);
    const std::string port = closed ? "1" : std::to_string(node.adminPort);
    ASSERT_TRUE(db_.Exec(
        "INSERT INTO videro_node (id, name, ip, admin_port, password, groupid, SessionID, "
        "zel_version, version_ext, is_close, zel_LastLoginTime) VALUES (" +
        std::to_string(id) + ", 'edge-" + std::to_string(id) + "', '127.0.0.1', " + port +
        ", 'pw', 1, '" + node.sessionId + "', '" + node.nodeVersion + "', '" + node.versionExt +
        "', " + std::to_string(closed ? 1 : 0) + ", '" + node.lastLoginTime + "')"))
        << db_.LastError();
  }

  std::string NodeTable() {
    std::string out;
    // Every cell of every row in id order, with NULL spelled out, so comparing two snapshots
    // reveals any write by the check.
    for (const auto& row : db_.QueryRows("SELECT * FROM videro_node ORDER BY id")) {
      for (const auto& cell : row) out += (cell ? *cell : "NULL") + "|";
      out += "\n";
    }
    return out;
  }

  std::unique_ptr<nodesim::NodeSim> sim_;
  std::string ini_;
};

TEST_F(CheckTest, OneLinePerOpenNodeAndNothingWritten) {
  const std::string before = NodeTable();
  std::string out;
  // Exit 2 means the database and configuration are fine but some open nodes are not.
  EXPECT_EQ(RunCheckCapturing(ini_, &out), 2) << out;

  // The per-node lines are matched only up to the elapsed seconds, which vary from run to run; the
  // " s, version" entry matches their tail.
  const std::string port = ":" + std::to_string(sim_->NodePort(0)) + ": ";
  const struct {
    std::string line;
  } expected[] = {
      {"[mysql] mysql_host=" + db_.host() + " mysql_port=" + std::to_string(db_.port()) +
       " mysql_user=" + db_.user() + " mysql_passwd=********"},
      {"[status] listen=(off)"},
      {"schema: every table and column the service uses is there"},
      {"nodes: 4 open, 1 closed (not asked)"},
      {"node 1 edge-1 127.0.0.1" + port + "reachable, session valid, "},
      {"node 2 edge-2 127.0.0.1:" + std::to_string(sim_->NodePort(1)) +
       ": reachable, session expired, "},
      {"node 4 edge-4 127.0.0.1:" + std::to_string(sim_->NodePort(3)) +
       ": not usable: bad answer, "},
      {"node 5 edge-5 127.0.0.1:" + std::to_string(sim_->NodePort(4)) +
       ": unreachable: refused, "},
      {" s, version 3.0.1 sim\r\n"},
  };
  for (const auto& e : expected) EXPECT_TRUE(Has(out, e.line)) << e.line << "\n" << out;
  EXPECT_FALSE(Has(out, "node 3 ")) << "closed nodes are not asked";
  EXPECT_FALSE(Has(out, db_.passwd())) << "the password is masked";
  // Only nodes 4 and 5 count as not usable; node 2's expired session does not.
  EXPECT_EQ(LastLine(out), "check failed: nodes: 2 of 4 open nodes not usable");

  EXPECT_EQ(NodeTable(), before) << "no session write-back";
  for (const char* table : {"realtime_list", "realtime_list_all", "domain_stat_host_bandwidth",
                            "domain_stat_product_bandwidth", "domain_stat_temp"}) {
    EXPECT_EQ(db_.QueryScalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  const Json::Value state = sim_->State(-1);
  for (const Json::Value& node : state["nodes"]) {
    // Each node's single login comes from InsertNode, so a count above 1 would mean the check
    // logged in itself, even for node 2's expired session.
    EXPECT_EQ(node["served"]["sign"].asInt(), 1) << "no login beyond the test's own";
  }
}

TEST_F(CheckTest, AllUsableExitsZero) {
  std::string error;
  // Clearing both faults leaves nodes 1, 2, 4 and 5 answering, so the check must return 0.
  ASSERT_TRUE(sim_->SetFault(3, nodesim::Fault(), &error)) << error;
  ASSERT_TRUE(sim_->SetDown(4, false, &error)) << error;
  std::string out;
  EXPECT_EQ(RunCheckCapturing(ini_, &out), 0) << out;
  EXPECT_EQ(LastLine(out), "check ok") << out;
}

TEST_F(CheckTest, SchemaProblemsAreNamedExactly) {
  // One change of each kind: a dropped column, a 32-bit type, a column name in the wrong case, and
  // a missing table.
  ASSERT_TRUE(db_.Exec("ALTER TABLE realtime_list DROP COLUMN upstream_up_increase;"
                       "ALTER TABLE domain_stat_temp MODIFY time INT NOT NULL DEFAULT 0;"
                       "ALTER TABLE videro_node CHANGE SessionID sessionid VARCHAR(255) NULL;"
                       "DROP TABLE videro_buy"))
      << db_.LastError();
  std::string out;
  EXPECT_EQ(RunCheckCapturing(ini_, &out), 1) << out;
  for (const char* line : {
           "schema: column videro_node.sessionid must be spelled SessionID\r\n",
           "schema: table videro_buy is missing\r\n",
           "schema: column realtime_list.upstream_up_increase is missing\r\n",
           "schema: column domain_stat_temp.time has type int, needs a 64-bit integer (bigint)\r\n",
       }) {
    EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
  }
  // The summary counts all four problems and names the first one printed.
  EXPECT_EQ(LastLine(out),
            "check failed: database: 4 schema problem(s), first: column videro_node.sessionid "
            "must be spelled SessionID");
  EXPECT_FALSE(Has(out, "node 1 ")) << "nodes are not asked with a broken schema";
}

TEST_F(CheckTest, ConfigurationAndConnectionErrorsExitOne) {
  const struct {
    const char* name;
    std::string mysqlLines;
    std::string extra;
    const char* reason;
  } cases[] = {
      {"wrong password", "mysql_passwd=wrong\n", "", "check failed: database: cannot connect to "},
      {"bad listen address", "", "[status]\nlisten=127.0.0.1\n",
       "check failed: status listen address '127.0.0.1': no port"},
  };
  for (const auto& c : cases) {
    // Each case writes a fresh ini with changed [mysql] lines and may append a section; rfind with
    // position 0 tests that the last line starts with the reason.
    const std::string ini = db_.WriteIni("", c.mysqlLines);
    AppendToFile(ini, c.extra);
    std::string out;
    EXPECT_EQ(RunCheckCapturing(ini, &out), 1) << c.name << "\n" << out;
    EXPECT_EQ(LastLine(out).rfind(c.reason, 0), 0u) << c.name << "\n" << out;
  }
  std::string out;
  // An ini that does not exist also exits 1.
  EXPECT_EQ(RunCheckCapturing(db_.dir() + "/config/absent.ini", &out), 1);
  EXPECT_TRUE(Has(LastLine(out), "absent.ini cannot be read")) << out;
}

// -check raises its descriptor limit as the service does and asks no more
// nodes at once than the limit allows: under 64 descriptors, 200 healthy
// nodes are all reachable (the real executable, under prlimit).
TEST_F(CheckTest, ManyNodesUnderALowDescriptorLimitAreAllReachable) {
  constexpr int kNodes = 200;
  auto many = apitest::StartNodes(R"({"count": 200, "password": "pw"})");
  ASSERT_TRUE(many);
  ASSERT_TRUE(db_.Exec("DELETE FROM videro_node")) << db_.LastError();
  std::string rows;
  for (int i = 0; i < kNodes; ++i) {
    // Ids start at 100 and SessionID is empty, so every node reports an expired session while
    // still counting as usable.
    rows += std::string(i == 0 ? "" : ",") + "(" + std::to_string(100 + i) + ", 'n" +
            std::to_string(i) + "', '127.0.0.1', " + std::to_string(many->NodePort(i)) +
            ", 'pw', 1, '', 0)";
  }
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node (id, name, ip, admin_port, password, groupid, "
                       "SessionID, is_close) VALUES " + rows))
      << db_.LastError();
  ProgramDir dir;
  std::ifstream ini(ini_);
  std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
  dir.WriteConfig(text);
  // Runs the real binary with -check under prlimit, which caps open descriptors at 64 (far fewer
  // than 200 nodes); output goes to check.txt.
  const pid_t pid = dir.Start({"-check"}, "check.txt", {"prlimit", "--nofile=64"});
  ASSERT_GT(pid, 0);
  const int status = dir.WaitFor(pid, 120000);
  const std::string out = dir.ReadFile("check.txt");
  // -1 from WaitFor means the process had not ended within the wait.
  ASSERT_NE(status, -1) << "the check did not end\n" << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << out;
  EXPECT_EQ(ProgramDir::Count(out, ": reachable, session expired, "), static_cast<size_t>(kNodes))
      << out;
  EXPECT_EQ(LastLine(out), "check ok") << out;
}

// How each kind of failure is told, on nodes that need no database: an
// answer held beyond the request limit, an error number other than an
// expired session, and a node without any address.
TEST(AskNodesOnceTest, TellsWhyANodeIsNotUsable) {
  auto sim = apitest::StartNodes(R"({"count": 2, "password": "pw"})");
  ASSERT_TRUE(sim);
  std::string error;
  nodesim::Fault slow;
  slow.mode = "none";
  // 7000 ms is longer than the request limit, so this node must end as a timeout after at least
  // 4.5 s rather than as an answer.
  slow.delayMs = 7000;
  ASSERT_TRUE(sim->SetFault(0, slow, &error)) << error;
  nodesim::Fault refused;
  refused.mode = "error";
  // An error number other than an expired session: the node is reachable but not usable.
  refused.errorNo = 20;
  ASSERT_TRUE(sim->SetFault(1, refused, &error)) << error;

  NodeRecord silent, erring, nowhere;
  silent.id = 1;
  apitest::PointAt(&silent, *sim, 0);
  erring.id = 2;
  apitest::PointAt(&erring, *sim, 1);
  // No address is set for node 3, so it fails before any request.
  nowhere.id = 3;
  // The path does not exist, so AskNodesOnce runs with the settings' own defaults.
  SharedState settings("/nonexistent/davoruv.ini");
  const std::vector<check::NodeAnswer> answers =
      check::AskNodesOnce({&silent, &erring, &nowhere}, &settings);
  ASSERT_EQ(answers.size(), 3u);

  EXPECT_EQ(answers[0].id, 1);
  EXPECT_FALSE(answers[0].reachable);
  EXPECT_EQ(answers[0].failure, NodeFailure::kTimeout);
  EXPECT_GE(answers[0].seconds, 4.5);

  EXPECT_TRUE(answers[1].reachable);
  EXPECT_FALSE(answers[1].usable);
  EXPECT_FALSE(answers[1].sessionExpired);
  EXPECT_EQ(answers[1].failure, NodeFailure::kErrorCode);
  EXPECT_EQ(answers[1].errorNo, 20);

  EXPECT_FALSE(answers[2].usable);
  EXPECT_EQ(answers[2].failure, NodeFailure::kNoAddress);
  // The erring node received exactly one realtime request and no login.
  const Json::Value served = sim->State(1)["nodes"][0]["served"];
  EXPECT_EQ(served["realtime"].asInt(), 1) << served;
  EXPECT_EQ(served["sign"].asInt(), 0) << "never logs in";
}

TEST(CheckSettingsTest, ClampsShowInTheSettings) {
  char dir[] = "/tmp/davoruv-check-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ini = std::string(dir) + "/davoruv.ini";
  // Out-of-range values: the report shows zel_stat_timeval 5 raised to 60, max_answer_mb 1000
  // lowered to 256, and domain_stat_timeval 0 as the snapshot job switched off.
  std::ofstream(ini) << "[mysql]\nmysql_host=127.0.0.1\nmysql_port=1\n"
                        "[ZelStat]\nzel_stat_timeval=5\ndomain_stat_timeval=0\n"
                        "max_answer_mb=1000\n"
                        "[status]\nlisten=[::1]:9531\n";
  std::string out;
  // Exit 1 comes from the failed database connection on port 1; the settings lines are already
  // printed by then.
  EXPECT_EQ(RunCheckCapturing(ini, &out), 1) << "nothing listens on port 1";
  EXPECT_TRUE(Has(out, "[ZelStat] zel_stat_timeval=60 domain_stat_timeval=0 (snapshot job off) "
                       "offset=1 request_zip=0\r\n"))
      << out;
  EXPECT_TRUE(Has(out, "mysql_passwd=(empty)")) << out;
  EXPECT_TRUE(Has(out, "[ZelStat] max_requests_in_flight=65536 max_answer_mb=256 ")) << out;
  EXPECT_TRUE(Has(out, "[status] listen=[::1]:9531\r\n")) << out;
  unlink(ini.c_str());
  rmdir(dir);
}

}  // namespace
