// memory_bench: resident size of the statistics jobs' state for N nodes x M
// hosts (default 1000 x 1000, a million stored host entries), and the bytes
// one stored host entry costs. Two measurements, each in a fresh child
// process (this program with --child-merge or --child-jobs) that reports
// VmRSS and VmHWM from /proc/self/status at each stage; the parent prints
// the tables. Before each reading freed memory goes back to the system
// (malloc_trim), so a figure is what the state holds, not what a freed
// transient left behind.
//
// 1. The state built through the merge, no I/O: the node job's and the
//    domain job's node records, the domains and purchases, then one proxy
//    list per node (every host stored), then a second one (every host
//    counted: the snapshot queue fills up to its limit and every node's
//    shares are held until all nodes are in, as in a domain cycle), then
//    the queue written out. Besides the resident size it breaks one stored
//    entry down into its heap blocks (key text, map node holding the entry).
// 2. The jobs themselves over loopback (needs the environment that
//    scripts/testdb.sh start prints; skipped without it): a NodeStatJob and
//    a DomainStatJob with their database connections run two cycles each
//    against N simulated nodes served by this (parent) process: the whole
//    service's state but for its threads and the status listener. Their log
//    (a summary line per cycle) goes to jobs-log/ in the scratch directory,
//    which is kept when the measurement fails.
//
// Usage: memory_bench [--nodes 1000] [--hosts 1000] [--skip-jobs]
#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "config/config.h"
#include "log/logger.h"
#include "node_sim.h"
#include "platform/process.h"
#include "sim_nodes.h"
#include "stat/domain_stat.h"
#include "stat/merge.h"
#include "stat/node_stat.h"
#include "store/registry.h"
#include "test_db.h"

namespace {

constexpr int32_t kGroup = 1;
constexpr int kPurchases = 100;
constexpr int64_t kListGapMs = 60000;

struct Options {
  int nodes = 1000;
  int hosts = 1000;
  bool jobs = true;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--skip-jobs") {
      o->jobs = false;
    } else if (key == "--nodes" && i + 1 < argc) {
      o->nodes = atoi(argv[++i]);
    } else if (key == "--hosts" && i + 1 < argc) {
      o->hosts = atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return o->nodes >= 1 && o->nodes <= 10000 && o->hosts >= 1 && o->hosts <= 100000;
}

// ---- In the child ----

// Bytes the heap has handed out and not taken back.
int64_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// The heap block behind p: usable bytes plus the block's size word.
int64_t BlockBytes(const void* p) {
  return static_cast<int64_t>(malloc_usable_size(const_cast<void*>(p)) + sizeof(size_t));
}

// The child's figures go to its original standard output as "key value"
// lines; the console lines of the service's code go to /dev/null.
class Report {
 public:
  Report() {
    const int fd = dup(STDOUT_FILENO);
    out_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (freopen("/dev/null", "w", stdout) == nullptr) out_ = nullptr;
  }
  bool ok() const { return out_ != nullptr; }
  void Value(const char* key, int64_t value) {
    fprintf(out_, "%s %" PRId64 "\n", key, value);
  }
  // "stage.<name>.rss" and "stage.<name>.hwm".
  void Stage(const char* name) {
    malloc_trim(0);
    const ResidentKb r = ReadResident();
    fprintf(out_, "stage.%s.rss %" PRId64 "\nstage.%s.hwm %" PRId64 "\n", name, r.rss, name,
            r.hwm);
  }
  int Fail(const std::string& error) {
    fprintf(stderr, "memory_bench child: %s\n", error.c_str());
    return 1;
  }
  int Close() { return fclose(out_) == 0 ? 0 : 1; }

