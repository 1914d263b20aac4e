// cycle_bench: wall time of one node statistics cycle (RunNodeCycle) and of
// one domain statistics cycle (DomainStatJob::RunCycle, never the first,
// which only collects) against the real database and N simulated nodes
// served in this process over loopback HTTP. Three node behaviours: prompt
// answers, every answer delayed by 20 ms, and 5% of the nodes down
// (refusing connections).
//
// Every node serves the same hosts, each of which is a domain of group 1 in
// videro_domain, spread over a few purchases. Between two measured cycles
// the nodes' time moves on by 60 s and the snapshot queue is emptied, as
// the snapshot job would. Each measured cycle is checked for what it must
// have done (rows written, entries merged), so a cycle that silently failed
// is never reported as fast.
//
// Usage: cycle_bench [--nodes 10,100,1000] [--hosts 20] [--reps 5]
//                    [--budget SECONDS]
// --budget bounds the repetitions of one case (at least one always runs).
// Needs the environment that scripts/testdb.sh start prints.
#include <json/json.h>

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
#include "sim_nodes.h"
#include "node_sim.h"
#include "samples.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

constexpr int kPurchases = 5;
constexpr int64_t kCycleGapMs = 60000;

struct Options {
  std::vector<int> nodes = {10, 100, 1000};
  int hosts = 20;
  int reps = 5;
  double budgetSeconds = 30;
};

struct Scenario {
  const char* name;
  int delayMs;
  bool someDown;  // 5% of the nodes refuse connections
};

