// The real executable under faults: the database down when it starts, and
// SIGTERM in the middle of a node cycle and of a domain cycle. It must keep
// retrying, then work; and stop within its request time-outs with its exit
// line, no crash
// and no sanitizer report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "private_db.h"
#include "program_dir.h"
#include "stat_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char kExitLine[] = "notice: DavOruvService exit!\r\n";

std::string Ini(const std::string& mysqlLines) {
  return "[mysql]\n" + mysqlLines + "[ZelStat]\nzel_stat_timeval=60\ndomain_stat_timeval=60\n";
}

// What a stop may wait for: a node request in flight ends within its
// time-outs (5 s to connect, 5 s to transfer), and every thread looks at
// the stop flag between requests; 2 s more for a sanitizer build on a
// loaded machine. (A stop that waits for the whole cycle instead shows in
// the count of nodes asked, below.)
constexpr auto kStopLimit = std::chrono::seconds(12);

// SIGTERM, then the process must be gone within kStopLimit, cleanly, its
// log ending with the exit line and its output free of sanitizer reports.
void StopAndCheck(ProgramDir* dir, pid_t pid) {
  auto stopAt = steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = dir->WaitFor(pid, 30000);
  ASSERT_NE(status, -1) << "still running 30 s after SIGTERM";
  EXPECT_LT(steady_clock::now() - stopAt, kStopLimit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string out = dir->ReadFile("out.txt");
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  const std::string log = dir->ReadLog();
  ASSERT_GE(log.size(), strlen(kExitLine));
  EXPECT_EQ(log.substr(log.size() - strlen(kExitLine)), kExitLine);
}

template <typename Pred>
bool WaitUntil(int timeoutMs, Pred done) {
  auto until = steady_clock::now() + milliseconds(timeoutMs);
  while (steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return done();
}

class ProcessFaultsTest : public StatTest {};

TEST_F(ProcessFaultsTest, DatabaseDownAtStartIsRetriedThenWorkBegins) {
  PrivateDb server;
  ASSERT_TRUE(server.Start()) << server.LastError();
  StartNodes(R"([{"count": 2, "password": "pw"}])");
  for (size_t i = 0; i < sim_->node_count(); ++i) {
    ASSERT_TRUE(server.Exec("insert into videro_node(id,name,ip,admin_port,password,groupid) "
                            "values(" + std::to_string(i + 1) + ",'n','" +
                            sim_->NodeAddress(i) + "'," + std::to_string(sim_->NodePort(i)) +
                            ",'pw',1)"))
        << server.LastError();
  }
  ASSERT_TRUE(server.Stop());

  ProgramDir dir;
  dir.WriteConfig(Ini(server.MysqlIniLines()));
  pid_t pid = dir.Start({});
  ASSERT_GT(pid, 0);
  // The node job retries every 5 s; each attempt logs.
  const std::string retryLine =
      "warning: cann't connect to mysql server on 127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(dir.WaitForLog(retryLine, 20000, 2)) << dir.ReadLog();
  EXPECT_NE(dir.ReadFile("out.txt").find("mysql_real_connect return failed.\r\n"),
            std::string::npos);

  ASSERT_TRUE(server.Start()) << server.LastError();
  // Within one retry pause the node job connects and runs its first cycle
  // at once: a totals row, and both nodes logged in.
  EXPECT_TRUE(WaitUntil(20000, [&] {
    return server.Count("realtime_list_all") >= 1 &&
           server.Count("videro_node where SessionID like 'nodesim-%'") == 2;
  })) << dir.ReadFile("out.txt");
  EXPECT_NE(dir.ReadFile("out.txt").find("mysql node connect ok.\r\n"), std::string::npos);
  StopAndCheck(&dir, pid);
}

TEST_F(ProcessFaultsTest, SigtermInTheMiddleOfANodeOrDomainCycle) {
  // Six nodes that each take 1.5 s to answer the command of the case: a
  // cycle lasts 9 s, so the stop arrives in its middle.
  struct Case {
    const char* command;
    const char* served;
  } cases[] = {{"realtime", "realtime"}, {"proxy", "proxy"}};
  StartNodes(R"([{"count": 6, "password": "pw",
                  "hosts": [{"host": "a.example.com", "download": 1000}]}])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    nodesim::Fault slow;
    slow.commands = {c.command};
    slow.delayMs = 1500;
    ASSERT_TRUE(sim_->SetFault(-1, slow, nullptr));
    const Json::Value before = sim_->State(-1);
    auto served = [&](const Json::Value& state) {
      int64_t n = 0;
      for (const Json::Value& node : state["nodes"]) n += node["served"][c.served].asInt64();
      return n;
    };
    const int64_t servedBefore = served(before);

    ProgramDir dir;
    dir.WriteConfig(Ini("mysql_host=" + db_.host() + "\nmysql_port=" +
                        std::to_string(db_.port()) + "\nmysql_user=" + db_.user() +
                        "\nmysql_passwd=" + db_.passwd() + "\nmysql_db=" + db_.name() + "\n"));
    pid_t pid = dir.Start({});
    ASSERT_GT(pid, 0);
    // The node cycle starts at once, the domain cycle 10 s after start.
    ASSERT_TRUE(WaitUntil(20000, [&] { return served(sim_->State(-1)) >= servedBefore + 2; }));
    StopAndCheck(&dir, pid);
    // Stopped in the middle: not every node was asked.
    EXPECT_LT(served(sim_->State(-1)), servedBefore + 6);
  }
}

}  // namespace
