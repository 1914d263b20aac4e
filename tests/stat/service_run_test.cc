// The real executable as a person runs it: a program directory with its
// configuration, console mode, simulated nodes answering over loopback,
// rows arriving in the database, SIGTERM ending it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "program_dir.h"
#include "stat_fixture.h"

namespace {

class ServiceRunTest : public StatTest {
 protected:
  // Polls done every 50 ms for up to limit of real time.
  static bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

// Per second every node sends 1024 KB to clients and receives 512 KB, and
// serves 1 MiB and 10 requests of a.example.com. Node time moves only when
// the test says so: by exactly 60 s between the first and the second
// reading of both jobs.
TEST_F(ServiceRunTest, ConsoleRunWritesRowsAndStopsOnSigterm) {
  StartNodes(R"([{"count": 2, "password": "pw", "started_s_ago": 3600,
                  "rates": {"send_kb": 1024, "recv_kb": 512},
                  "hosts": [{"host": "a.example.com", "download": 1048576, "request": 10}]}])");
  Exec("insert into videro_buy(id,username) values(5,'buyer');"
       "insert into videro_domain(id,hostname,buy_id,group_id) values(3,'a.example.com',5,1)");
  ProgramDir dir;
  // 60 s is the shortest interval either job accepts.
  dir.WriteConfig("[mysql]\nmysql_host=" + db_.host() + "\nmysql_port=" +
                  std::to_string(db_.port()) + "\nmysql_user=" + db_.user() +
                  "\nmysql_passwd=" + db_.passwd() + "\nmysql_db=" + db_.name() +
                  "\n[ZelStat]\nzel_stat_timeval=60\ndomain_stat_timeval=60\n");
  pid_t pid = dir.Start({});
  ASSERT_GT(pid, 0);
  // The first node cycle starts at once: a totals row, and both nodes logged
  // in with their sessions written back.
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(15), [&] {
    return Count("realtime_list_all") >= 1 &&
           Number("select count(*) from videro_node where SessionID like 'nodesim-%'") == 2;
  })) << dir.ReadFile("out.txt");
  EXPECT_NE(dir.ReadFile("out.txt").find("mysql node connect ok.\r\n"), std::string::npos);

  // The domain job takes its first readings about 10 s after start and
  // writes nothing for them.
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] {
    return dir.ReadFile("out.txt").find("domain the frist.\r\n") != std::string::npos;
  })) << dir.ReadFile("out.txt");
  EXPECT_EQ(Count("realtime_list"), 0);
  EXPECT_EQ(Count("domain_stat_host_bandwidth"), 0);
  sim_->AdvanceMs(60000);

  // Second cycles about 60 s (nodes) and 70 s (domains) after start.
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(150), [&] {
    return Count("realtime_list") >= 2 && Count("domain_stat_host_bandwidth") >= 1;
  })) << dir.ReadFile("out.txt");
  auto node = db_.QueryRows(
      "select group_id,TotalSendKB,bandwidth_down,bandwidth_up,down_increase,up_increase "
      "from realtime_list where node_id=1 order by id limit 1");
  ASSERT_EQ(node.size(), 1u);
  EXPECT_EQ(*node[0][0], "1");
  EXPECT_EQ(*node[0][1], "3747840");  // 1024 KB/s over 3660 s
  EXPECT_EQ(*node[0][2], "8");        // 61440 KB in 60 s
  EXPECT_EQ(*node[0][3], "4");
  EXPECT_EQ(*node[0][4], "61440");
  EXPECT_EQ(*node[0][5], "30720");
  auto domain = db_.QueryRows(
      "select group_id,buy_id,domain_id,Host,down_increase,bandwidth_down,RequestCount_increase "
      "from domain_stat_host_bandwidth order by id limit 1");
  ASSERT_EQ(domain.size(), 1u);
  EXPECT_EQ(*domain[0][0], "1");
  EXPECT_EQ(*domain[0][1], "5");
  EXPECT_EQ(*domain[0][2], "3");
  EXPECT_EQ(*domain[0][3], "a.example.com");
  EXPECT_EQ(*domain[0][4], "120");   // two nodes, 60 MiB each
  EXPECT_EQ(*domain[0][5], "16");    // 8 Mbit/s on each node
  EXPECT_EQ(*domain[0][6], "1200");

  // A stop lets every thread finish its step: a node request or a database
  // call may take its full time-out, so a stop may take up to about a minute.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = dir.WaitFor(pid, 60000);
  ASSERT_NE(status, -1) << "still running 60 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = dir.ReadLog();
  const std::string exitLine = "notice: DavOruvService exit!\r\n";
  ASSERT_GE(log.size(), exitLine.size());
  EXPECT_EQ(log.substr(log.size() - exitLine.size()), exitLine);
}

}  // namespace
