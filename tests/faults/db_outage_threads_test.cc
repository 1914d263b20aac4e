// The three statistics threads run as the service runs them, on simulated
// time, against a database server of the test's own that goes away while
// they work: stopped and started again between cycles, stopped in the
// middle of a node cycle or of a snapshot flush, or hung (the server
// process stopped with SIGSTOP, so that connections hang instead of
// failing) and then continued. Afterwards the rows resume once each, with
// no gap the jobs could have filled, the snapshot flush resumes, no thread
// retries faster than its cycle, and a stop during the outage ends every
// thread within the connection time-outs.
//
// Results are read only from the database tables and the console output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop_flag.h"
#include "private_db.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "stat_fixture.h"

namespace {

using RealClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kNodes = 2;
// Every host of every node is one snapshot row and one item of each flush.
constexpr int kHostsPerNode = 60;
constexpr int kSnapshotRows = kNodes * kHostsPerNode;
constexpr int kSendKbPerSecond = 1024;  // each node's TotalSendKB
// Domains 1 to kDomains, each of its own purchase (5 to 4 + kDomains), on
// the hosts a.example.com, h1.example.com, ... Domain 1 carries 1 MiB/s per
// node, so its rows count 2 MB per second.
constexpr int kDomains = 4;
constexpr int kDomainBytesPerSecond = 1048576;
constexpr double kDomainMbPerSecond = kNodes * kDomainBytesPerSecond / 1048576.0;
constexpr int64_t kInterval = 60;  // both jobs, the test configuration's default

// The registry's connection time-outs (real time): connect, and read/write.
constexpr int kConnectTimeoutS = 5;
constexpr int kReadTimeoutS = 30;
// A thread blocked in a statement on a hung server when the stop comes waits
// out the read time-out and the client library's reconnect (one connect
// time-out); a statement it still runs before it looks at the stop costs
// failed reconnects, two for the ping and one for the query. The margin is
// for a loaded two-core machine under the sanitizers.
constexpr seconds kStopCap{kReadTimeoutS + 4 * kConnectTimeoutS + 15};
// Past this a thread is taken for one that never ends.
constexpr seconds kNeverEnds = kStopCap + seconds(120);
// Real time for phases that take a few seconds when the machine is idle.
constexpr seconds kPhaseCap{120};

// Simulated seconds a cycle may start late or run long: the other threads
// keep moving the shared clock while a cycle's requests are in flight.
constexpr int64_t kCycleSlack = 30;
// Simulated seconds by which the readings of a domain cycle may follow the
// cycle's time, less than half the minute a lost cycle would miss.
constexpr int64_t kReadingSlack = 25;

// The service's simulated clock with the nodes' clock tied to it: every span
// a job sleeps passes on the nodes as well, so the counters a node reports
// are an exact function of the service's time. A simulated second costs a
// sleeping thread 20 ms of real time: slow enough that a cycle's requests
// take a few simulated seconds under the sanitizers, fast enough that a
// 10-minute flush comes within seconds.
class NodeTimeClock : public platform::SimulatedClock {
 public:
  NodeTimeClock(int64_t wallSeconds, nodesim::NodeSim* sim)
      : SimulatedClock(wallSeconds, 0x7FFF0000u, 20000), sim_(sim) {}

  void SleepMs(uint32_t ms) override {
    sim_->AdvanceMs(ms);
    SimulatedClock::SleepMs(ms);
  }