 private:
  FILE* out_ = nullptr;
};

void FillNode(NodeRecord* node, int32_t id) {
  node->id = id;
  node->groupId = kGroup;
  snprintf(node->name, sizeof node->name, "node%d", id);
  snprintf(node->ip, sizeof node->ip, "10.%d.%d.1", id / 256, id % 256);
  node->adminPort = NodeRecord::kDefaultAdminPort;
  CopyField(node->password, "pw");
  snprintf(node->sessionId, sizeof node->sessionId, "session-%d", id);
  node->stale = false;
}

// One proxy-list entry for host i at node time ms (counters grow with it).
void FillEntry(int host, int64_t ms, ProxyEntry* entry) {
  const std::string name = HostName(host);
  CopyField(entry->host, name.c_str());
  entry->no = host + 1;
  entry->proxyId = host + 1;
  entry->groupId = kGroup;
  CopyField(entry->startTime, "2026-12-1 0:0:0");
  CopyField(entry->endTime, "2026-12-1 0:5:0");
  entry->requestCount = 1000 + ms / 100;
  entry->uploadCount = 100000 + ms * 10;
  entry->downloadCount = 10000000 + ms * 1000;
  entry->ipCount = 10;
  entry->currentTickCount = 10000000 + ms;
}

// --child-merge <ini> <nodes> <hosts>
int RunChildMerge(char** argv) {
  Report report;
  if (!report.ok()) return 1;
  const int nodes = atoi(argv[3]);
  const int hosts = atoi(argv[4]);
  SharedState shared(argv[2]);
  report.Stage("start");

  NodeMap nodeJobNodes, domainJobNodes;
  DomainMap domains;
  BuyMap buys;
  for (int32_t id = 1; id <= nodes; ++id) {
    FillNode((nodeJobNodes[id] = std::make_unique<NodeRecord>()).get(), id);
    FillNode((domainJobNodes[id] = std::make_unique<NodeRecord>()).get(), id);
  }
  for (int i = 0; i < hosts; ++i) {
    auto domain = std::make_unique<DomainRecord>();
    domain->id = i + 1;
    domain->hostname = HostName(i);
    domain->buyId = 1 + i % kPurchases;
    domain->groupId = kGroup;
    domain->stale = 0;
    domains[MakeDomainKey(domain->hostname.c_str(), kGroup)] = std::move(domain);
  }
  for (int32_t b = 1; b <= kPurchases; ++b) {
    auto buy = std::make_unique<Purchase>();
    buy->id = b;
    buys[b] = std::move(buy);
  }
  report.Stage("records");

  // Two lists per node, as two domain cycles: the first stores, the second
  // counts (the shares of every node held until all are in).
  const int64_t heapBefore = HeapInUse();
  ProxyEntry entry;
  for (uint32_t cycle = 1; cycle <= 2; ++cycle) {
    std::vector<NodeShares> shares(static_cast<size_t>(nodes));
    size_t index = 0;
    for (auto& node : domainJobNodes) {
      for (int i = 0; i < hosts; ++i) {
        FillEntry(i, kListGapMs * cycle, &entry);
        MergeProxyEntry(node.second.get(), entry, MergeContext{&domains, &shared, cycle},
                        &shares[index]);
      }
      DropIdleEntries(node.second.get(), cycle, shared.settings.hostIdleCycles);
      ++index;
    }
    if (cycle == 1) {
      report.Value("heap_per_entry_x1000",
                   (HeapInUse() - heapBefore) * 1000 / (int64_t{nodes} * hosts));
      report.Stage("stored");
      continue;
    }
    int64_t counted = 0;
    for (const NodeShares& s : shares) counted += static_cast<int64_t>(s.size());
    report.Value("counted", counted);
    report.Stage("counting");  // the shares still held
    for (const NodeShares& s : shares) s.AddToDomains();
  }
  report.Value("queued", static_cast<int64_t>(shared.SnapshotQueueLength()));
  report.Value("dropped", static_cast<int64_t>(shared.SnapshotDrops()));
  report.Stage("queue_full");
  while (shared.TakeSnapshot()) {
  }
  report.Stage("queue_written");

  int64_t stored = 0;
  for (const auto& node : domainJobNodes) {
    stored += static_cast<int64_t>(node.second->domainRealtimes.size());
  }
  report.Value("stored", stored);
  const auto& first = *domainJobNodes.begin()->second->domainRealtimes.begin();
  report.Value("sizeof_record", sizeof(StoredProxyEntry));
  // A key longer than the string's own buffer lives in a heap block.
  const char* keyText = first.first.data();
  const char* keyObject = reinterpret_cast<const char*>(&first.first);
  const bool keyOnHeap = keyText < keyObject || keyText >= keyObject + sizeof(first.first);
  report.Value("key_chars", static_cast<int64_t>(first.first.size()));
  report.Value("key_block", keyOnHeap ? BlockBytes(first.first.data()) : 0);
  report.Value("sizeof_map_value", sizeof(first));
  return report.Close();
}

// Moves the simulator's time on through its control endpoint.
bool AdvanceSimulator(const std::string& controlPort) {
  http::Request http;
  http.set_collect_body(1);
  http.SetPostData("{\"ms\":" + std::to_string(kListGapMs) + "}");
  return http.Send("http://127.0.0.1:" + controlPort + "/advance").ok() &&
         strstr(http.Body(), "\"ok\":true") != nullptr;
}

// The domain job's stored entries, and the nodes whose entries its latest
// cycle listed (a node that answered lists every one of its hosts).
struct Listed {
  size_t nodes = 0;
  size_t entries = 0;
};

Listed CountListed(const NodeMap& nodes) {
  uint32_t latest = 0;
  for (const auto& node : nodes) {
    for (const auto& entry : node.second->domainRealtimes) {
      latest = std::max(latest, entry.second.listedCycle);
    }
  }
  Listed out;
  for (const auto& node : nodes) {
    const auto& entries = node.second->domainRealtimes;
    out.entries += entries.size();
    if (!entries.empty() && entries.begin()->second.listedCycle == latest) ++out.nodes;
  }
  return out;
}

// Up to this many first cycles until every node's hosts are stored.
constexpr int kMaxFirstCycles = 5;

// --child-jobs <ini> <nodes> <hosts> <control port> <log directory>
int RunChildJobs(char** argv) {
  Report report;
  if (!report.ok()) return 1;
  // The jobs' summary line per cycle says which nodes failed and how.
  if (g_log.Open(argv[6]) != 1) return report.Fail(std::string("cannot open a log in ") + argv[6]);
  platform::RaiseDescriptorLimit();  // a connection per node in flight
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return report.Fail("curl_global_init");
  const size_t nodes = static_cast<size_t>(atoi(argv[3]));
  const size_t hosts = static_cast<size_t>(atoi(argv[4]));
  int status = 1;
  {
    SharedState shared(argv[2]);
    report.Stage("start");
    if (!shared.ConnectNodeMysql().ok()) return report.Fail("the node job cannot connect");
    NodeStatJob nodeJob(&shared);
    DomainStatJob domainJob(&shared);
    domainJob.ConnectAndLoad();
    if (domainJob.connection() == nullptr) return report.Fail("the domain job cannot connect");
    report.Stage("connected");
    auto cycle = [&](bool advance) {
      return (!advance || AdvanceSimulator(argv[5])) && nodeJob.RunCycle(time(nullptr)) &&
             domainJob.RunCycle(time(nullptr));
    };

    int firstCycles = 0;
    Listed listed;
    while (listed.entries < nodes * hosts && firstCycles < kMaxFirstCycles) {
      if (!cycle(firstCycles > 0)) return report.Fail("a first cycle failed");
      ++firstCycles;
      listed = CountListed(domainJob.nodes());
    }
    // Nodes that timed out in every first cycle have nothing stored; the
    // figures per entry count the entries really stored, and the table says
    // how many nodes that left out.
    if (nodeJob.nodes().size() != nodes || listed.entries == 0 || listed.entries % hosts != 0) {
      return report.Fail("after " + std::to_string(firstCycles) + " cycles the jobs hold " +
                         std::to_string(nodeJob.nodes().size()) + " nodes and " +
                         std::to_string(listed.entries) + " stored entries");
    }
    while (shared.TakeSnapshot()) {
    }
    report.Stage("first_cycle");
    report.Value("first_cycles", firstCycles);
    report.Value("stored", static_cast<int64_t>(listed.entries));

    if (!cycle(true)) return report.Fail("the counting cycle failed");
    report.Stage("counting_cycle");
    listed = CountListed(domainJob.nodes());
    const size_t queued = shared.SnapshotQueueLength();
    if (listed.nodes == 0 ||
        queued != std::min(shared.settings.snapshotLimit, listed.nodes * hosts)) {
      return report.Fail("the counting cycle listed " + std::to_string(listed.nodes) +
                         " nodes and queued " + std::to_string(queued) + " entries");
    }
    report.Value("answered", static_cast<int64_t>(listed.nodes));
    report.Value("queued", static_cast<int64_t>(queued));
    while (shared.TakeSnapshot()) {
    }
    report.Stage("queue_written");
    shared.CloseNodeMysql();
    status = report.Close();
  }
  g_log.Close();
  curl_global_cleanup();
  return status;
}

// ---- In the parent ----

// Runs this program with args; *values gets its "key value" lines.
std::string RunChild(const std::vector<std::string>& args, std::map<std::string, int64_t>* values) {
  std::vector<std::string> command = {platform::ExecutablePath()};
  command.insert(command.end(), args.begin(), args.end());
  std::string out;
  if (platform::RunProgram(command, kChildTimeoutMs, &out) != 0) {
    return "the child " + args[0] + " failed";
  }
  std::istringstream lines(out);
  std::string key;
  int64_t value = 0;
  while (lines >> key >> value) (*values)[key] = value;
  return "";
}

// The figures the parent reads; a missing key is a failed child.
class Figures {
 public:
  explicit Figures(std::map<std::string, int64_t> values) : values_(std::move(values)) {}
  int64_t operator[](const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) missing_ = key;
    return it == values_.end() ? 0 : it->second;
  }
  double Mib(const std::string& stage) const { return (*this)["stage." + stage + ".rss"] / 1024.0; }
  const std::string& missing() const { return missing_; }

