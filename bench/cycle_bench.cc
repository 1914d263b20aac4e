// cycle_bench: wall time of one node statistics cycle (NodeStatJob::RunCycle)
// and of one domain statistics cycle (DomainStatJob::RunCycle, never the
// first, which only collects) against the real database and N simulated
// nodes served in this process over loopback HTTP. Four node behaviours:
// prompt answers, every answer delayed by 100 ms, 5% of the nodes silent
// (they accept and read the request, then send nothing for longer than a
// node request's time limit) and 5% refusing connections (their rows point
// at a port this process holds bound without listening: closing a simulated
// node's own port would free it, and on a shared machine another program
// may then listen there).
//
// Each case runs with the concurrent setting (max_requests_in_flight, the
// service's default) and with the one-at-a-time setting (1) in the same
// run. One at a time, a slow case costs the sum of its answer times (50
// silent nodes x 5 s = 250 s per cycle), so for the slow cases (delay,
// silent) the one-at-a-time figure is measured on a separate rig of
// --subset nodes with the same share of slow nodes and scaled by
// N / subset; the table marks such figures. --subset 0 measures them on all N nodes.
//
// Every node serves the same hosts, each of which is a domain of group 1 in
// videro_domain, spread over a few purchases. Between two measured cycles
// the nodes' time moves on by 60 s and the snapshot queue is emptied, as
// the snapshot job would. Each measured cycle is checked for what it must
// have done (rows written, entries counted and queued), so a cycle that
// silently failed is never reported as fast.
//
// Usage: cycle_bench [--nodes 1000] [--hosts 20] [--reps 3] [--budget S]
//                    [--subset 100] [--concurrent 65536]
// --nodes takes a comma-separated list; --budget bounds the repetitions of
// one case and setting (at least one always runs). The simulated nodes live
// in this process, so their listening sockets and the connections they
// accept take this process's descriptors beside the service's: with many
// nodes, keep --concurrent below (descriptor limit - nodes) / 2 (for
// 10,000 nodes and 20,000 descriptors, 4000), or the requests past it fail
// for want of a descriptor (the service alone needs only its half).
// Needs the environment that scripts/testdb.sh start prints.
#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "config/config.h"
#include "node_sim.h"
#include "platform/process.h"
#include "samples.h"
#include "sim_nodes.h"
#include "stat/domain_stat.h"
#include "stat/node_poller.h"
#include "stat/node_stat.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

constexpr int kPurchases = 5;
constexpr int64_t kCycleGapMs = 60000;
// A silent node holds the request this long before it would answer: well
// past a node request's 5 s time limit, so the service never sees a byte.
constexpr int kSilentMs = 7000;
// Simulator threads: each delayed or silent answer holds one, so as many as
// the concurrent default keeps in flight (the simulator's maximum).
constexpr int kSimWorkers = 256;
constexpr int kOneAtATime = 1;

struct Options {
  std::vector<int> nodes = {1000};
  int hosts = 20;
  int reps = 3;
  double budgetSeconds = 60;
  int subset = 100;
  int concurrent = static_cast<int>(kDefaultRequestsInFlight);
};

enum class Fault { kNone, kDelay, kSilent, kRefused };

struct Scenario {
  const char* name;
  Fault fault;
  // One at a time it costs a time-out or a delay per node: the reference is
  // measured on the subset.
  bool slowOneAtATime;
};

const Scenario kScenarios[] = {
    {"prompt", Fault::kNone, false},
    {"100 ms delay", Fault::kDelay, true},
    {"5% silent", Fault::kSilent, true},
    {"5% refusing", Fault::kRefused, false},
};