 private:
  nodesim::NodeSim* const sim_;
};

// Standard output goes to a file while the jobs run, so that the test can
// count what they print. The test prints nothing itself meanwhile: its
// assertions come after Restore.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(const std::string& path) : path_(path) {
    fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0) dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~ConsoleCapture() { Restore(); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  bool active() const { return saved_ >= 0; }

  void Restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::string Text() const {
    fflush(stdout);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  const std::string path_;
  int saved_ = -1;
};

int64_t Occurrences(const std::string& text, const std::string& needle) {
  int64_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The three job threads, started in the order of the service's run body.
// beforeExit runs when a thread never ends and the process has to.
class JobThreads {
 public:
  JobThreads(SharedState* shared, std::function<void()> beforeExit)
      : beforeExit_(std::move(beforeExit)) {
    Start("RunDomainStat", [shared] { RunDomainJob(shared); });
    Start("RunZelStat", [shared] { RunNodeJob(shared); });
    Start("RunDomainInsert", [shared] { RunSnapshotJob(shared); });
  }
  ~JobThreads() { StopAndJoin(kNeverEnds); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // Raises the stop and waits for every thread; the real time it took. A
  // thread still running after cap cannot be joined, and left running it
  // would use the registry after the test, so the process ends there with
  // the failure reported.
  RealClock::duration StopAndJoin(RealClock::duration cap) {
    const RealClock::time_point start = RealClock::now();
    RaiseStop();
    for (Job& job : jobs_) {
      if (!job.thread.joinable()) continue;
      if (job.done.wait_until(start + cap) != std::future_status::ready) {
        fprintf(stderr, "FAILED: %s did not end within %lld s of the stop\n", job.name,
                static_cast<long long>(std::chrono::duration_cast<seconds>(cap).count()));
        fflush(nullptr);
        beforeExit_();
        _exit(1);
      }
      job.thread.join();
    }
    return RealClock::now() - start;
  }

 private:
  struct Job {
    const char* name;
    std::future<void> done;
    std::thread thread;
  };

  void Start(const char* name, std::function<void()> body) {
    auto finished = std::make_shared<std::promise<void>>();
    Job job{name, finished->get_future(), {}};
    job.thread = std::thread([body, finished] {
      body();
      finished->set_value();
    });
    jobs_.push_back(std::move(job));
  }

  const std::function<void()> beforeExit_;
  std::vector<Job> jobs_;
};

// Console lines by which each job reports a failed statement; a job met the
// outage when one of its lines appears.
struct JobFailureLines {
  const char* job;
  std::vector<const char*> lines;
};
const JobFailureLines kFailureLines[] = {
    {"node job",
     {"RunZelStat,Cann't query this zelmar.", "StatZelRealtime mysql_query insert realtime_list",
      "RunZelStat mysql_query insert realtime_list_all return failed."}},
    {"domain job",
     {"RunDomainStat insert into domain_stat_host_bandwidth return failed.",
      "RunDomainStat mysql_query insert into domain_stat_product_bandwidth return failed."}},
    {"snapshot job", {"UpdateDoaminTemp,sql=", "InserDoaminTemp,sql="}},
};

// The first job that has printed none of its failure lines; empty when
// every job has.
std::string JobThatNeverFailed(const std::string& console) {
  for (const JobFailureLines& job : kFailureLines) {
    bool seen = false;
    for (const char* line : job.lines) seen = seen || console.find(line) != std::string::npos;
    if (!seen) return job.job;
  }
  return "";
}

enum class Outage {
  kStoppedBetweenCycles,
  kStoppedInNodeCycle,
  kStoppedInFlush,
  kHung,
  kHungInDomainWrite,  // hung after the domain job's loads, before its rows
};

struct OutageCase {
  const char* name;
  Outage outage;
};
void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name; }

class OutageTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_.Start()) << server_.LastError();
    StartNodesOnServer();
    if (HasFatalFailure()) return;
    shared_ = std::make_unique<SharedState>(db_.WriteIni("", server_.MysqlIniLines()));
    nodeClock_ = std::make_unique<NodeTimeClock>(kStartWall, sim_.get());
    shared_->clock = nodeClock_.get();
    shared_->programDir = db_.dir() + "/";
  }

  void TearDown() override {
    Continue();  // blocked threads and the server's own stop need it running
    jobs_.reset();
    console_.reset();
    StatTest::TearDown();
  }

  void StartNodesOnServer() {
    Json::Value config;
    config["start_time"] = Json::Int64(kStartWall);
    config["workers"] = 4;
    Json::Value& group = config["nodes"][0];
    group["count"] = kNodes;
    group["password"] = "pw";
    group["started_s_ago"] = 60;
    group["rates"]["send_kb"] = kSendKbPerSecond;
    for (int h = 0; h < kHostsPerNode; ++h) {
      Json::Value& host = group["hosts"][h];
      host["host"] = h == 0 ? "a.example.com" : "h" + std::to_string(h) + ".example.com";
      host["proxy_id"] = h + 1;
      host["download"] = h == 0 ? kDomainBytesPerSecond : 1000;
      host["request"] = 1;
    }
    std::string error;
    sim_ = nodesim::NodeSim::Start(config, &error);
    ASSERT_TRUE(sim_) << error;
    for (int i = 0; i < kNodes; ++i) {
      ASSERT_TRUE(
          server_.Exec("insert into videro_node(id,name,ip,admin_port,password,groupid) values(" +
                       std::to_string(i + 1) + ",'n','" + sim_->NodeAddress(i) + "'," +
                       std::to_string(sim_->NodePort(i)) + ",'pw',1)"))
          << server_.LastError();
    }
    for (int d = 1; d <= kDomains; ++d) {
      const std::string id = std::to_string(d), buy = std::to_string(4 + d);
      const std::string host = d == 1 ? "a" : "h" + std::to_string(d - 1);
      ASSERT_TRUE(server_.Exec("insert into videro_domain(id,hostname,buy_id,group_id) values(" +
                               id + ",'" + host + ".example.com'," + buy +
                               ",1);insert into videro_buy(id,username,product_id) values(" + buy +
                               ",'u',1)"))
          << server_.LastError();
    }
  }

  void StartJobs() {
    // The stop is raised once per process, as in the service: ctest runs
    // every test in a process of its own.
    ASSERT_FALSE(StopRequested()) << "run one test per process";
    console_ = std::make_unique<ConsoleCapture>(db_.dir() + "/console.txt");
    ASSERT_TRUE(console_->active());
    // The server must not outlive a process that ends without its
    // destructors, least of all stopped with SIGSTOP.
    jobs_ = std::make_unique<JobThreads>(shared_.get(), [this] {
      Continue();
      server_.Stop();
    });
  }

  // Stops the jobs and gives the console back (assertions print to it); the
  // real time the stop took.
  RealClock::duration StopJobs() {
    RealClock::duration took = jobs_->StopAndJoin(kNeverEnds);
    console_->Restore();
    return took;
  }

  int64_t Int(const std::string& sql) {
    std::optional<std::string> v = server_.Scalar(sql);
    return v ? atoll(v->c_str()) : -1;
  }
  double Real(const std::string& sql) {
    std::optional<std::string> v = server_.Scalar(sql);
    return v ? strtod(v->c_str(), nullptr) : -1;
  }
  // A query's one text value (a group_concat of offending rows), or "none"
  // when it gives NULL.
  std::string ListOrNone(const std::string& sql) { return server_.Scalar(sql).value_or("none"); }

  static bool WaitUntil(const std::function<bool()>& done, RealClock::duration cap,
                        milliseconds poll = milliseconds(20)) {
    const RealClock::time_point end = RealClock::now() + cap;
    while (!done()) {
      if (RealClock::now() > end) return false;
      std::this_thread::sleep_for(poll);
    }
    return true;
  }

  // Rows of two node cycles, the first domain rows and the first flush.
  bool WaitForFirstRows() {
    return WaitUntil(
        [this] {
          return Int("select count(distinct time) from realtime_list") >= 2 &&
                 Int("select count(*) from domain_stat_product_bandwidth") >= 1 &&
                 Int("select count(*) from domain_stat_temp") == kSnapshotRows;
        },
        kPhaseCap);
  }

  bool WaitUntilEveryJobFailed() {
    return WaitUntil([this] { return JobThatNeverFailed(console_->Text()).empty(); }, kPhaseCap,
                     milliseconds(200));
  }

  // True once every job is inside a hang: no thread has moved the simulated
  // clock for a second of real time (every job is blocked), or every job
  // has already failed on it. A job reaches the database only at its next
  // cycle, and the snapshot job's next flush is ten simulated minutes of
  // short sleeps away: on a loaded machine the other two can run out their
  // read time-out and move on before it blocks, so the three need not be
  // blocked at once; the time-out ends the wait for each of them in turn.
  bool WaitUntilEveryJobIsInTheHang() {
    uint32_t last = nodeClock_->TickCount();
    RealClock::time_point since = RealClock::now();
    return WaitUntil(
        [&] {
          uint32_t now = nodeClock_->TickCount();
          if (now != last) {
            last = now;
            since = RealClock::now();
          }
          return RealClock::now() - since >= seconds(1) ||
                 JobThatNeverFailed(console_->Text()).empty();
        },
        kPhaseCap, milliseconds(50));
  }

  // Stops the server process with SIGSTOP: connections to it hang.
  bool Freeze() {
    std::ifstream in(server_.dir() + "/server.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
    frozenPid_ = pid;
    return true;
  }
  void Continue() {
    if (frozenPid_ > 0) kill(frozenPid_, SIGCONT);
    frozenPid_ = 0;
  }
  // True when a SIGTERM waits for the (stopped) process pid.
  static bool TermPending(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ShdPnd:", 0) == 0) {
        return (strtoull(line.c_str() + 7, nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
      }
    }
    return false;
  }

  // Takes the database away as outage says, once the jobs are past their
  // first rows. False with *why when the moment it waits for does not come.
  bool TakeAway(Outage outage, std::string* why);
  bool BringBack(Outage outage) {
    if (outage != Outage::kHung && outage != Outage::kHungInDomainWrite) {
      return server_.Start();
    }
    Continue();
    return true;
  }

  void ExpectNoDuplicateRows();
  void ExpectNodeRowsResumedWithoutGap(int64_t restored);
  void ExpectDomainSumsWrittenOnce();
  void ExpectSnapshotsRewrittenAfter(int64_t restored);
  void ExpectNoThreadSpun(const std::string& console);
  void StopDuring(Outage outage);

  PrivateDb server_;
  std::unique_ptr<NodeTimeClock> nodeClock_;
  std::unique_ptr<ConsoleCapture> console_;
  std::unique_ptr<JobThreads> jobs_;
  pid_t frozenPid_ = 0;
};

