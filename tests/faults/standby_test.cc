// Two real executables on one database: only the holder of the database
// lock writes; the other stands by, takes over when the holder is killed,
// and after a database restart exactly one of them writes again. With the
// lock off both write, as before there was a lock. Simulated nodes answer
// over loopback; their time follows real time while the test waits.
//
// Each case takes two to three minutes of real time: 60 s is the shortest
// interval the jobs accept, and a takeover writes rows from its second
// cycle on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "config/config.h"
#include "private_db.h"
#include "program_dir.h"
#include "stat_fixture.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Per second each node sends 1024 KB to clients and serves 1 MiB of
// a.example.com.
const char kNodes[] = R"([{"count": 2, "password": "pw", "started_s_ago": 3600,
    "rates": {"send_kb": 1024, "recv_kb": 512},
    "hosts": [{"host": "a.example.com", "download": 1048576, "request": 10}]}])";
const char kDomainAndBuy[] =
    "insert into videro_buy(id,username) values(5,'buyer');"
    "insert into videro_domain(id,hostname,buy_id,group_id) values(3,'a.example.com',5,1)";

// Rows of one node or domain closer than this in time would cover one
// interval twice (one instance's cycles are 60 s apart).
constexpr int kMinRowGapSeconds = 59;
// The most one row may count: 62 s of a node's (or, for the domain, two
// nodes') traffic.
constexpr int64_t kMaxNodeIncreaseKB = 1024 * 62;
constexpr int64_t kMaxDomainIncreaseMB = 2 * 62;

std::string TakenLine(const std::string& db) {
  return "notice: database lock davoruv:" + db + " taken; this instance writes the statistics.";
}
std::string StandbyLine(const std::string& db) {
  return "notice: database lock davoruv:" + db + " is held by another instance; standing by.";
}

// The last line of log that speaks of the database lock; empty if none.
std::string LastLockLine(const std::string& log) {
  const size_t at = log.rfind("database lock ");
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  const size_t end = log.find('\r', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1);
}

