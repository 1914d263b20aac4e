// scripts/demo.sh as a person runs it: on the test server with --host (in a
// database it creates for itself; one holding anything else is refused), on
// a throwaway server of its own stopped with Ctrl-C, and with options it
// must refuse. Each run
// uses the executables of this build tree (--prebuilt) and a program
// directory of its own, and must leave no process running.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_db.h"

namespace {

const std::string kDemo = std::string(DAVORUV_SOURCE_DIR) + "/scripts/demo.sh";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Every number that follows pattern's one group in text.
std::vector<pid_t> Pids(const std::string& text, const std::string& pattern) {
  std::vector<pid_t> pids;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  }
  return pids;
}

// A port nothing listens on at address now (the kernel's choice).
int FreePort(const char* address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  socklen_t length = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// One run of the script in a scratch directory: its output goes to a file
// there, the program directory is <scratch>/run.
class DemoRun {
 public:
  DemoRun() {
    char dir[] = "/tmp/davoruv-demo-test-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
  }
  ~DemoRun() {
    // A run the test gave up on still gets its clean stop.
    if (pid_ > 0 && Wait(0) == -1) {
      kill(pid_, SIGTERM);
      if (Wait(60000) == -1) {
        kill(pid_, SIGKILL);
        Wait(10000);
      }
    }
    if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) perror("rm");
  }

  const std::string& dir() const { return dir_; }
  std::string progDir() const { return dir_ + "/run"; }
  std::string Output() const { return ReadWhole(dir_ + "/out.txt"); }

  // Starts the script with the prebuilt executables, this run's program
  // directory and args; env holds extra NAME=value entries.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"bash", kDemo, "--prebuilt", DAVORUV_BUILD_DIR,
                                     "--dir", progDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_ + "/out.txt";
    pid_ = fork();
    if (pid_ != 0) return pid_ > 0;
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("bash", raw.data());
    _exit(127);
  }

  // The wait status once the script has ended, -1 while it still runs after
  // timeoutMs.
  int Wait(int timeoutMs) {
    if (status_ != -1) return status_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return status_ = status;
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  bool WaitForOutput(const std::string& text, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Output().find(text) == std::string::npos) {
      if (Wait(0) != -1 || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }

// The service and the simulator the run named in its output have ended.
void ExpectNothingLeft(const std::string& output) {
  const std::vector<pid_t> service = Pids(output, R"(service pid (\d+))");
  const std::vector<pid_t> sim = Pids(output, R"(node simulator \(pid (\d+)\))");
  ASSERT_FALSE(service.empty()) << output;
  ASSERT_FALSE(sim.empty()) << output;
  for (pid_t pid : service) EXPECT_TRUE(ProcessGone(pid)) << "service " << pid << " still runs";
  for (pid_t pid : sim) EXPECT_TRUE(ProcessGone(pid)) << "node simulator " << pid << " still runs";
}

class DemoOwnServerTest : public DbTest {};

// Counts and lists from the database the demo made, one query each.
class DemoDatabase {
 public:
  DemoDatabase(TestDb* db, std::string name) : db_(db), name_(std::move(name)) {}
  ~DemoDatabase() { db_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`"); }
  const std::string& name() const { return name_; }
  std::string Scalar(const std::string& sqlWithTables) {
    // "@." stands for the demo database's name.
    std::string sql = sqlWithTables;
    for (size_t at = sql.find("@."); at != std::string::npos; at = sql.find("@.", at)) {
      sql.replace(at, 2, "`" + name_ + "`.");
    }
    return db_->QueryScalar(sql).value_or("");
  }

 private:
  TestDb* db_;
  std::string name_;
};

// Nodes with rows: every node that answers, not the closed edge-10 (9010)
// nor edge-20 (9020), which refuses connections.
const char kAnsweringNodes[] =
    "9001,9002,9003,9004,9005,9006,9007,9008,9009,9011,9012,9013,9014,9015,9016,9017,9018,9019";

// What the first minutes of the sample data give: rows of every answering
// node from the second node cycle on, two system totals, edge-05's row after
// its counter restart, and one domain cycle with rows of all 52 domains and
// the 10 purchases.
bool FirstMinutesWritten(DemoDatabase& demo, long long startSeconds) {
  return demo.Scalar("SELECT GROUP_CONCAT(DISTINCT node_id ORDER BY node_id) FROM @.realtime_list") ==
             kAnsweringNodes &&
         std::stoi("0" + demo.Scalar("SELECT COUNT(*) FROM @.realtime_list_all")) >= 2 &&
         std::stoll("0" + demo.Scalar("SELECT MAX(StartTime) FROM @.realtime_list WHERE node_id = 9005")) >=
             startSeconds &&
         demo.Scalar("SELECT COUNT(DISTINCT domain_id) FROM @.domain_stat_host_bandwidth") == "52" &&
         demo.Scalar("SELECT COUNT(DISTINCT buy_id) FROM @.domain_stat_product_bandwidth") == "10";
}

// --host with --sample-data and a database name that does not exist yet:
// the demo creates that database, fills it with the sample rows and runs the
// service there; once the first minutes' rows are in (waited for, not
// timed: the cycles run in real time and a loaded machine starts them
// late), Ctrl-C stops everything.
TEST_F(DemoOwnServerTest, SampleDataRunInADatabaseOfItsOwnFillsStatistics) {
  DemoDatabase demo(&db_, db_.name() + "_demo");
  DemoRun run;
  ASSERT_FALSE(run.dir().empty());
  const int nodePort = FreePort("127.0.3.1");
  ASSERT_GT(nodePort, 0);
  const long long startSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  // The secrets: a configuration of an earlier run, readable by everyone,
  // and every curl command line the script runs, recorded by a curl of the
  // test's own found first on the PATH.
  ASSERT_EQ(mkdir(run.progDir().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((run.progDir() + "/config").c_str(), 0755), 0);
  const std::string ini = run.progDir() + "/config/davoruv.ini";
  std::ofstream(ini) << "[mysql]\nmysql_passwd=earlier\n";
  ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
  const std::string shim = run.dir() + "/shim";
  ASSERT_EQ(mkdir(shim.c_str(), 0755), 0);
  std::ofstream(shim + "/curl") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << run.dir()
                                << "/curl-args.txt'\nexec /usr/bin/curl \"$@\"\n";
  ASSERT_EQ(chmod((shim + "/curl").c_str(), 0755), 0);
  const std::string path = "PATH=" + shim + ":" + getenv("PATH");
  umask(022);
  ASSERT_TRUE(run.Start({"--host", db_.host(), "--port", std::to_string(db_.port()), "--user",
                         db_.user(), "--database", demo.name(), "--sample-data",
                         "--node-address", "127.0.3.1", "--node-port", std::to_string(nodePort),
                         // Restarts every 45 s from the start: edge-05's
                         // counters start again at +45 s, between the node
                         // cycles at +0 and +60 s.
                         "--restart-every", "45"},
                        {"DAVORUV_DEMO_PASSWORD=" + db_.passwd(), path}));
  ASSERT_TRUE(run.WaitForOutput("demo: service pid", 120000)) << run.Output();
  // Two node cycles and two domain cycles take about 75 s; the cap only
  // keeps a broken run from hanging the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  bool written = false;
  while (!written && run.Wait(0) == -1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    written = FirstMinutesWritten(demo, startSeconds);
  }
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  const int status = run.Wait(90000);
  ASSERT_NE(status, -1) << "still running 90 s after SIGINT:\n" << run.Output();
  const std::string output = run.Output();
  EXPECT_EQ(ExitCode(status), 130) << output;
  ExpectNothingLeft(output);
  EXPECT_NE(output.find("demo: creating database " + demo.name()), std::string::npos) << output;

  EXPECT_EQ(demo.Scalar("SELECT GROUP_CONCAT(DISTINCT node_id ORDER BY node_id) FROM @.realtime_list"),
            kAnsweringNodes);
  EXPECT_GE(std::stoi("0" + demo.Scalar("SELECT COUNT(*) FROM @.realtime_list_all")), 2);
  // edge-05 restarted its counters during the run; its row counts from then.
  EXPECT_GE(std::stoll("0" + demo.Scalar("SELECT MAX(StartTime) FROM @.realtime_list WHERE node_id = 9005")),
            startSeconds);
  // The stored sessions were good, so those nodes were not logged in again;
  // edge-07's had expired and the service logged it in.
  EXPECT_EQ(demo.Scalar("SELECT SessionID FROM @.videro_node WHERE id = 9001"), "edge01-1");
  EXPECT_EQ(demo.Scalar("SELECT SessionID FROM @.videro_node WHERE id = 9007"), "edge07-2");

  // Domain cycles with rows: all 52 domains with traffic from a few Mbit/s
  // to a few Gbit/s, and the 10 purchases.
  EXPECT_EQ(demo.Scalar("SELECT COUNT(DISTINCT domain_id) FROM @.domain_stat_host_bandwidth"), "52");
  EXPECT_EQ(demo.Scalar("SELECT COUNT(*) FROM @.domain_stat_host_bandwidth "
                        "WHERE bandwidth_down < 1 OR bandwidth_down > 7000"),
            "0");
  EXPECT_EQ(demo.Scalar("SELECT COUNT(DISTINCT buy_id) FROM @.domain_stat_product_bandwidth"), "10");
  EXPECT_NE(output.find("demo: rows written: realtime_list="), std::string::npos) << output;

  // No password on a command line; secret files readable by their owner only.
  const std::string curlArgs = ReadWhole(run.dir() + "/curl-args.txt");
  EXPECT_NE(curlArgs.find("type=sign&cmd=in"), std::string::npos) << "the logins ran curl";
  EXPECT_EQ(curlArgs.find("Password"), std::string::npos) << curlArgs;
  EXPECT_EQ(curlArgs.find("demo-pw-"), std::string::npos) << curlArgs;
  for (const std::string& secret : {ini, ini + ".previous", run.progDir() + "/demo/client.cnf"}) {
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0) << secret;
    EXPECT_EQ(st.st_mode & 077, 0u) << secret << " mode " << std::oct << (st.st_mode & 0777);
  }
}

// A database that holds anything the demo did not make (here the test's
// own, with the schema and a node row whose id the sample data also uses)
// is refused before the simulator or the service starts, and stays exactly
// as it was.
TEST_F(DemoOwnServerTest, DatabaseWithOtherRowsIsRefusedAndLeftUntouched) {
  ASSERT_TRUE(db_.Exec("INSERT INTO videro_node (id, name, ip, admin_port, is_close) "
                       "VALUES (9001, 'mine', '10.0.0.1', 1, 0)"))
      << db_.LastError();
  const std::string tablesBefore =
      db_.QueryScalar("SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM "
                      "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()")
          .value_or("");
  DemoRun run;
  ASSERT_FALSE(run.dir().empty());
  ASSERT_TRUE(run.Start({"--host", db_.host(), "--port", std::to_string(db_.port()), "--user",
                         db_.user(), "--database", db_.name(), "--sample-data", "--seconds", "30",
                         "--node-address", "127.0.3.1"},
                        {"DAVORUV_DEMO_PASSWORD=" + db_.passwd()}));
  const int status = run.Wait(120000);
  ASSERT_NE(status, -1) << run.Output();
  const std::string output = run.Output();
  EXPECT_NE(ExitCode(status), 0) << output;
  EXPECT_NE(output.find("database '" + db_.name() + "' on " + db_.host() + ":" +
                        std::to_string(db_.port()) + " holds "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("tables the demo did not make; it is left untouched"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("demo: service pid"), std::string::npos) << output;
  EXPECT_EQ(output.find("simulated nodes"), std::string::npos) << output;

  EXPECT_EQ(db_.QueryScalar("SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM "
                            "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
            tablesBefore);
  EXPECT_EQ(db_.QueryScalar("SELECT CONCAT(name, ' ', ip, ' ', admin_port) FROM videro_node"),
            "mine 10.0.0.1 1");
}

// The default run: its own throwaway server. Ctrl-C (SIGINT to the script)
// stops the service, the simulator and that server, and removes its data.
TEST(DemoThrowawayServerTest, InterruptStopsEverythingItStarted) {
  DemoRun run;
  ASSERT_FALSE(run.dir().empty());
  const int nodePort = FreePort("127.0.4.1");
  ASSERT_GT(nodePort, 0);
  ASSERT_TRUE(run.Start({"--node-address", "127.0.4.1", "--node-port", std::to_string(nodePort)}));
  ASSERT_TRUE(run.WaitForOutput("demo: service pid", 120000)) << run.Output();
  // Until the first node cycle is on the screen.
  ASSERT_TRUE(run.WaitForOutput("Node cycle:   1 written", 60000)) << run.Output();
  const std::string before = run.Output();
  const std::smatch dbDir = [&] {
    std::smatch m;
    std::regex_search(before, m, std::regex(R"(throwaway MariaDB server in (\S+))"));
    return m;
  }();
  ASSERT_FALSE(dbDir.empty()) << before;
  const std::string dataDir = dbDir[1];
  struct stat st;
  ASSERT_EQ(stat(dataDir.c_str(), &st), 0);
  const std::string serverPid = ReadWhole(dataDir + "/server.pid");
  ASSERT_FALSE(serverPid.empty());

  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  const int status = run.Wait(90000);
  ASSERT_NE(status, -1) << "still running 90 s after SIGINT:\n" << run.Output();
  const std::string output = run.Output();
  EXPECT_EQ(ExitCode(status), 130) << output;
  ExpectNothingLeft(output);
  EXPECT_TRUE(ProcessGone(static_cast<pid_t>(std::stol(serverPid)))) << "database server still runs";
  EXPECT_NE(stat(dataDir.c_str(), &st), 0) << dataDir << " is left behind";
  EXPECT_NE(output.find("demo: rows written: realtime_list=0 realtime_list_all=1 "), std::string::npos)
      << output;
}

// Options the script must refuse before it installs, builds or starts
// anything: it names the problem and ends with a non-zero status.
TEST(DemoOptionsTest, BadOptionsAreRefusedBeforeAnythingStarts) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--port", "3306"}, "give --host too"},
      {{"--password", "x", "--database", "d"}, "give --host too"},
      {{"--host", "db", "--port", "70000"}, "--port must be 1..65535"},
      {{"--host", "db", "--port", "33a"}, "--port must be 1..65535"},
      {{"--host", "db", "--database", "x;drop table y"}, "--database takes a plain name"},
      {{"--host", ""}, "--host is empty"},
      {{"--seconds", "10s"}, "takes a whole number of seconds"},
      {{"--minutes"}, "--minutes needs a value"},
      {{"--restart-every", "-1"}, "--restart-every takes a whole number"},
      {{"--node-address", "10.0.0.1"}, "--node-address must be a loopback address"},
      {{"--node-address", "127.0.0.240"}, "--node-address must be a loopback address"},
      {{"--node-port", "0"}, "--node-port must be 1..65535"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
  };
  for (const auto& c : cases) {
    DemoRun run;
    ASSERT_TRUE(run.Start(c.args));
    const int status = run.Wait(20000);
    ASSERT_NE(status, -1) << c.message;
    const std::string output = run.Output();
    EXPECT_NE(ExitCode(status), 0) << c.message;
    EXPECT_NE(output.find(c.message), std::string::npos) << "expected '" << c.message << "' in:\n"
                                                         << output;
    EXPECT_EQ(output.find("demo: starting"), std::string::npos) << output;
    struct stat st;
    EXPECT_NE(stat((run.progDir() + "/davoruv").c_str(), &st), 0) << c.message;
  }
}

}  // namespace