bool OutageTest::TakeAway(Outage outage, std::string* why) {
  switch (outage) {
    case Outage::kStoppedBetweenCycles: {
      // Right after a cycle's totals row: the next cycle is a minute away.
      int64_t cycles = Int("select count(*) from realtime_list_all");
      if (!WaitUntil([&] { return Int("select count(*) from realtime_list_all") > cycles; },
                     kPhaseCap)) {
        *why = "no further node cycle";
        return false;
      }
      break;
    }
    case Outage::kStoppedInNodeCycle: {
      // The second node answers its next realtime request late (under the
      // request time-out): the server goes down after the cycle's load and
      // before its rows.
      nodesim::Fault slow;
      slow.commands = {"realtime"};
      slow.delayMs = 4000;
      slow.remaining = 1;
      if (!sim_->SetFault(1, slow, why)) return false;
      if (!WaitUntil([&] { return sim_->State(1)["nodes"][0]["served"]["faulted"].asInt() > 0; },
                     kPhaseCap)) {
        *why = "the slow answer was never asked for";
        return false;
      }
      const RealClock::time_point asked = RealClock::now();
      if (!server_.Stop()) {
        *why = server_.LastError();
        return false;
      }
      if (RealClock::now() - asked >= milliseconds(slow.delayMs)) {
        *why = "the server went down only after the slow answer";
        return false;
      }
      return true;
    }
    case Outage::kStoppedInFlush: {
      // The snapshot job marks its flush as its cycle; the rows of the flush
      // are seen only once their transaction commits.
      if (!WaitUntil([&] { return shared_->cycleSince[SharedState::kSnapshotJob].load() != 0; },
                     kPhaseCap, milliseconds(1))) {
        *why = "no further flush";
        return false;
      }
      // A flush takes a fraction of a second, less than the server needs to
      // stop: the server is held where it is (SIGSTOP at once) until the
      // stop request is on its way, so the flush's transaction meets the stop.
      if (!Freeze()) {
        *why = "cannot stop the server process";
        return false;
      }
      std::future<bool> stopped = std::async(std::launch::async, [this] { return server_.Stop(); });
      WaitUntil([this] { return TermPending(frozenPid_); }, kPhaseCap, milliseconds(5));
      Continue();
      if (!stopped.get()) {
        *why = server_.LastError();
        return false;
      }
      return true;
    }
    case Outage::kHungInDomainWrite: {
      // The domain job has loaded its tables once it asks the nodes; the
      // last node's answer comes 2 s late, and by then the server hangs.
      nodesim::Fault slow;
      slow.commands = {"proxy"};
      slow.delayMs = 2000;
      slow.remaining = 1;
      if (!sim_->SetFault(kNodes - 1, slow, why)) return false;
      if (!WaitUntil(
              [&] { return sim_->State(kNodes - 1)["nodes"][0]["served"]["faulted"].asInt() > 0; },
              kPhaseCap)) {
        *why = "the slow answer was never asked for";
        return false;
      }
    }
      [[fallthrough]];
    case Outage::kHung:
      if (!Freeze()) {
        *why = "cannot stop the server process";
        return false;
      }
      return true;
  }
  if (!server_.Stop()) {
    *why = server_.LastError();
    return false;
  }
  return true;
}

