// readers_bench: what reading the nodes' answers apart from the transfers
// gives, against the real database and simulated nodes served in this
// process over loopback HTTP (their answers count in this process's
// resident size too).
//
// Cycle: one domain statistics cycle (never the first, which only
// collects) of N nodes x H hosts (default 1000 x 1000, a million entries),
// with one answer reader and with the default (one per core), each on an
// otherwise idle machine and while another process keeps one core busy
// (a shell loop, ended after the case). Per case: cycle time, nodes
// answered, nodes counted as timed out, peak resident size of the cycle and
// its growth over the size before it. It measures the service, not the
// simulator: before each cycle, simulated time moves on and every node's
// proxy-list answer for that time is built ahead (outside the timed part),
// so during the cycle the nodes only send bytes; the answers still carry
// counters that grow from cycle to cycle. The built answers (about
// N x H x 250 bytes) are part of the resident size before the cycle.
//
// Heavy: one hostile node among healthy ones that answer after 500 ms: its
// realtime answer is 48 MiB of JSON, its proxy list 40 MiB of JSON with a
// repeated key, both gzip-compressed on the wire (request_zip=1). One node
// cycle and one domain cycle: healthy nodes answered in each, and the peak
// resident size of both cycles.
//
// Usage: readers_bench [--nodes 1000] [--hosts 1000] [--reps 2] [--healthy 60]
//                      [--cases cycle,heavy] [--busy 1]
// --busy 0 measures only the idle machine (for very large runs).
// Needs the environment that scripts/testdb.sh start prints.
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "config/config.h"
#include "log/metrics.h"
#include "node_sim.h"
#include "platform/process.h"
#include "samples.h"
#include "sim_nodes.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

constexpr int kPurchases = 5;
constexpr int kSimWorkers = 256;
constexpr int64_t kCycleGapMs = 60000;
constexpr size_t kHeavyRealtimeBytes = 48u * 1048576u;
constexpr size_t kHeavyProxyBytes = 40u * 1048576u;
// The longest a busy-loop process may run, should this program die first.
constexpr uint32_t kBusyLimitMs = 1800000;

struct Options {
  int nodes = 1000;
  int hosts = 1000;
  int reps = 2;
  int healthy = 60;
  bool cycle = true;
  bool heavy = true;
  bool busy = true;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--nodes") {
      o->nodes = atoi(value);
    } else if (key == "--hosts") {
      o->hosts = atoi(value);
    } else if (key == "--reps") {
      o->reps = atoi(value);
    } else if (key == "--healthy") {
      o->healthy = atoi(value);
    } else if (key == "--busy") {
      o->busy = atoi(value) != 0;
    } else if (key == "--cases") {
      const std::string cases = value;
      o->cycle = cases.find("cycle") != std::string::npos;
      o->heavy = cases.find("heavy") != std::string::npos;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o->nodes >= 1 && o->nodes <= 10000 && o->hosts >= 1 &&
         o->hosts <= 20000 && o->reps >= 1 && o->healthy >= 1 && o->healthy <= 5000;
}

// Keeps one core busy with a process of its own until Stop (or its time
// limit): a shell loop that runs while a flag file exists.
class BusyCore {
 public:
  explicit BusyCore(const std::string& dir) : flag_(dir + "busy.flag") {
    std::ofstream(flag_) << "1";
    thread_ = std::thread([this] {
      platform::RunProgram({"/bin/sh", "-c", "while [ -e '" + flag_ + "' ]; do :; done"},
                           kBusyLimitMs, nullptr);
    });
  }
  ~BusyCore() {
    unlink(flag_.c_str());
    thread_.join();
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

 private:
  const std::string flag_;
  std::thread thread_;
};

// One job's last cycle as the metrics saw it.
metrics::CycleReport LastCycle(metrics::Job job) {
  return metrics::GlobalMetrics().Read().jobs[static_cast<int>(job)].lastCycle;
}

int64_t TimedOut(const metrics::CycleReport& c) {
  return c.nodesFailed[NodeFailure::kTimeout];
}

// The database, the simulated nodes and the registry of one case.
class Rig {
 public:
  ~Rig() {
    if (shared_) shared_->CloseNodeMysql();
    if (sim_) sim_->Stop();
  }