bool ParseNodeList(const char* value, std::vector<int>* out) {
  out->clear();
  for (const char* p = value; *p != '\0';) {
    char* end = nullptr;
    long n = strtol(p, &end, 10);
    if (end == p || n < 1 || n > 10000 || (*end != ',' && *end != '\0')) return false;
    out->push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return !out->empty();
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--nodes") {
      if (!ParseNodeList(value, &o->nodes)) return false;
    } else if (key == "--hosts") {
      o->hosts = atoi(value);
    } else if (key == "--reps") {
      o->reps = atoi(value);
    } else if (key == "--budget") {
      o->budgetSeconds = atof(value);
    } else if (key == "--subset") {
      o->subset = atoi(value);
    } else if (key == "--concurrent") {
      o->concurrent = atoi(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o->hosts >= 1 && o->hosts <= 10000 && o->reps >= 1 &&
         o->budgetSeconds >= 0 && o->subset >= 0 && o->subset <= 10000 &&
         o->concurrent >= 2 && o->concurrent <= 100000;
}

// The measurements of one case with one setting.
struct Measured {
  int nodes = 0;    // nodes of the rig that measured
  double scale = 1;  // factor to the case's node count (subset runs)
  Samples nodeCycle;
  Samples domainCycle;
};

struct CaseResult {
  int nodes = 0;
  const Scenario* scenario = nullptr;
  int faulty = 0;  // silent or refusing nodes
  Measured concurrent;
  Measured oneAtATime;
};

// The nodes of n that a scenario makes faulty: 5%, at least one, spread
// over the id range.
std::vector<int> FaultyNodes(const Scenario& scenario, int n) {
  std::vector<int> out;
  if (scenario.fault != Fault::kSilent && scenario.fault != Fault::kRefused) return out;
  int count = std::max(1, static_cast<int>(std::lround(n * 0.05)));
  for (int k = 0; k < count; ++k) out.push_back(k * n / count);
  return out;
}

// Loopback ports bound without listening: a connection to one is refused,
// and no other socket can listen there while this object holds it.
class RefusingPorts {
 public:
  RefusingPorts() = default;
  ~RefusingPorts() { Release(); }
  RefusingPorts(const RefusingPorts&) = delete;
  RefusingPorts& operator=(const RefusingPorts&) = delete;

  // Binds count more ports; empty on success.
  std::string Hold(size_t count) {
    while (ports_.size() < count) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof sa;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        if (fd >= 0) close(fd);
        return "cannot bind a loopback port";
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(sa.sin_port));
    }
    return "";
  }
  int port(size_t i) const { return ports_[i]; }
  void Release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    ports_.clear();
  }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

// One database, N simulated nodes and both jobs.
class CycleRig {
 public:
  CycleRig(const Options& options, int nodes) : options_(options), nodes_(nodes) {}
  ~CycleRig() {
    nodeJob_.reset();
    domainJob_.reset();
    if (shared_) shared_->CloseNodeMysql();
    if (sim_) sim_->Stop();
  }

  int nodes() const { return nodes_; }
  // Requests in flight the poller allows at the concurrent setting.
  size_t ConcurrentInFlight() const { return concurrentInFlight_; }

  // Creates the database, starts the nodes, fills the tables and starts the
  // jobs at the concurrent setting. Empty on success, else what failed.
  std::string SetUp(const std::string& scratchDir);
  // Measures the scenario with requestsInFlight; empty on success.
  std::string Measure(const Scenario& scenario, int requestsInFlight, Measured* out);

 private:
  // Unless the registry has requestsInFlight already: a registry with it
  // and both jobs on it, connected, with one cycle of each run (logins,
  // first readings).
  std::string StartJobs(int requestsInFlight);
  std::string StartNodes();
  std::string FillTables();
  std::string SetFaults(const Scenario& scenario, const std::vector<int>& faulty, bool on);
  std::string PointRows(const std::vector<int>& faulty, bool refusing);
  std::string MeasureOnce(int answering, Measured* out);
  std::string CheckNodeCycle(int64_t answering, int64_t rowsBefore, int64_t totalsBefore);
  std::string CheckDomainCycle(int64_t answering, int64_t domainRowsBefore,
                               int64_t buyRowsBefore);
  int64_t Count(const char* table);