 private:
  const std::map<std::string, int64_t> values_;
  mutable std::string missing_;
};

// "text  <VmRSS> MiB  (+<growth since from>)  peak <VmHWM so far>".
void PrintStage(FILE* out, const Figures& f, const char* stage, const char* text,
                const char* from) {
  fprintf(out, "  %-50s %7.1f", text, f.Mib(stage));
  char growth[32] = "";
  if (from != nullptr) snprintf(growth, sizeof growth, "%+.1f", f.Mib(stage) - f.Mib(from));
  fprintf(out, " %8s %7.1f\n", growth, f[std::string("stage.") + stage + ".hwm"] / 1024.0);
}

void PrintStageHeader(FILE* out) {
  fprintf(out, "  %-50s %7s %8s %7s\n", "stage (MiB)", "VmRSS", "growth", "VmHWM");
}

void PrintMerge(FILE* out, const Options& o, const Figures& f) {
  const double entries = static_cast<double>(f["stored"]);
  const double rssPerEntry = (f["stage.stored.rss"] - f["stage.records.rss"]) * 1024.0 / entries;
  const double heapPerEntry = f["heap_per_entry_x1000"] / 1000.0;
  fprintf(out,
          "\n1. State built through the merge (no I/O), %d nodes x %d hosts, in a fresh\n"
          "   process. VmRSS after each stage (freed memory returned first); growth from\n"
          "   the stage the line names; VmHWM = peak so far.\n",
          o.nodes, o.hosts);
  PrintStageHeader(out);
  PrintStage(out, f, "start", "libraries and the registry", nullptr);
  PrintStage(out, f, "records", "node records of both jobs, domains, purchases", "start");
  PrintStage(out, f, "stored", "one list per node: every host entry stored", "records");
  PrintStage(out, f, "counting", "second list counted, all nodes' shares held", "stored");
  PrintStage(out, f, "queue_full", "shares added to domains, snapshot queue full", "stored");
  PrintStage(out, f, "queue_written", "queue written out (steady state)", "stored");
  fprintf(out, "  stored entries %.0f, counted %" PRId64 ", queued %" PRId64
               " (the queue's limit), dropped %" PRId64 "\n",
          entries, f["counted"], f["queued"], f["dropped"]);
  fprintf(out,
          "  bytes per stored host entry: %.0f (RSS growth / entries), %.1f (heap bytes\n"
          "  in use / entries); target <= 300\n",
          rssPerEntry, heapPerEntry);
  const int64_t key = f["key_block"];
  fprintf(out,
          "  one stored entry's heap blocks: key text %" PRId64 " B (%" PRId64
          " chars), map node %.1f B\n  (by difference; its value is %" PRId64
          " B: key string object + the entry\n  (sizeof(StoredProxyEntry) %" PRId64
          "), plus the tree links)\n",
          key, f["key_chars"], heapPerEntry - static_cast<double>(key), f["sizeof_map_value"],
          f["sizeof_record"]);
  fprintf(out, "  snapshot queue at its limit: %.0f B per waiting pair\n",
          (f["stage.queue_full.rss"] - f["stage.queue_written.rss"]) * 1024.0 /
              static_cast<double>(f["queued"]));
}