  std::string SetUp(int nodes, int hosts, const std::string& scratchDir) {
    switch (db_.Create()) {
      case TestDb::Status::kReady:
        break;
      case TestDb::Status::kNoServer:
        return "no database: run eval \"$(scripts/testdb.sh start)\" first (or scripts/bench.sh)";
      case TestDb::Status::kFailed:
        return "cannot set up the database: " + db_.LastError();
    }
    std::string error;
    sim_ = StartSimulatedNodes(nodes, kSimWorkers, hosts, SteadyHostRates, &error);
    if (!sim_) return "nodesim: " + error;
    if (!db_.Exec(NodeAndDomainRowsSql(*sim_, nodes, hosts, kPurchases))) {
      return db_.LastError();
    }
    scratchDir_ = scratchDir;
    NewRegistry(nullptr);
    return "";
  }

  // Replaces the registry by one of the database's settings, changed by
  // adjust when given.
  void NewRegistry(const std::function<void(Settings*)>& adjust) {
    if (shared_) shared_->CloseNodeMysql();
    Settings settings = LoadSettings(db_.iniPath());
    if (adjust) adjust(&settings);
    shared_ = std::make_unique<SharedState>(settings);
    shared_->programDir = scratchDir_;
  }

  SharedState* shared() { return shared_.get(); }
  nodesim::NodeSim* sim() { return sim_.get(); }