  const Options& options_;
  const int nodes_;
  TestDb db_;
  std::string scratchDir_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  std::unique_ptr<SharedState> shared_;
  std::unique_ptr<NodeStatJob> nodeJob_;
  std::unique_ptr<DomainStatJob> domainJob_;
  size_t concurrentInFlight_ = 0;
  RefusingPorts refusing_;
};

std::string CycleRig::SetUp(const std::string& scratchDir) {
  switch (db_.Create()) {
    case TestDb::Status::kReady:
      break;
    case TestDb::Status::kNoServer:
      return "no database: run eval \"$(scripts/testdb.sh start)\" first (or scripts/bench.sh)";
    case TestDb::Status::kFailed:
      return "cannot set up the database: " + db_.LastError();
  }
  std::string error = StartNodes();
  if (error.empty()) error = FillTables();
  if (!error.empty()) return error;

  scratchDir_ = scratchDir;
  error = StartJobs(options_.concurrent);
  if (!error.empty()) return error;
  concurrentInFlight_ = NodePoller(shared_.get(), NodeCommand::kRealtimeList).MaxInFlight();
  return "";
}

std::string CycleRig::StartJobs(int requestsInFlight) {
  if (shared_ && shared_->settings.maxRequestsInFlight == static_cast<uint32_t>(requestsInFlight)) {
    return "";
  }
  nodeJob_.reset();
  domainJob_.reset();
  if (shared_) shared_->CloseNodeMysql();
  Settings settings = LoadSettings(db_.iniPath());
  settings.maxRequestsInFlight = static_cast<uint32_t>(requestsInFlight);
  shared_ = std::make_unique<SharedState>(settings);
  // No restart.sh there: a watchdog launch at 06:10 finds nothing to run.
  shared_->programDir = scratchDir_;
  if (!shared_->ConnectNodeMysql().ok()) return "the node job cannot connect to the database";
  nodeJob_ = std::make_unique<NodeStatJob>(shared_.get());
  domainJob_ = std::make_unique<DomainStatJob>(shared_.get());
  domainJob_->ConnectAndLoad();
  if (domainJob_->connection() == nullptr) return "the domain job cannot connect to the database";
  if (domainJob_->domains().size() != static_cast<size_t>(options_.hosts)) {
    return "the domain job did not load the domains";
  }
  if (!nodeJob_->RunCycle(time(nullptr)) || !domainJob_->RunCycle(time(nullptr))) {
    return "a first cycle was cut short";
  }
  if (domainJob_->nodes().size() != static_cast<size_t>(nodes_)) {
    return "the domain job loaded " + std::to_string(domainJob_->nodes().size()) + " nodes";
  }
  for (const auto& node : domainJob_->nodes()) {
    if (node.second->domainRealtimes.size() != static_cast<size_t>(options_.hosts)) {
      return "node " + std::to_string(node.first) + " did not deliver its proxy list";
    }
  }
  return "";
}

std::string CycleRig::StartNodes() {
  std::string error;
  sim_ = StartSimulatedNodes(nodes_, kSimWorkers, options_.hosts, SteadyHostRates, &error);
  return sim_ ? "" : "nodesim: " + error;
}

std::string CycleRig::FillTables() {
  return db_.Exec(NodeAndDomainRowsSql(*sim_, nodes_, options_.hosts, kPurchases))
             ? ""
             : db_.LastError();
}

int64_t CycleRig::Count(const char* table) {
  TestDb::Cell cell = db_.QueryScalar(std::string("select count(*) from ") + table);
  return cell ? atoll(cell->c_str()) : -1;
}

