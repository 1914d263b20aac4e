/*
 * Tests LoginNode against one simulated node and a test database, with the session written back
 * through NodeConnectionSessionStore. The fixture inserts rows 7 and 8 and points node_ at row 7;
 * row 8 is a control that no write may touch. Row() renders a row so each case can check exactly
 * what was stored. The cases cover an accepted session stored verbatim, failed logins that leave
 * the row and log one warning, a login without a node connection, and write-backs from two
 * threads.
 */
#include "api/login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "node_sim_fixture.h"
#include "test_db.h"

namespace {

using apitest::ParseJson;

// A node whose session ids carry a quote and a backslash, and whose version
// text tries to close the literal: both must be stored as sent.
constexpr char kNode[] = R"({"password": "pw", "session_prefix": "a'b\\c-",
  "version": "9.9',SessionID='forged", "version_ext": "ext"})";

class LoginNodeTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // When the database is unavailable the test is skipped, and no simulator or rows are set up.
    if (IsSkipped() || HasFatalFailure()) return;
    sim_ = apitest::StartNodes(kNode);
    ASSERT_TRUE(sim_);
    db_.WriteIni();
    registry_.reset(new SharedState(db_.iniPath()));
    port_ = sim_->NodePort(0);
    // Both rows point at the same simulated port; only id 7 is logged in.
    ASSERT_TRUE(db_.Exec(
        "INSERT INTO videro_node (id, ip, admin_port, password, SessionID, zel_version, "
        "version_ext, zel_LastLoginTime) VALUES "
        "(7, '127.0.0.1', " + std::to_string(port_) + ", 'pw', 'old', 'old-ver', 'old-ext', 'old-time'),"
        "(8, '127.0.0.1', " + std::to_string(port_) + ", 'pw', 'other', 'v8', 'e8', 't8')"))
        << db_.LastError();
    node_.id = 7;
    apitest::PointAt(&node_, *sim_, 0);
    // The same password as row 7, which the simulator was started with.
    CopyField(node_.password, "pw");
  }

  // Logs node_ in, its session going to the registry's node connection.
  bool Login() {
    NodeConnectionSessionStore sessions(registry_.get());
    return LoginNode(NodeRequestOptionsOf(registry_->settings), &sessions, &node_);
  }

  // SessionID, zel_version, version_ext, zel_LastLoginTime of a row.
  std::string Row(int id) {
    const auto rows = db_.QueryRows(
        "SELECT SessionID, zel_version, version_ext, zel_LastLoginTime FROM videro_node "
        "WHERE id=" + std::to_string(id));
    // On failure the returned text carries the database error, so the mismatching EXPECT shows
    // why.
    if (rows.size() != 1) return "<no row: " + db_.LastError() + ">";
    std::string out;
    // Each cell ends with "|" and a NULL cell prints as "NULL", so an empty string and NULL are
    // told apart.
    for (const auto& cell : rows[0]) out += (cell ? *cell : "NULL") + "|";
    return out;
  }

  void SetFault(const std::string& json) {
    nodesim::Fault fault;
    std::string error;
    ASSERT_TRUE(nodesim::Fault::FromJson(ParseJson(json), &fault, &error)) << error;
    ASSERT_TRUE(sim_->SetFault(0, fault, &error)) << error;
  }

  void SetDown(bool down) {
    std::string error;
    ASSERT_TRUE(sim_->SetDown(0, down, &error)) << error;
  }

  apitest::ScratchLog log_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  std::unique_ptr<SharedState> registry_;
  NodeRecord node_;
  int port_ = 0;
};

TEST_F(LoginNodeTest, AcceptedSessionIsStoredAsSent) {
  ASSERT_TRUE(registry_->ConnectNodeMysql().ok());
  ASSERT_TRUE(Login());
  // The stored session is the simulator's prefix a'b\c- followed by 1.
  EXPECT_STREQ(node_.sessionId, "a'b\\c-1");
  const std::string loginTime = sim_->State(0)["nodes"][0]["current_time"].asString();
  // The quote in the version text is stored as part of the value, and SessionID is not set to
  // "forged".
  EXPECT_EQ(Row(7), "a'b\\c-1|9.9',SessionID='forged|ext|" + loginTime + "|");
  EXPECT_EQ(Row(8), "other|v8|e8|t8|");
  EXPECT_EQ(log_.Read(), "");
}