// Snapshot items that failed in the first flush that met the outage: the
// flush's failed statements carry times within seconds of each other, the
// next flush's ten minutes later.
int64_t FailedItemsOfFirstFailingFlush(const std::string& console) {
  const std::string failed = "UpdateDoaminTemp,sql=update domain_stat_temp set time=";
  std::vector<int64_t> times;
  for (size_t at = console.find(failed); at != std::string::npos;
       at = console.find(failed, at + failed.size())) {
    times.push_back(atoll(console.c_str() + at + failed.size()));
  }
  if (times.empty()) return 0;
  const int64_t first = *std::min_element(times.begin(), times.end());
  return std::count_if(times.begin(), times.end(),
                       [first](int64_t t) { return t < first + kSnapshotFlushMs / 2000; });
}

void OutageTest::ExpectNoDuplicateRows() {
  struct Key {
    const char* table;
    const char* columns;
  } keys[] = {{"realtime_list", "node_id,time"},
              {"realtime_list_all", "time"},
              {"domain_stat_host_bandwidth", "domain_id,time"},
              {"domain_stat_product_bandwidth", "buy_id,time"},
              {"domain_stat_temp", "node_id,Host"}};
  for (const Key& k : keys) {
    EXPECT_EQ(ListOrNone(std::string("select group_concat(concat_ws(':',") + k.columns +
                         ")) from (select " + k.columns + " from " + k.table + " group by " +
                         k.columns + " having count(*)>1) d"),
              "none")
        << "written twice in " << k.table;
  }
}