// Switches the scenario's faults on, or every fault off again.
std::string CycleRig::SetFaults(const Scenario& scenario, const std::vector<int>& faulty,
                                bool on) {
  std::string error;
  bool ok = true;
  switch (scenario.fault) {
    case Fault::kNone:
      break;
    case Fault::kDelay: {
      nodesim::Fault delay;
      delay.delayMs = on ? 100 : 0;
      ok = sim_->SetFault(-1, delay, &error);
      break;
    }
    case Fault::kSilent: {
      nodesim::Fault silent;
      silent.delayMs = on ? kSilentMs : 0;
      for (int i : faulty) ok = ok && sim_->SetFault(i, silent, &error);
      break;
    }
    case Fault::kRefused:
      return PointRows(faulty, on);
  }
  return ok ? "" : "nodesim: " + error;
}

// Points the faulty nodes' rows at refusing ports, or back at their
// simulated nodes; both jobs read the rows again at each cycle.
std::string CycleRig::PointRows(const std::vector<int>& faulty, bool refusing) {
  std::string error = refusing ? refusing_.Hold(faulty.size()) : "";
  if (!error.empty()) return error;
  std::string sql;
  for (size_t k = 0; k < faulty.size(); ++k) {
    const int i = faulty[k];
    const int port = refusing ? refusing_.port(k) : sim_->NodePort(static_cast<size_t>(i));
    sql += "update videro_node set admin_port=" + std::to_string(port) +
           " where id=" + std::to_string(i + 1) + ";";
  }
  if (!refusing) refusing_.Release();
  return db_.Exec(sql) ? "" : db_.LastError();
}

std::string CycleRig::Measure(const Scenario& scenario, int requestsInFlight, Measured* out) {
  // The setting is constant on a registry: another one takes new jobs.
  std::string error = StartJobs(requestsInFlight);
  if (!error.empty()) return error;
  const std::vector<int> faulty = FaultyNodes(scenario, nodes_);
  error = SetFaults(scenario, faulty, true);
  if (!error.empty()) return error;
  out->nodes = nodes_;

  const auto start = std::chrono::steady_clock::now();
  for (int rep = 0; rep < options_.reps; ++rep) {
    if (rep > 0 && SecondsSince(start) >= options_.budgetSeconds) break;
    fprintf(stderr, "cycle_bench: %d nodes, %s, %d in flight, repetition %d\n", nodes_,
            scenario.name, requestsInFlight, rep + 1);
    error = MeasureOnce(nodes_ - static_cast<int>(faulty.size()), out);
    if (!error.empty()) break;
  }
  const std::string cleanupError = SetFaults(scenario, faulty, false);
  return error.empty() ? cleanupError : error;
}

std::string CycleRig::MeasureOnce(int answering, Measured* out) {
  sim_->AdvanceMs(kCycleGapMs);
  while (shared_->TakeSnapshot()) {
  }

  const int64_t rowsBefore = Count("realtime_list");
  const int64_t totalsBefore = Count("realtime_list_all");
  auto start = std::chrono::steady_clock::now();
  bool complete = nodeJob_->RunCycle(time(nullptr));
  double seconds = SecondsSince(start);
  if (!complete) return "the node cycle was cut short";
  std::string error = CheckNodeCycle(answering, rowsBefore, totalsBefore);
  if (!error.empty()) return error;
  out->nodeCycle.Add(seconds);

  const int64_t domainRowsBefore = Count("domain_stat_host_bandwidth");
  const int64_t buyRowsBefore = Count("domain_stat_product_bandwidth");
  start = std::chrono::steady_clock::now();
  complete = domainJob_->RunCycle(time(nullptr));
  seconds = SecondsSince(start);
  if (!complete) return "the domain cycle was cut short";
  error = CheckDomainCycle(answering, domainRowsBefore, buyRowsBefore);
  if (!error.empty()) return error;
  out->domainCycle.Add(seconds);
  return "";
}

