// The real executable as a person runs it: a program directory with its
// configuration, console mode, simulated nodes answering over loopback,
// rows arriving in the database, SIGTERM ending it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "program_dir.h"
#include "stat_fixture.h"

namespace {

class ServiceRunTest : public StatTest {};

TEST_F(ServiceRunTest, ConsoleRunWritesRowsAndStopsOnSigterm) {
  StartNodes(R"([{"count": 2, "password": "pw", "time_scale": 0,
                  "hosts": [{"host": "a.example.com", "download": 1000}]}])");
  ProgramDir dir;
  dir.WriteConfig("[mysql]\nmysql_host=" + db_.host() + "\nmysql_port=" +
                  std::to_string(db_.port()) + "\nmysql_user=" + db_.user() +
                  "\nmysql_passwd=" + db_.passwd() + "\nmysql_db=" + db_.name() +
                  "\n[ZelStat]\nzel_stat_timeval=60\ndomain_stat_timeval=60\n");
  pid_t pid = dir.Start({});
  ASSERT_GT(pid, 0);
  // The first node cycle starts at once: a totals row, and both nodes logged
  // in with their sessions written back.
  bool rows = false;
  for (int i = 0; i < 300 && !rows; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rows = Count("realtime_list_all") >= 1 &&
           Number("select count(*) from videro_node where SessionID like 'nodesim-%'") == 2;
  }
  EXPECT_TRUE(rows) << dir.ReadFile("out.txt");
  EXPECT_NE(dir.ReadFile("out.txt").find("mysql node connect ok.\r\n"), std::string::npos);

  auto stopAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = dir.WaitFor(pid, 10000);
  ASSERT_NE(status, -1) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  std::string log = dir.ReadLog();
  const std::string exitLine = "notice: DavOruvService exit!\r\n";
  ASSERT_GE(log.size(), exitLine.size());
  EXPECT_EQ(log.substr(log.size() - exitLine.size()), exitLine);
}

}  // namespace