class StandbyTest : public StatTest {
 protected:
  // Polls done every 50 ms for up to limit, moving the nodes' time along
  // with real time meanwhile.
  bool WaitUntil(seconds limit, const std::function<bool()>& done) {
    const auto start = steady_clock::now();
    int64_t advanced = 0;
    for (;;) {
      const int64_t elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
      sim_->AdvanceMs(elapsed - advanced);
      advanced = elapsed;
      if (done()) return true;
      if (elapsed > duration_cast<milliseconds>(limit).count()) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  static std::string Ini(const std::string& mysqlLines) {
    return "[mysql]\n" + mysqlLines + "[ZelStat]\nzel_stat_timeval=60\ndomain_stat_timeval=60\n";
  }
  std::string TestDbLines() const {
    return "mysql_host=" + db_.host() + "\nmysql_port=" + std::to_string(db_.port()) +
           "\nmysql_user=" + db_.user() + "\nmysql_passwd=" + db_.passwd() +
           "\nmysql_db=" + db_.name() + "\n";
  }

  // The nodes' rows and the domain and purchase in another database.
  void InsertNodesInto(PrivateDb* server) {
    for (size_t i = 0; i < sim_->node_count(); ++i) {
      ASSERT_TRUE(server->Exec("insert into videro_node(id,name,ip,admin_port,password,groupid) "
                               "values(" + std::to_string(i + 1) + ",'n','" +
                               sim_->NodeAddress(i) + "'," + std::to_string(sim_->NodePort(i)) +
                               ",'pw',1)"))
          << server->LastError();
    }
    ASSERT_TRUE(server->Exec(kDomainAndBuy)) << server->LastError();
  }

  // SIGTERM; the run must end cleanly with its exit line.
  static void StopAndCheck(ProgramDir* dir, pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = dir->WaitFor(pid, 60000);
    ASSERT_NE(status, -1) << "still running 60 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = dir->ReadFile("out.txt");
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    EXPECT_NE(dir->ReadLog().find("notice: DavOruvService exit!"), std::string::npos);
  }

  // The output of "-check" run from dir.
  static std::string RunCheck(ProgramDir* dir) {
    const pid_t pid = dir->Start({"-check"}, "check.txt");
    EXPECT_GT(pid, 0);
    EXPECT_NE(dir->WaitFor(pid, 60000), -1);
    return dir->ReadFile("check.txt");
  }

  // No node and no domain has two rows for one interval, and no row
  // counts more than one interval's traffic; in all, a node's rows count
  // no more than it sent between the first reading and the last.
  // count(sql) gives the first column of a "select count(*)" as a number.
  static void ExpectNoIntervalTwice(const std::function<int64_t(const std::string&)>& count) {
    EXPECT_EQ(count("select count(*) from realtime_list a join realtime_list b "
                    "on a.node_id=b.node_id and a.id<b.id and abs(a.time-b.time)<" +
                    std::to_string(kMinRowGapSeconds)),
              0);
    EXPECT_EQ(count("select count(*) from domain_stat_host_bandwidth a join "
                    "domain_stat_host_bandwidth b on a.domain_id=b.domain_id and a.id<b.id "
                    "and abs(a.time-b.time)<" + std::to_string(kMinRowGapSeconds)),
              0);
    EXPECT_EQ(count("select count(*) from realtime_list where down_increase<=0 or "
                    "down_increase>" + std::to_string(kMaxNodeIncreaseKB)),
              0);
    EXPECT_EQ(count("select count(*) from domain_stat_host_bandwidth where down_increase<=0 "
                    "or down_increase>" + std::to_string(kMaxDomainIncreaseMB)),
              0);
    EXPECT_EQ(count("select count(*) from (select sum(down_increase) counted,"
                    "max(TotalSendKB)-min(TotalSendKB-down_increase) sent from realtime_list "
                    "group by node_id) t where counted>sent+0.01"),
              0);
  }
};

TEST_F(StandbyTest, OneWriterThenTheStandbyTakesOverAfterSigkill) {
  StartNodes(kNodes);
  Exec(kDomainAndBuy);
  ProgramDir a;
  ProgramDir b;
  a.WriteConfig(Ini(TestDbLines()));
  b.WriteConfig(Ini(TestDbLines()));
  const pid_t pa = a.Start({});
  ASSERT_GT(pa, 0);
  ASSERT_TRUE(a.WaitForLog(TakenLine(db_.name()), 20000)) << a.ReadLog();
  const pid_t pb = b.Start({});
  ASSERT_GT(pb, 0);
  ASSERT_TRUE(b.WaitForLog(StandbyLine(db_.name()), 20000)) << b.ReadLog();
  EXPECT_NE(RunCheck(&b).find("database lock davoruv:" + db_.name() + ": held by connection "),
            std::string::npos)
      << b.ReadFile("check.txt");

  // The holder's second node cycle (60 s) and second domain cycle (70 s)
  // write one row per node and one per domain; the standby asks no node.
  ASSERT_TRUE(WaitUntil(seconds(150), [&] {
    return Count("realtime_list") >= 2 && Count("domain_stat_host_bandwidth") >= 1;
  })) << a.ReadFile("out.txt");
  EXPECT_EQ(Count("realtime_list"), 2);
  EXPECT_EQ(Count("domain_stat_host_bandwidth"), 1);
  EXPECT_EQ(Number("select count(*) from realtime_list_all where user_down>0"), 1);
  EXPECT_EQ(b.ReadLog().find(" cycle,asked="), std::string::npos) << b.ReadLog();

  ASSERT_EQ(kill(pa, SIGKILL), 0);
  const auto killedAt = steady_clock::now();
  EXPECT_NE(a.WaitFor(pa, 10000), -1);
  EXPECT_TRUE(b.WaitForLog(TakenLine(db_.name()), 15000)) << b.ReadLog();
  // Its first cycle only takes readings; its second writes, within two
  // intervals of the kill.
  ASSERT_TRUE(WaitUntil(seconds(150), [&] {
    return Count("realtime_list") >= 4 && Count("domain_stat_host_bandwidth") >= 2;
  })) << b.ReadFile("out.txt");
  EXPECT_LE(steady_clock::now() - killedAt, seconds(2 * 60 + 5));
  EXPECT_EQ(Count("realtime_list"), 4);
  EXPECT_EQ(Count("domain_stat_host_bandwidth"), 2);
  ExpectNoIntervalTwice([&](const std::string& sql) { return static_cast<int64_t>(Number(sql)); });
  StopAndCheck(&b, pb);
  EXPECT_NE(RunCheck(&b).find("database lock davoruv:" + db_.name() + ": free"),
            std::string::npos)
      << b.ReadFile("check.txt");
}

TEST_F(StandbyTest, DatabaseRestartWhileBothRunLeavesOneWriter) {
  PrivateDb server;
  ASSERT_TRUE(server.Start()) << server.LastError();
  StartNodes(kNodes);
  InsertNodesInto(&server);
  ProgramDir a;
  ProgramDir b;
  a.WriteConfig(Ini(server.MysqlIniLines()));
  b.WriteConfig(Ini(server.MysqlIniLines()));
  const pid_t pa = a.Start({});
  ASSERT_GT(pa, 0);
  ASSERT_TRUE(a.WaitForLog(TakenLine("davoruv"), 20000)) << a.ReadLog();
  const pid_t pb = b.Start({});
  ASSERT_GT(pb, 0);
  ASSERT_TRUE(b.WaitForLog(StandbyLine("davoruv"), 20000)) << b.ReadLog();
  ASSERT_TRUE(WaitUntil(seconds(150), [&] { return server.Count("realtime_list") >= 2; }));

  ASSERT_TRUE(server.Stop()) << server.LastError();
  EXPECT_TRUE(a.WaitForLog("warning: database lock davoruv:davoruv lost (", 15000)) << a.ReadLog();
  ASSERT_TRUE(server.Start()) << server.LastError();
  const int64_t restartedAt = time(nullptr);
  // Whoever takes the lock starts from fresh readings: its rows come one
  // interval after its first cycle at most two intervals on.
  ASSERT_TRUE(WaitUntil(seconds(200), [&] {
    return server.Count("realtime_list where time>=" + std::to_string(restartedAt)) >= 2;
  })) << a.ReadLog() << b.ReadLog();

  const bool aWrites = LastLockLine(a.ReadLog()).find(" taken;") != std::string::npos;
  const bool bWrites = LastLockLine(b.ReadLog()).find(" taken;") != std::string::npos;
  EXPECT_NE(aWrites, bWrites) << a.ReadLog() << b.ReadLog();
  EXPECT_EQ(server.Count("realtime_list"), 4);
  ExpectNoIntervalTwice([&](const std::string& sql) {
    return DecimalToInt64(server.Scalar(sql).value_or("-1").c_str());
  });
  StopAndCheck(&a, pa);
  StopAndCheck(&b, pb);
}

TEST_F(StandbyTest, LockOffBothWriteAsBefore) {
  StartNodes(kNodes);
  ProgramDir a;
  ProgramDir b;
  a.WriteConfig(Ini(TestDbLines() + "db_lock=0\n"));
  b.WriteConfig(Ini(TestDbLines() + "db_lock=0\n"));
  const pid_t pa = a.Start({});
  const pid_t pb = b.Start({});
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  // Each writes the totals row of its first cycle at once.
  EXPECT_TRUE(WaitUntil(seconds(30), [&] { return Count("realtime_list_all") >= 2; }))
      << a.ReadFile("out.txt") << b.ReadFile("out.txt");
  EXPECT_EQ(Number("select IS_USED_LOCK('davoruv:" + db_.name() + "') is null"), 1);
  StopAndCheck(&a, pa);
  StopAndCheck(&b, pb);
  EXPECT_EQ(a.ReadLog().find("database lock"), std::string::npos) << a.ReadLog();
  EXPECT_EQ(b.ReadLog().find("database lock"), std::string::npos) << b.ReadLog();
  EXPECT_NE(RunCheck(&a).find("database lock: off (db_lock=0)"), std::string::npos)
      << a.ReadFile("check.txt");
}

}  // namespace