std::string CycleRig::CheckNodeCycle(int64_t answering, int64_t rowsBefore,
                                     int64_t totalsBefore) {
  const int64_t rows = Count("realtime_list") - rowsBefore;
  const int64_t totals = Count("realtime_list_all") - totalsBefore;
  if (rows == answering && totals == 1) return "";
  return "the node cycle wrote " + std::to_string(rows) + " node rows and " +
         std::to_string(totals) + " totals rows, expected " + std::to_string(answering) +
         " and 1";
}

// Every domain and purchase got its row, and every answering node's every
// host was counted once and queued for the snapshot table (up to the
// queue's limit).
std::string CycleRig::CheckDomainCycle(int64_t answering, int64_t domainRowsBefore,
                                       int64_t buyRowsBefore) {
  const int64_t domainRows = Count("domain_stat_host_bandwidth") - domainRowsBefore;
  const int64_t buyRows = Count("domain_stat_product_bandwidth") - buyRowsBefore;
  const size_t queued = shared_->SnapshotQueueLength();
  const size_t expectedQueued =
      std::min(shared_->settings.snapshotLimit, static_cast<size_t>(answering * options_.hosts));
  if (domainRows == options_.hosts && buyRows == kPurchases && queued == expectedQueued) {
    return "";
  }
  return "the domain cycle wrote " + std::to_string(domainRows) + " domain rows and " +
         std::to_string(buyRows) + " purchase rows and queued " + std::to_string(queued) +
         " snapshots, expected " + std::to_string(options_.hosts) + ", " +
         std::to_string(kPurchases) + " and " + std::to_string(expectedQueued);
}

// A cell "median (min-max)" in seconds, scaled; "*" marks a subset figure.
std::string Cell(const Measured& m, const Samples& s) {
  char text[96];
  snprintf(text, sizeof text, "%s%.3f (%.3f-%.3f)", m.scale != 1 ? "*" : "",
           s.Median() * m.scale, s.Min() * m.scale, s.Max() * m.scale);
  return text;
}

std::string Ratio(const Measured& reference, const Samples& referenceSamples,
                  const Samples& concurrent) {
  char text[32];
  snprintf(text, sizeof text, "%.1fx", referenceSamples.Median() * reference.scale /
                                           concurrent.Median());
  return text;
}

void PrintCaseRows(FILE* out, const Options& options, const CaseResult& r) {
  const Measured& c = r.concurrent;
  const Measured& o = r.oneAtATime;
  fprintf(out, "%6d  %-13s %6d  %8d  %-26s %-26s %4zu\n", r.nodes, r.scenario->name, r.faulty,
          options.concurrent, Cell(c, c.nodeCycle).c_str(), Cell(c, c.domainCycle).c_str(),
          c.nodeCycle.count());
  fprintf(out, "%6s  %-13s %6s  %8d  %-26s %-26s %4zu", "", "", "", kOneAtATime,
          Cell(o, o.nodeCycle).c_str(), Cell(o, o.domainCycle).c_str(), o.nodeCycle.count());
  if (o.scale != 1) {
    fprintf(out, "  * %d-node subset x %.0f", o.nodes, o.scale);
  }
  fprintf(out, "\n%6s  %-13s %6s  %8s  %-26s %-26s\n", "", "", "", "ratio",
          Ratio(o, o.nodeCycle, c.nodeCycle).c_str(),
          Ratio(o, o.domainCycle, c.domainCycle).c_str());
}

// One line per target: the figure and whether it is met.
void PrintTargets(FILE* out, const std::vector<CaseResult>& results) {
  struct Target {
    Fault fault;
    bool domain;
    double limit;
  };
  const Target targets[] = {
      {Fault::kSilent, false, 6}, {Fault::kSilent, true, 10}, {Fault::kDelay, false, 2}};
  for (const CaseResult& r : results) {
    if (r.nodes != 1000) continue;
    for (const Target& t : targets) {
      if (r.scenario->fault != t.fault) continue;
      const double median =
          t.domain ? r.concurrent.domainCycle.Median() : r.concurrent.nodeCycle.Median();
      fprintf(out, "target: 1000 nodes, %s, %s cycle %.3f s (median), target <= %.0f s: %s\n",
              r.scenario->name, t.domain ? "domain" : "node", median, t.limit,
              median <= t.limit ? "met" : "NOT met");
    }
  }
}