 private:
  TestDb db_;
  std::string scratchDir_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  std::unique_ptr<SharedState> shared_;
};

struct CycleCase {
  uint32_t readers = 1;
  bool busy = false;
  Samples seconds;
  int64_t asked = 0;
  int64_t answered = 0;
  int64_t timedOut = 0;
  int64_t peakKb = 0;  // the largest of the repetitions
  int64_t growthKb = 0;  // the largest of peak - resident size before
};

std::string MeasureCycles(const Options& o, const std::string& dir, FILE* table) {
  Rig rig;
  fprintf(stderr, "readers_bench: setting up %d nodes x %d hosts\n", o.nodes, o.hosts);
  std::string error = rig.SetUp(o.nodes, o.hosts, dir);
  if (!error.empty()) return error;
  std::vector<CycleCase> cases;
  for (bool busy : {false, true}) {
    if (busy && !o.busy) continue;
    for (uint32_t readers : {1u, DefaultAnswerReaders()}) {
      CycleCase c;
      c.readers = readers;
      c.busy = busy;
      cases.push_back(c);
    }
  }
  for (CycleCase& c : cases) {
    // Each case on a registry of its own settings, its job primed by a
    // first cycle that is not measured.
    rig.NewRegistry([&c](Settings* settings) { settings->answerReaders = c.readers; });
    DomainStatJob job(rig.shared());
    job.ConnectAndLoad();
    if (job.connection() == nullptr) return "the domain job cannot connect to the database";
    if (!job.RunCycle(time(nullptr))) return "the first cycle was cut short";
    std::unique_ptr<BusyCore> hog;
    if (c.busy) hog = std::make_unique<BusyCore>(dir);
    for (int rep = 0; rep < o.reps; ++rep) {
      fprintf(stderr, "readers_bench: %d readers%s, repetition %d\n", c.readers,
              c.busy ? ", one core busy" : "", rep + 1);
      rig.sim()->AdvanceMs(kCycleGapMs);
      rig.sim()->PrebuildProxyAnswers();
      while (rig.shared()->TakeSnapshot()) {
      }
      ResidentKb before;
      error = StartPeak(&before);
      if (!error.empty()) return error;
      const auto start = std::chrono::steady_clock::now();
      if (!job.RunCycle(time(nullptr))) return "a cycle was cut short";
      c.seconds.Add(SecondsSince(start));
      const metrics::CycleReport last = LastCycle(metrics::Job::kDomain);
      c.asked = last.nodesAsked;
      c.answered = std::min(c.answered == 0 ? last.nodesAnswered : c.answered, last.nodesAnswered);
      c.timedOut = std::max(c.timedOut, TimedOut(last));
      c.peakKb = std::max(c.peakKb, ReadResident().hwm);
      c.growthKb = std::max(c.growthKb, ReadResident().hwm - before.rss);
    }
  }

  fprintf(table,
          "\nDomain cycle, %d nodes x %d hosts (%lld entries), %d in flight; seconds median\n"
          "(min-max) of %d repetitions; answered and timed out: the worst repetition; peak:\n"
          "the largest resident size of this process (simulated nodes and their answers,\n"
          "built before the cycle, included) during a cycle; growth: peak less the size\n"
          "before the cycle. Reference: the same cycle with one reader.\n",
          o.nodes, o.hosts, static_cast<long long>(o.nodes) * o.hosts,
          rig.shared()->settings.maxRequestsInFlight, o.reps);
  fprintf(table, "%-9s %-8s %-24s %8s %8s %9s %9s %10s %9s\n", "machine", "readers",
          "cycle s", "answered", "of", "timed out", "peak MiB", "growth MiB", "vs 1");
  double reference = 0;
  for (const CycleCase& c : cases) {
    if (c.readers == 1) reference = c.seconds.Median();
    char cell[64];
    snprintf(cell, sizeof cell, "%.3f (%.3f-%.3f)", c.seconds.Median(), c.seconds.Min(),
             c.seconds.Max());
    fprintf(table, "%-9s %-8u %-24s %8lld %8lld %9lld %9lld %10lld %8.2fx\n",
            c.busy ? "1 busy" : "idle", c.readers, cell, static_cast<long long>(c.answered),
            static_cast<long long>(c.asked), static_cast<long long>(c.timedOut),
            static_cast<long long>(c.peakKb / 1024), static_cast<long long>(c.growthKb / 1024),
            reference / c.seconds.Median());
  }
  for (const CycleCase& c : cases) {
    fprintf(table, "target: every node answered, %s, %u readers: %s\n",
            c.busy ? "one core busy" : "idle", c.readers,
            c.answered == c.asked && c.timedOut == 0 ? "met" : "NOT met");
    if (!c.busy && c.readers == DefaultAnswerReaders()) {
      fprintf(table, "target: domain cycle <= 5 s, idle, default readers: %.3f s, %s\n",
              c.seconds.Median(), c.seconds.Median() <= 5 ? "met" : "NOT met");
    }
  }
  return "";
}

// A body of about bytes: an object whose first member repeats, then a long
// list of empty objects (compresses to a few KiB).
std::string HostileBody(const char* head, size_t bytes) {
  std::string body = head;
  body.reserve(bytes + 8);
  while (body.size() + 4 < bytes) body += "{},";
  body += "{}]}";
  return body;
}

std::string MeasureHeavy(const Options& o, const std::string& dir, FILE* table) {
  Rig rig;
  const int nodes = o.healthy + 1;  // node 0 is the heavy one
  fprintf(stderr, "readers_bench: setting up %d healthy nodes and a heavy one\n", o.healthy);
  std::string error = rig.SetUp(nodes, 100, dir);
  if (!error.empty()) return error;
  rig.NewRegistry([](Settings* settings) { settings->requestZip = 1; });
  SharedState* shared = rig.shared();
  if (!shared->ConnectNodeMysql().ok()) return "the node job cannot connect to the database";
  NodeStatJob nodeJob(shared);
  DomainStatJob domainJob(shared);
  domainJob.ConnectAndLoad();
  if (!nodeJob.RunCycle(time(nullptr)) || !domainJob.RunCycle(time(nullptr))) {
    return "a first cycle was cut short";
  }
  nodesim::NodeSim* sim = rig.sim();
  nodesim::Fault slow;
  slow.delayMs = 500;
  Json::Value gzip;
  gzip["gzip"] = "always";
  if (!sim->SetFault(-1, slow, &error) || !sim->Configure(0, gzip, &error)) return error;
  nodesim::Fault realtime;
  realtime.mode = "raw";
  realtime.commands = {"realtime"};
  realtime.body = HostileBody("{\"Return\":\"True\",\"X\":[", kHeavyRealtimeBytes);
  nodesim::Fault proxy;
  proxy.mode = "raw";
  proxy.commands = {"proxy"};
  proxy.body = HostileBody("{\"Return\":\"True\",\"Return\":\"True\",\"Lists\":[", kHeavyProxyBytes);

  sim->AdvanceMs(kCycleGapMs);
  while (shared->TakeSnapshot()) {
  }
  ResidentKb before;
  error = StartPeak(&before);
  if (!error.empty()) return error;
  if (!sim->SetFault(0, realtime, &error)) return error;
  auto start = std::chrono::steady_clock::now();
  if (!nodeJob.RunCycle(time(nullptr))) return "the node cycle was cut short";
  const double nodeSeconds = SecondsSince(start);
  const metrics::CycleReport nodeCycle = LastCycle(metrics::Job::kNode);
  if (!sim->SetFault(0, proxy, &error)) return error;
  start = std::chrono::steady_clock::now();
  if (!domainJob.RunCycle(time(nullptr))) return "the domain cycle was cut short";
  const double domainSeconds = SecondsSince(start);
  const metrics::CycleReport domainCycle = LastCycle(metrics::Job::kDomain);
  const int64_t peakMiB = (ReadResident().hwm - before.rss) / 1024;
  const int64_t peakTotalMiB = ReadResident().hwm / 1024;

  fprintf(table,
          "\nOne heavy node among %d healthy ones (500 ms answers): realtime answer %zu MiB,\n"
          "proxy list %zu MiB with a repeated key, both gzip on the wire. Peak: resident\n"
          "size of this process during both cycles (simulated nodes and their answers\n"
          "included), and its growth over the size before them.\n",
          o.healthy, kHeavyRealtimeBytes >> 20, kHeavyProxyBytes >> 20);
  fprintf(table, "%-7s %9s %9s %8s %11s %9s %6s\n", "cycle", "seconds", "answered", "healthy",
          "bad answers", "timed out", "other");
  auto row = [&](const char* name, double seconds, const metrics::CycleReport& c) {
    const int64_t bad = c.nodesFailed[NodeFailure::kBadAnswer];
    fprintf(table, "%-7s %9.3f %9lld %8d %11lld %9lld %6lld\n", name, seconds,
            static_cast<long long>(c.nodesAnswered), o.healthy, static_cast<long long>(bad),
            static_cast<long long>(TimedOut(c)),
            static_cast<long long>(c.TotalFailed() - bad - TimedOut(c)));
  };
  row("node", nodeSeconds, nodeCycle);
  row("domain", domainSeconds, domainCycle);
  fprintf(table, "peak resident size %lld MiB (growth %lld MiB)\n",
          static_cast<long long>(peakTotalMiB), static_cast<long long>(peakMiB));
  const bool allHealthy =
      nodeCycle.nodesAnswered == o.healthy && domainCycle.nodesAnswered == o.healthy;
  fprintf(table, "target: every healthy node answered: %s\n", allHealthy ? "met" : "NOT met");
  fprintf(table, "target: peak resident size <= 512 MiB: %s\n",
          peakTotalMiB <= 512 ? "met" : "NOT met");
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: readers_bench [--nodes 1000] [--hosts 1000] [--reps 2] [--healthy 60]\n"
            "                     [--cases cycle,heavy] [--busy 1]\n");
    return 2;
  }
  const uint64_t descriptors = platform::RaiseDescriptorLimit();
  BenchEnv env("readers_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  fprintf(env.table(), "descriptors: %llu; answer readers by default: %u\n",
          static_cast<unsigned long long>(descriptors), DefaultAnswerReaders());
  std::string error;
  if (options.cycle) error = MeasureCycles(options, env.dir(), env.table());
  if (error.empty() && options.heavy) error = MeasureHeavy(options, env.dir(), env.table());
  if (!error.empty()) return env.Fail(error);
  env.PrintLoadAfter();
  return 0;
}