const Scenario kScenarios[] = {
    {"prompt", 0, false},
    {"20 ms delay", 20, false},
    {"5% down", 0, true},
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--nodes") {
      o->nodes.clear();
      for (const char* p = value; *p != '\0';) {
        char* end = nullptr;
        long n = strtol(p, &end, 10);
        if (end == p || n < 1 || n > 10000) return false;
        o->nodes.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return false;
      }
    } else if (key == "--hosts") {
      o->hosts = atoi(value);
    } else if (key == "--reps") {
      o->reps = atoi(value);
    } else if (key == "--budget") {
      o->budgetSeconds = atof(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !o->nodes.empty() && o->hosts >= 1 && o->hosts <= 10000 &&
         o->reps >= 1 && o->budgetSeconds >= 0;
}

// The measurements of one case.
struct CaseResult {
  int nodes = 0;
  const Scenario* scenario = nullptr;
  int down = 0;
  Samples nodeCycle;
  Samples domainCycle;
};

// One database, N simulated nodes and the registry of both jobs.
class CycleRig {
 public:
  CycleRig(const Options& options, int nodes) : options_(options), nodes_(nodes) {}
  ~CycleRig() {
    if (cdn_) {
      cdn_->CloseNodeMysql();
      cdn_->domainMysql.reset();
    }
    if (sim_) sim_->Stop();
  }

  // Creates the database, starts the nodes, fills the tables, connects both
  // jobs and runs one cycle of each (logins, first readings). Empty on
  // success, else what failed.
  std::string SetUp(const std::string& scratchDir);
  // Measures the scenario; empty on success.
  std::string Measure(const Scenario& scenario, CaseResult* result);

 private:
  std::string StartNodes();
  std::string FillTables();
  std::string MeasureOnce(int down, CaseResult* result);
  int64_t Count(const char* table);

  const Options& options_;
  const int nodes_;
  TestDb db_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  std::unique_ptr<VidERO> cdn_;
  std::unique_ptr<DomainStatJob> domainJob_;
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

  cdn_ = std::make_unique<VidERO>(db_.iniPath());
  // No restart.sh there: a watchdog launch at 06:10 finds nothing to run.
  cdn_->programDir = scratchDir;
  if (!cdn_->ConnectNodeMysql()) return "the node job cannot connect to the database";
  domainJob_ = std::make_unique<DomainStatJob>(cdn_.get());
  domainJob_->ConnectAndLoad();
  if (!cdn_->domainMysql) return "the domain job cannot connect to the database";
  if (cdn_->domainMap.size() != static_cast<size_t>(options_.hosts)) {
    return "the domain job did not load the domains";
  }
  RunNodeCycle(cdn_.get(), time(nullptr));
  domainJob_->RunCycle(time(nullptr));
  for (const auto& node : cdn_->domainNodeMap) {
    if (node.second->domainRealtimes.size() != static_cast<size_t>(options_.hosts)) {
      return "node " + std::to_string(node.first) + " did not deliver its proxy list";
    }
  }
  return "";
}

std::string CycleRig::StartNodes() {
  std::string error;
  auto setHost = [](int i, Json::Value* h) {
    (*h)["download"] = Json::Int64(125000) * (i + 1);
    (*h)["upload"] = Json::Int64(12500) * (i + 1);
    (*h)["request"] = 10 + i;
    (*h)["ip"] = 1;
  };
  sim_ = StartSimulatedNodes(nodes_, 4, options_.hosts, setHost, &error);
  return sim_ ? "" : "nodesim: " + error;
}

std::string CycleRig::FillTables() {
  std::string sql = "insert into videro_node(id,name,ip,admin_port,password,groupid) values";
  for (int i = 0; i < nodes_; ++i) {
    sql += (i == 0 ? "(" : ",(") + std::to_string(i + 1) + ",'node" + std::to_string(i + 1) +
           "','" + sim_->NodeAddress(i) + "'," + std::to_string(sim_->NodePort(i)) + ",'pw',1)";
  }
  sql += ";insert into videro_buy(id,username,product_id) values";
  for (int b = 1; b <= kPurchases; ++b) {
    sql += (b == 1 ? "(" : ",(") + std::to_string(b) + ",'user" + std::to_string(b) + "',1)";
  }
  sql += ";insert into videro_domain(id,hostname,username,buy_id,group_id) values";
  for (int i = 0; i < options_.hosts; ++i) {
    int buy = 1 + i % kPurchases;
    sql += (i == 0 ? "(" : ",(") + std::to_string(i + 1) + ",'" + HostName(i) + "','user" +
           std::to_string(buy) + "'," + std::to_string(buy) + ",1)";
  }
  return db_.Exec(sql) ? "" : db_.LastError();
}

int64_t CycleRig::Count(const char* table) {
  TestDb::Cell cell = db_.QueryScalar(std::string("select count(*) from ") + table);
  return cell ? atoll(cell->c_str()) : -1;
}

std::string CycleRig::Measure(const Scenario& scenario, CaseResult* result) {
  std::string error;
  nodesim::Fault fault;
  fault.delayMs = scenario.delayMs;
  if (!sim_->SetFault(-1, fault, &error)) return "nodesim: " + error;
  std::vector<int> down;
  if (scenario.someDown) {
    // 5%, at least one, spread over the id range.
    int count = std::max(1, static_cast<int>(std::lround(nodes_ * 0.05)));
    for (int k = 0; k < count; ++k) down.push_back(k * nodes_ / count);
  }
  for (int i : down) {
    if (!sim_->SetDown(i, true, &error)) return "nodesim: " + error;
  }
  result->nodes = nodes_;
  result->scenario = &scenario;
  result->down = static_cast<int>(down.size());

  const auto start = std::chrono::steady_clock::now();
  for (int rep = 0; rep < options_.reps; ++rep) {
    if (rep > 0 && SecondsSince(start) >= options_.budgetSeconds) break;
    fprintf(stderr, "cycle_bench: %d nodes, %s, repetition %d\n", nodes_, scenario.name,
            rep + 1);
    error = MeasureOnce(result->down, result);
    if (!error.empty()) break;
  }

  std::string cleanupError;
  for (int i : down) {
    if (!sim_->SetDown(i, false, &cleanupError) && error.empty()) error = "nodesim: " + cleanupError;
  }
  if (!sim_->SetFault(-1, nodesim::Fault(), &cleanupError) && error.empty()) {
    error = "nodesim: " + cleanupError;
  }
  return error;
}

std::string CycleRig::MeasureOnce(int down, CaseResult* result) {
  sim_->AdvanceMs(kCycleGapMs);
  while (cdn_->TakeSnapshot()) {
  }
  const int64_t answering = nodes_ - down;

  int64_t rowsBefore = Count("realtime_list");
  int64_t totalsBefore = Count("realtime_list_all");
  auto start = std::chrono::steady_clock::now();
  bool complete = RunNodeCycle(cdn_.get(), time(nullptr));
  double seconds = SecondsSince(start);
  if (!complete) return "the node cycle was cut short";
  int64_t rows = Count("realtime_list") - rowsBefore;
  if (rows != answering || Count("realtime_list_all") != totalsBefore + 1) {
    return "the node cycle wrote " + std::to_string(rows) + " node rows, expected " +
           std::to_string(answering);
  }
  result->nodeCycle.Add(seconds);

  int64_t domainRowsBefore = Count("domain_stat_host_bandwidth");
  int64_t buyRowsBefore = Count("domain_stat_product_bandwidth");
  start = std::chrono::steady_clock::now();
  complete = domainJob_->RunCycle(time(nullptr));
  seconds = SecondsSince(start);
  if (!complete) return "the domain cycle was cut short";
  int64_t domainRows = Count("domain_stat_host_bandwidth") - domainRowsBefore;
  int64_t buyRows = Count("domain_stat_product_bandwidth") - buyRowsBefore;
  // Every answering node's every host was counted once and queued (up to
  // the queue's limit).
  size_t expectedQueued = std::min<size_t>(VidERO::kSnapshotQueueLimit,
                                           static_cast<size_t>(answering * options_.hosts));
  if (domainRows != options_.hosts || buyRows != kPurchases ||
      cdn_->snapshotQueue.size() != expectedQueued) {
    return "the domain cycle wrote " + std::to_string(domainRows) + " domain rows and " +
           std::to_string(buyRows) + " purchase rows and queued " +
           std::to_string(cdn_->snapshotQueue.size()) + " snapshots, expected " +
           std::to_string(options_.hosts) + ", " + std::to_string(kPurchases) + " and " +
           std::to_string(expectedQueued);
  }
  result->domainCycle.Add(seconds);
  return "";
}

void PrintTable(FILE* out, const Options& options, const std::vector<CaseResult>& results) {
  fprintf(out,
          "\nStatistics cycles: wall time of one cycle, real MariaDB, nodes in-process over\n"
          "loopback HTTP, %d hosts per node (= domains), %d purchases. Seconds: median\n"
          "(min-max) over the repetitions; ms/node = median / nodes. Fixed sleeps inside\n"
          "a cycle are included: node cycle 10 ms, domain cycle 30 ms.\n",
          options.hosts, kPurchases);
  fprintf(out, "%6s  %-12s %5s  %-26s %8s  %-26s %8s  %4s\n", "nodes", "answers", "down",
          "node cycle s", "ms/node", "domain cycle s", "ms/node", "reps");
  for (const CaseResult& r : results) {
    char node[64], domain[64];
    snprintf(node, sizeof node, "%.3f (%.3f-%.3f)", r.nodeCycle.Median(), r.nodeCycle.Min(),
             r.nodeCycle.Max());
    snprintf(domain, sizeof domain, "%.3f (%.3f-%.3f)", r.domainCycle.Median(),
             r.domainCycle.Min(), r.domainCycle.Max());
    fprintf(out, "%6d  %-12s %5d  %-26s %8.2f  %-26s %8.2f  %4zu\n", r.nodes, r.scenario->name,
            r.down, node, r.nodeCycle.Median() * 1000 / r.nodes, domain,
            r.domainCycle.Median() * 1000 / r.nodes, r.nodeCycle.count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: cycle_bench [--nodes 10,100,1000] [--hosts 20] [--reps 5] [--budget S]\n");
    return 2;
  }
  BenchEnv env("cycle_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  std::vector<CaseResult> results;
  for (int nodes : options.nodes) {
    fprintf(stderr, "cycle_bench: setting up %d nodes\n", nodes);
    CycleRig rig(options, nodes);
    std::string error = rig.SetUp(env.dir());
    if (!error.empty()) return env.Fail(std::to_string(nodes) + " nodes: " + error);
    for (const Scenario& scenario : kScenarios) {
      CaseResult result;
      error = rig.Measure(scenario, &result);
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