void PrintTable(FILE* out, const Options& options, const std::vector<CaseResult>& results) {
  fprintf(out,
          "\nStatistics cycles: wall time of one cycle, real MariaDB, nodes in-process over\n"
          "loopback HTTP (simulator with %d worker threads in the same process), %d hosts\n"
          "per node (= domains), %d purchases. 'in flight' is max_requests_in_flight: %d\n"
          "(concurrent) and %d (one node after another). Seconds: median (min-max) over\n"
          "the repetitions. A silent node reads the request and sends nothing for %d s\n"
          "(the service gives up after 5 s); a refusing node's port is bound but not\n"
          "listening. Fixed sleeps inside a cycle are included: node cycle 10 ms,\n"
          "domain cycle 30 ms.\n"
          "* = measured on a rig of fewer nodes (same share of faulty nodes) and\n"
          "    multiplied by nodes / subset nodes, as noted on the line; ratio uses it.\n",
          kSimWorkers, options.hosts, kPurchases, options.concurrent, kOneAtATime,
          kSilentMs / 1000);
  fprintf(out, "%6s  %-13s %6s  %8s  %-26s %-26s %4s\n", "nodes", "answers", "faulty",
          "inflight", "node cycle s", "domain cycle s", "reps");
  for (const CaseResult& r : results) PrintCaseRows(out, options, r);
  PrintTargets(out, results);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: cycle_bench [--nodes 1000] [--hosts 20] [--reps 3] [--budget S]\n"
            "                   [--subset 100] [--concurrent 256]\n");
    return 2;
  }
  // The simulated nodes (a listening socket each, one per connection) and
  // the service's requests share this process: more than 1024 descriptors.
  const uint64_t descriptors = platform::RaiseDescriptorLimit();
  BenchEnv env("cycle_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  fprintf(env.table(), "descriptors: soft limit raised to the hard limit, %llu\n",
          static_cast<unsigned long long>(descriptors));

  std::unique_ptr<CycleRig> subsetRig;
  std::vector<CaseResult> results;
  for (int nodes : options.nodes) {
    fprintf(stderr, "cycle_bench: setting up %d nodes\n", nodes);
    CycleRig rig(options, nodes);
    std::string error = rig.SetUp(env.dir());
    if (!error.empty()) return env.Fail(std::to_string(nodes) + " nodes: " + error);
    fprintf(env.table(), "%d nodes: %zu requests in flight allowed at the concurrent setting\n",
            nodes, rig.ConcurrentInFlight());
    for (const Scenario& scenario : kScenarios) {
      CaseResult result;
      result.nodes = nodes;
      result.scenario = &scenario;
      result.faulty = static_cast<int>(FaultyNodes(scenario, nodes).size());
      error = rig.Measure(scenario, options.concurrent, &result.concurrent);
      CycleRig* reference = &rig;
      if (error.empty() && scenario.slowOneAtATime && options.subset > 0 &&
          options.subset < nodes) {
        if (!subsetRig) {
          fprintf(stderr, "cycle_bench: setting up the %d-node subset\n", options.subset);
          subsetRig = std::make_unique<CycleRig>(options, options.subset);
          error = subsetRig->SetUp(env.dir());
        }
        reference = subsetRig.get();
        result.oneAtATime.scale = static_cast<double>(nodes) / options.subset;
      }
      if (error.empty()) error = reference->Measure(scenario, kOneAtATime, &result.oneAtATime);
      if (!error.empty()) {
        return env.Fail(std::to_string(nodes) + " nodes, " + scenario.name + ": " + error);
      }
      results.push_back(std::move(result));
    }
  }
  PrintTable(env.table(), options, results);
  env.PrintLoadAfter();
  return 0;
}