void PrintJobs(FILE* out, const Options& o, const Figures& f) {
  fprintf(out,
          "\n2. The jobs over loopback (NodeStatJob + DomainStatJob with their database\n"
          "   connections, real HTTP and parsing, %u requests in flight), %d nodes x %d\n"
          "   hosts, in a fresh process. First cycles until every node's hosts were\n"
          "   stored (at most %d; %" PRId64 " ran, %" PRId64 " of %d nodes stored), then one\n"
          "   counting cycle of each job in which %" PRId64 " of %d nodes answered in time.\n"
          "   The snapshot queue is emptied before the first reading. Columns as in 1.\n",
          kDefaultRequestsInFlight, o.nodes, o.hosts, kMaxFirstCycles, f["first_cycles"],
          f["stored"] / o.hosts, o.nodes, f["answered"], o.nodes);
  PrintStageHeader(out);
  PrintStage(out, f, "start", "libraries and the registry", nullptr);
  PrintStage(out, f, "connected", "connections, domains and purchases loaded", "start");
  PrintStage(out, f, "first_cycle", "first cycles: host entries stored", "connected");
  PrintStage(out, f, "counting_cycle", "counting cycles: snapshot queue full",
             "first_cycle");
  PrintStage(out, f, "queue_written", "queue written out (steady state)", "first_cycle");
  fprintf(out, "  stored entries %" PRId64 ", queued %" PRId64 " (the queue's limit)\n",
          f["stored"], f["queued"]);
  fprintf(out,
          "  bytes per stored host entry: %.0f (first cycles' growth, node records\n"
          "  included, / entries)\n",
          (f["stage.first_cycle.rss"] - f["stage.connected.rss"]) * 1024.0 /
              static_cast<double>(f["stored"]));
}