// Every cycle that started after the server was back wrote every node's row
// and the totals row: each row counts exactly the traffic since the previous
// row (the node's TotalSendKB between the two), so no cycle between them
// lost its row, and the first of them came within a cycle of the restart.
// Node rows of the cycle the final stop cut short have no totals row.
void OutageTest::ExpectNodeRowsResumedWithoutGap(int64_t restored) {
  const std::string since = std::to_string(restored);
  for (int node = 1; node <= kNodes; ++node) {
    const std::string mine = "node_id=" + std::to_string(node) + " and time>" + since;
    EXPECT_GE(server_.Count("realtime_list where " + mine), 3) << "node " << node;
    EXPECT_LE(Int("select min(time) from realtime_list where " + mine) - restored,
              kInterval + kCycleSlack)
        << "node " << node;
  }
  EXPECT_EQ(ListOrNone("select group_concat(concat(node_id,'@',time)) from (select node_id,"
                       "time,down_increase,TotalSendKB-lag(TotalSendKB) over (partition by "
                       "node_id order by time) d from realtime_list where time>" +
                       since + ") r where d is not null and d<>down_increase"),
            "none")
      << "rows that do not continue from the previous row";
  EXPECT_EQ(ListOrNone("select group_concat(a.time) from realtime_list_all a where a.time>" +
                       since + " and (select count(*) from realtime_list r where r.time=a.time)<>" +
                       std::to_string(kNodes)),
            "none")
      << "totals rows without every node's row";
  EXPECT_EQ(ListOrNone("select group_concat(distinct r.time) from realtime_list r where "
                       "r.time>" +
                       since +
                       " and r.time<=(select max(time) from realtime_list_all) and not "
                       "exists (select 1 from realtime_list_all a where a.time=r.time)"),
            "none")
      << "node rows without a totals row";
}