TEST_F(LoginNodeTest, FailedLoginsLeaveTheTableAndLogTheirWarning) {
  ASSERT_TRUE(registry_->ConnectNodeMysql().ok());
  const std::string at = ",node=127.0.0.1:" + std::to_string(port_);
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string logLine;  // empty: nothing logged
  } cases[] = {
      {"busy", [&] { SetFault(R"({"mode": "error", "error_no": 10})"); },
       "warning: server busy,conn't login to zelmar" + at},
      {"wrong password", [&] { CopyField(node_.password, "wrong"); },
       "warning: password error,conn't login to zelmar" + at},
      {"other error number", [&] { SetFault(R"({"mode": "error", "error_no": 30})"); }, ""},
      {"unreachable", [&] { SetDown(true); },
       "warning: conn't connect to zelmar" + at},
      {"accepted without UserType",
       [&] {
         SetFault(R"({"mode": "raw", "body": "{\"Return\":\"True\",\"SessionID\":\"x\",)"
                  R"(\"LastLoginTime\":\"t\",\"Version\":\"v\"}"})");
       },
       ""},
      {"garbage answer", [&] { SetFault(R"({"mode": "garbage"})"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across cases, so only the part written by this case is examined.
    const size_t logBefore = log_.Read().size();
    c.arrange();
    EXPECT_FALSE(Login());
    const std::string logged = log_.Read().substr(logBefore);
    if (c.logLine.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // The warning must end with "\r\n".
      EXPECT_NE(logged.find(c.logLine + "\r\n"), std::string::npos) << logged;
      // Searching again after the first "warning" must fail, so each case logs exactly one
      // warning.
      EXPECT_EQ(logged.find("warning", logged.find("warning") + 1), std::string::npos) << logged;
    }
    // No failed login may change row 7.
    EXPECT_EQ(Row(7), "old|old-ver|old-ext|old-time|");
    // Back to a healthy node for the next case.
    SetFault(R"({"mode": "none"})");
    SetDown(false);
    CopyField(node_.password, "pw");
  }
}

TEST_F(LoginNodeTest, WarningNamesTheIpEvenWhenUnicomIpWasUsed) {
  // With ip empty the node is reached through unicomIp, but the warning still prints the empty ip,
  // giving "node=:port".
  CopyField(node_.ip, "");
  CopyField(node_.unicomIp, "127.0.0.1");
  CopyField(node_.password, "wrong");
  EXPECT_FALSE(Login());
  EXPECT_NE(log_.Read().find("warning: password error,conn't login to zelmar,node=:" +
                             std::to_string(port_) + "\r\n"),
            std::string::npos)
      << log_.Read();
}

TEST_F(LoginNodeTest, WithoutNodeConnectionTheLoginStillCounts) {
  // No ConnectNodeMysql here, so the write-back fails and prints its message to stdout.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Login());
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("MysqlUpdateZelNode mysql_query return failed.\r\n"), std::string::npos);
  EXPECT_STREQ(node_.sessionId, "a'b\\c-1");
  // The new session exists only in node_; the stored row keeps its old values.
  EXPECT_EQ(Row(7), "old|old-ver|old-ext|old-time|");
}

// The two statistics threads write back over the one node connection.
TEST_F(LoginNodeTest, WriteBacksFromTwoThreadsAreSerialised) {
  ASSERT_TRUE(registry_->ConnectNodeMysql().ok());
  constexpr int kRounds = 50;
  auto writer = [this](int id, int* failures) {
    // Each thread has its own store, but both share the registry and so its one node connection.
    NodeConnectionSessionStore sessions(registry_.get());
    NodeRecord node;
    node.id = id;
    for (int i = 1; i <= kRounds; ++i) {
      CopyField(node.sessionId, "s" + std::to_string(id) + "-" + std::to_string(i));
      if (!SaveNodeSession(&sessions, &node)) ++*failures;
    }
  };
  int failures7 = 0, failures8 = 0;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  std::thread a(writer, 7, &failures7);
  std::thread b(writer, 8, &failures8);
  a.join();
  b.join();
  // The captured output is discarded; failures are counted through SaveNodeSession's result
  // instead.
  testing::internal::GetCapturedStdout();
  // Interleaved use of one connection shows as failures, a crash or a
  // stall until the client's read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(failures7, 0);
  EXPECT_EQ(failures8, 0);
  // After 50 rounds each row holds its thread's last session. The other three columns are empty
  // strings, written from the NodeRecord's defaults.
  EXPECT_EQ(Row(7), "s7-50||||");
  EXPECT_EQ(Row(8), "s8-50||||");
}

}  // namespace