// The jobs' summary line of each cycle, from their log.
void PrintCycleSummaries(FILE* out, const std::string& logPath) {
  std::ifstream in(logPath);
  std::string line;
  fprintf(out, "  the jobs' cycles (their log's summary lines):\n");
  while (std::getline(in, line)) {
    const size_t at = line.find("notice: ");
    if (at != std::string::npos && line.find(" cycle,asked=") != std::string::npos) {
      fprintf(out, "    %s\n", line.c_str() + at + 8);
    }
  }
}

// Starts the simulated nodes and a database listing them, runs the jobs'
// child and reads its figures.
std::string MeasureJobs(const Options& o, const std::string& logDir,
                        std::map<std::string, int64_t>* values) {
  TestDb db;
  switch (db.Create()) {
    case TestDb::Status::kReady:
      break;
    case TestDb::Status::kNoServer:
      return "skip";
    case TestDb::Status::kFailed:
      return "cannot set up the database: " + db.LastError();
  }
  std::string error;
  std::unique_ptr<nodesim::NodeSim> sim = StartSimulatedNodes(o.nodes, 8, o.hosts, SteadyHostRates, &error);
  if (!sim) return "nodesim: " + error;
  std::string sql = "insert into videro_node(id,name,ip,admin_port,password,groupid) values";
  for (int i = 0; i < o.nodes; ++i) {
    sql += (i == 0 ? "(" : ",(") + std::to_string(i + 1) + ",'node" + std::to_string(i + 1) +
           "','" + sim->NodeAddress(i) + "'," + std::to_string(sim->NodePort(i)) + ",'pw',1)";
  }
  sql += ";insert into videro_domain(id,hostname,username,buy_id,group_id) values";
  for (int i = 0; i < o.hosts; ++i) {
    sql += (i == 0 ? "(" : ",(") + std::to_string(i + 1) + ",'" + HostName(i) + "','user'," +
           std::to_string(1 + i % kPurchases) + ",1)";
  }
  sql += ";insert into videro_buy(id,username,product_id) values";
  for (int b = 1; b <= kPurchases; ++b) {
    sql += (b == 1 ? "(" : ",(") + std::to_string(b) + ",'user',1)";
  }
  if (!db.Exec(sql)) return db.LastError();
  error = RunChild({"--child-jobs", db.iniPath(), std::to_string(o.nodes),
                    std::to_string(o.hosts), std::to_string(sim->control_port()), logDir},
                   values);
  sim->Stop();
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--child-merge") == 0) return RunChildMerge(argv);
  if (argc == 7 && strcmp(argv[1], "--child-jobs") == 0) return RunChildJobs(argv);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr, "usage: memory_bench [--nodes 1000] [--hosts 1000] [--skip-jobs]\n");
    return 2;
  }
  // The simulated nodes: a listening socket each.
  platform::RaiseDescriptorLimit();
  BenchEnv env("memory_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  FILE* out = env.table();

  fprintf(stderr, "memory_bench: the state through the merge\n");
  std::map<std::string, int64_t> merge;
  // No such file: the registry takes its defaults.
  std::string error = RunChild({"--child-merge", env.dir() + "davoruv.ini",
                                std::to_string(options.nodes), std::to_string(options.hosts)},
                               &merge);
  if (!error.empty()) return env.Fail(error);
  Figures mergeFigures(merge);
  PrintMerge(out, options, mergeFigures);
  if (!mergeFigures.missing().empty()) return env.Fail("no figure " + mergeFigures.missing());

  if (!options.jobs) {
    fprintf(out, "\n2. The jobs over loopback: skipped (--skip-jobs)\n");
  } else {
    fprintf(stderr, "memory_bench: the jobs over loopback\n");
    std::map<std::string, int64_t> jobs;
    error = MeasureJobs(options, env.dir() + "jobs-log/", &jobs);
    if (error == "skip") {
      fprintf(out, "\n2. The jobs over loopback: skipped, no database environment\n"
                   "   (run eval \"$(scripts/testdb.sh start)\" first, or scripts/bench.sh)\n");
    } else if (!error.empty()) {
      return env.Fail(error);
    } else {
      Figures jobFigures(jobs);
      PrintJobs(out, options, jobFigures);
      PrintCycleSummaries(out, env.dir() + "jobs-log/davoruv.log");
      if (!jobFigures.missing().empty()) return env.Fail("no figure " + jobFigures.missing());
    }
  }
  env.PrintLoadAfter();
  return 0;
}