// The domain job keeps a domain's sums while its row cannot be written and
// writes them with a later row, so over all rows the domain counts its
// traffic once: the rows after the first add up to the traffic between the
// first row's cycle and the last one's, within the few seconds by which a
// cycle's readings follow its time. A lost cycle is a minute short; sums
// written twice are over by all they held. The purchase rows carry the same
// traffic.
void OutageTest::ExpectDomainSumsWrittenOnce() {
  const std::string rows = " from domain_stat_host_bandwidth where domain_id=1";
  const double all = Real("select sum(down_increase)" + rows);
  const double first = Real("select down_increase" + rows + " order by time limit 1");
  const int64_t span = Int("select max(time)-min(time)" + rows);
  EXPECT_NEAR(all - first, kDomainMbPerSecond * static_cast<double>(span),
              kDomainMbPerSecond * kReadingSlack)
      << "over " << span << " s";
  const int64_t buyRows = server_.Count("domain_stat_product_bandwidth where buy_id=5");
  EXPECT_NEAR(Real("select sum(down_increase) from domain_stat_product_bandwidth where buy_id=5"),
              all, 0.001 * static_cast<double>(buyRows + 1));
}

void OutageTest::ExpectSnapshotsRewrittenAfter(int64_t restored) {
  EXPECT_EQ(server_.Count("domain_stat_temp"), kSnapshotRows);
  EXPECT_EQ(server_.Count("domain_stat_temp where time>" + std::to_string(restored)),
            kSnapshotRows);
}

// A job reports a failed statement at most once per statement and cycle (a
// node cycle and a domain cycle a minute, a snapshot item per host and node
// and domain cycle), and a failed connect at most once per 5 s pause; a
// thread retrying faster than that prints far more. A failed statement is
// printed with its values, which differ from item to item and cycle to
// cycle: the same statement printed twice was retried.
void OutageTest::ExpectNoThreadSpun(const std::string& console) {
  const int64_t minutes = (nodeClock_->Now() - kStartWall) / 60 + 1;
  struct Bound {
    const char* line;
    int64_t perMinute;
  } bounds[] = {
      {"RunZelStat,Cann't query this zelmar.", 1},
      {"StatZelRealtime mysql_query insert realtime_list", kNodes},
      {"RunZelStat mysql_query insert realtime_list_all return failed.", 1},
      {"isNeedRestart,mysql_query return failed.", 1},
      {"RunDomainStat insert into domain_stat_host_bandwidth return failed.", kDomains},
      {"RunDomainStat mysql_query insert into domain_stat_product_bandwidth return failed.",
       kDomains},
      {"UpdateDoaminTemp,sql=", kSnapshotRows},
      {"mysql_real_connect return failed.", 3 * 12},
  };
  for (const Bound& b : bounds) {
    EXPECT_LE(Occurrences(console, b.line), b.perMinute * minutes)
        << b.line << " over " << minutes << " simulated minutes";
  }
  std::map<std::string, int> statements;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sql=") != std::string::npos) ++statements[line];
  }
  for (const auto& statement : statements) {
    EXPECT_EQ(statement.second, 1) << "printed again: " << statement.first;
    if (statement.second != 1) break;
  }
}

class DbOutageThreadsTest : public OutageTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(DbOutageThreadsTest, RowsResumeOnceAndTheFlushResumes) {
  const Outage outage = GetParam().outage;
  StartJobs();
  // The console is the test's own again only after StopJobs: the steps
  // below record what happened and the assertions follow the stop.
  std::string why = "the jobs wrote no first rows";
  const bool started = WaitForFirstRows();
  const bool tookAway = started && TakeAway(outage, &why);
  // Down until every job has failed on it: for the flush that takes ten
  // minutes of simulated time, for a hung server the read time-out.
  const bool everyJobFailed = tookAway && WaitUntilEveryJobFailed();
  const bool back = tookAway && BringBack(outage);
  const int64_t restored = nodeClock_->Now();
  const std::string after = " time>" + std::to_string(restored);
  const bool resumed =
      back && WaitUntil(
                  [&] {
                    for (int node = 1; node <= kNodes; ++node) {
                      if (server_.Count("realtime_list where node_id=" + std::to_string(node) +
                                        " and" + after) < 3) {
                        return false;
                      }
                    }
                    return server_.Count("domain_stat_host_bandwidth where" + after) >= 3 &&
                           server_.Count("domain_stat_product_bandwidth where" + after) >= 3 &&
                           server_.Count("domain_stat_temp where" + after) == kSnapshotRows;
                  },
                  kPhaseCap, milliseconds(50));
  StopJobs();
  const std::string console = console_->Text();

  ASSERT_TRUE(tookAway) << why;
  ASSERT_TRUE(everyJobFailed) << "the outage never reached the " << JobThatNeverFailed(console);
  ASSERT_TRUE(back) << server_.LastError();
  EXPECT_TRUE(resumed) << "rows or flush did not resume";
  if (outage == Outage::kStoppedInFlush) {
    // The flush's transaction met the stop: the items sent after it failed
    // one by one, and the ones before went with the transaction (all are
    // written again, below).
    const int64_t failed = FailedItemsOfFirstFailingFlush(console);
    EXPECT_GT(failed, 0);
    EXPECT_LE(failed, kSnapshotRows);
  }
  ExpectNoDuplicateRows();
  ExpectNodeRowsResumedWithoutGap(restored);
  ExpectDomainSumsWrittenOnce();
  ExpectSnapshotsRewrittenAfter(restored);
  ExpectNoThreadSpun(console);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, DbOutageThreadsTest,
    ::testing::Values(OutageCase{"StoppedBetweenCycles", Outage::kStoppedBetweenCycles},
                      OutageCase{"StoppedInNodeCycle", Outage::kStoppedInNodeCycle},
                      OutageCase{"StoppedInFlush", Outage::kStoppedInFlush},
                      OutageCase{"Hung", Outage::kHung}),
    [](const ::testing::TestParamInfo<OutageCase>& info) { return info.param.name; });

// A stop raised while the database is away: every thread ends within the
// connection time-outs.
void OutageTest::StopDuring(Outage outage) {
  StartJobs();
  std::string why = "the jobs wrote no first rows";
  const bool tookAway = WaitForFirstRows() && TakeAway(outage, &why);
  // Every job inside the outage: with the server stopped each has failed
  // once; with it hung each is blocked or has failed.
  const bool inside = tookAway && (outage == Outage::kStoppedBetweenCycles
                                       ? WaitUntilEveryJobFailed()
                                       : WaitUntilEveryJobIsInTheHang());
  const RealClock::duration took = StopJobs();
  Continue();
  ASSERT_TRUE(tookAway) << why;
  ASSERT_TRUE(inside) << "the outage did not reach every job";
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(took).count(), milliseconds(kStopCap).count())
      << "ms from the stop to the end of the last thread";
  if (outage == Outage::kHungInDomainWrite) {
    EXPECT_NE(console_->Text().find(
                  "RunDomainStat insert into domain_stat_host_bandwidth return failed."),
              std::string::npos)
        << "the hang did not hold the domain job in its rows";
  }
}

class DbOutageThreadsStopTest : public OutageTest,
                                public ::testing::WithParamInterface<OutageCase> {};

TEST_P(DbOutageThreadsStopTest, EveryThreadEndsWithinTheTimeOuts) { StopDuring(GetParam().outage); }

INSTANTIATE_TEST_SUITE_P(Outages, DbOutageThreadsStopTest,
                         ::testing::Values(OutageCase{"Stopped", Outage::kStoppedBetweenCycles},
                                           OutageCase{"Hung", Outage::kHung}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) {
                           return info.param.name;
                         });

class DbOutageThreadsStopInRowsTest : public OutageTest {};

// The database hangs after the domain job's loads, while it writes its rows:
// the first row waits 40 s (read time-out, then failed reconnects) and every
// further one 15 s, so a job that wrote all its rows before looking at the
// stop would take hours with the thousands of domains a system holds. Once
// a row of the cycle has failed, a stop leaves the rest unwritten.
TEST_F(DbOutageThreadsStopInRowsTest,
       HungInTheDomainRowsEveryThreadEndsWithinTheTimeOuts) {
  StopDuring(Outage::kHungInDomainWrite);
}

}  // namespace
