// ingest_bench: how fast the domain job takes in one node's proxy list of
// 10,000 hosts, each of which is a domain in the job's domain map, and how
// much memory one such answer costs at its peak.
//
// Speed: the whole path (NodeApi::ProxyList over loopback HTTP, parse,
// merge) is measured next to its parts on the same answers: the HTTP
// transfer alone (the simulator builds the answer during it), jsoncpp
// building its document tree alone (the fallback reader, with its settings)
// for reference, the service's parser (ParseProxyListReply) with the
// merge, and the merge alone. "Merge" is what the domain job
// does with one node's answer: MergeProxyEntry of every entry, the idle
// entries' sweep (DropIdleEntries) and adding the node's shares to the
// domains (NodeShares::AddToDomains).
//
// Peak memory: a fresh child process (this program with --peak-parse or
// --peak-http) first takes in one list of the node (so the node's stored
// entries exist), returns freed memory to the system (malloc_trim), resets
// its peak resident size (/proc/self/clear_refs) and then takes in one more
// list: peak = VmHWM after - VmRSS before. --peak-parse parses a body
// already in memory; --peak-http fetches it from the simulator in this
// process (body buffer, decompression and parse).
//
// The cases in memory (jsoncpp, parse + merge, merge only) run on one
// thread and are timed in that thread's CPU time: entries per CPU-second is
// the per-core figure, and other load on the machine does not stretch it.
// The HTTP cases are wall-clock (they involve the simulator's threads).
//
// Every measured list follows an earlier one of the same node 60 s of node
// time before, so each entry is counted and queued (the steady state, not
// the first list, which only stores). The snapshot queue is emptied before
// each measured list, as the snapshot job would. Each list is checked for
// the number of entries merged, counted and queued.
//
// Usage: ingest_bench [--hosts 10000] [--reps 5] [--budget SECONDS]
#include <curl/curl.h>
#include <json/json.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/node_api.h"
#include "api/node_api_parse.h"
#include "bench_env.h"
#include "http/request.h"
#include "node_sim.h"
#include "platform/process.h"
#include "samples.h"
#include "sim_nodes.h"
#include "stat/merge.h"
#include "store/registry.h"

namespace {

constexpr int32_t kGroup = 1;
constexpr int64_t kListGapMs = 60000;

struct Options {
  int hosts = 10000;
  int reps = 5;
  double budgetSeconds = 30;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--hosts") {
      o->hosts = atoi(argv[i + 1]);
    } else if (key == "--reps") {
      o->reps = atoi(argv[i + 1]);
    } else if (key == "--budget") {
      o->budgetSeconds = atof(argv[i + 1]);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o->hosts >= 1 && o->hosts <= 100000 && o->reps >= 1 &&
         o->budgetSeconds >= 0;
}

// ---- What the domain job keeps for one node's answers ----

// The domains (every simulated host), the registry (settings, snapshot
// queue) and one node's merge state, as the domain job has them.
class MergeTarget {
 public:
  MergeTarget(const std::string& iniPath, int hosts) : shared_(iniPath), hosts_(hosts) {
    for (int i = 0; i < hosts; ++i) {
      auto domain = std::make_unique<DomainRecord>();
      domain->id = i + 1;
      domain->hostname = HostName(i);
      domain->buyId = 1 + i % 100;
      domain->groupId = kGroup;
      domain->stale = 0;
      domains_[MakeDomainKey(domain->hostname.c_str(), kGroup)] = std::move(domain);
    }
  }

  SharedState* shared() { return &shared_; }

  // Starts one list of node: the next cycle, no shares yet.
  void Begin(NodeRecord* node) {
    node_ = node;
    ++cycle_;
    shares_ = NodeShares();
    merged_ = 0;
  }
  // The sink that merges each entry of the list into node.
  ProxyEntrySink Sink() {
    return [this](ProxyEntry& entry) { Merge(entry); };
  }
  void Merge(const ProxyEntry& entry) {
    MergeProxyEntry(node_, entry, MergeContext{&domains_, &shared_, cycle_}, &shares_);
    ++merged_;
  }
  // What the job does once the node's answer is in.
  void End() {
    DropIdleEntries(node_, cycle_, shared_.settings.hostIdleCycles);
    shares_.AddToDomains();
  }
  void DrainSnapshots() {
    while (shared_.TakeSnapshot()) {
    }
  }
  // Empty when the list stored every host (first) or merged, counted and
  // queued every host once (later lists); else what went wrong.
  std::string Check(bool first) {
    const size_t hosts = static_cast<size_t>(hosts_);
    const size_t stored = node_->domainRealtimes.size();
    const size_t counted = first ? 0 : hosts;
    const size_t queued = shared_.SnapshotQueueLength();
    if (merged_ == hosts && stored == hosts && shares_.size() == counted && queued == counted) {
      return "";
    }
    return "merged " + std::to_string(merged_) + ", stored " + std::to_string(stored) +
           ", counted " + std::to_string(shares_.size()) + " and queued " +
           std::to_string(queued) + " entries, expected " + std::to_string(hosts) + ", " +
           std::to_string(hosts) + ", " + std::to_string(counted) + " and " +
           std::to_string(counted);
  }

 private:
  SharedState shared_;
  const int hosts_;
  DomainMap domains_;
  NodeRecord* node_ = nullptr;
  uint32_t cycle_ = 0;
  NodeShares shares_;
  size_t merged_ = 0;
};

void PointAt(NodeRecord* node, int32_t id, const std::string& address, int port) {
  node->Reset();
  node->domainRealtimes.clear();
  node->id = id;
  CopyField(node->ip, address);
  node->adminPort = port;
  CopyField(node->password, "pw");
  node->groupId = kGroup;
}

// The parser and the merge on one body, as the domain job runs them.
std::string ParseAndMerge(const std::string& body, NodeRecord* node, MergeTarget* target,
                          bool first) {
  int returnTrue = 0, errorNo = 0;
  target->Begin(node);
  const int result =
      ParseProxyListReply(body.c_str(), kGroup, target->Sink(), &returnTrue, &errorNo);
  target->End();
  if (result != 1 || returnTrue != 1) return "the parser returned " + std::to_string(result);
  return target->Check(first);
}

// The whole path: ProxyList over HTTP and the merge.
std::string FetchAndMerge(NodeRecord* node, MergeTarget* target, bool first) {
  target->Begin(node);
  NodeApi api;
  const Status result = api.ProxyList(node, target->Sink());
  target->End();
  if (!result.ok()) return "ProxyList: " + result.ToString();
  return target->Check(first);
}

// ---- Peak memory, in a child process ----

std::string ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  *text = all.str();
  return in && !text->empty() ? "" : "cannot read " + path;
}

// The child's result goes to its original standard output; the console
// lines of the service's code go to /dev/null.
FILE* TakeResultStream() {
  const int fd = dup(STDOUT_FILENO);
  FILE* result = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (result == nullptr || freopen("/dev/null", "w", stdout) == nullptr) return nullptr;
  return result;
}

// Prints "<rss before> <hwm after> <rss after>" (kB; the last once freed
// memory went back) to result, or an error to standard error.
int PrintPeak(FILE* result, const std::string& error, const ResidentKb& before) {
  if (!error.empty()) {
    fprintf(stderr, "ingest_bench child: %s\n", error.c_str());
    return 1;
  }
  const int64_t hwm = ReadResident().hwm;
  malloc_trim(0);
  fprintf(result, "%" PRId64 " %" PRId64 " %" PRId64 "\n", before.rss, hwm, ReadResident().rss);
  return fclose(result) == 0 ? 0 : 1;
}

// --peak-parse <ini> <hosts> <first body file> <second body file>
int RunPeakParse(char** argv) {
  FILE* result = TakeResultStream();
  if (result == nullptr) return 1;
  MergeTarget target(argv[2], atoi(argv[3]));
  NodeRecord node;
  PointAt(&node, 1, "127.0.0.1", 1);
  std::string first, second;
  std::string error = ReadFile(argv[4], &first);
  if (error.empty()) error = ReadFile(argv[5], &second);
  if (error.empty()) error = ParseAndMerge(first, &node, &target, true);
  first.clear();
  first.shrink_to_fit();
  ResidentKb before;
  if (error.empty()) error = StartPeak(&before);
  if (error.empty()) error = ParseAndMerge(second, &node, &target, false);
  return PrintPeak(result, error, before);
}

// Moves the simulator's time on through its control endpoint.
std::string AdvanceSimulator(const std::string& controlPort) {
  http::Request http;
  http.set_collect_body(1);
  http.SetPostData("{\"ms\":" + std::to_string(kListGapMs) + "}");
  const Status result = http.Send("http://127.0.0.1:" + controlPort + "/advance");
  if (!result.ok() || strstr(http.Body(), "\"ok\":true") == nullptr) {
    return std::string("the simulator's time did not move: ") + http.Body();
  }
  return "";
}

// --peak-http <ini> <hosts> <address> <port> <control port>
int RunPeakHttp(char** argv) {
  FILE* result = TakeResultStream();
  if (result == nullptr || curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return 1;
  MergeTarget target(argv[2], atoi(argv[3]));
  NodeRecord node;
  PointAt(&node, 1, argv[4], atoi(argv[5]));
  NodeApi login;
  std::string error = login.Login(&node).ok() ? "" : "login to the simulated node failed";
  if (error.empty()) error = FetchAndMerge(&node, &target, true);
  if (error.empty()) error = AdvanceSimulator(argv[6]);
  target.DrainSnapshots();
  ResidentKb before;
  if (error.empty()) error = StartPeak(&before);
  if (error.empty()) error = FetchAndMerge(&node, &target, false);
  const int status = PrintPeak(result, error, before);
  curl_global_cleanup();
  return status;
}

struct PeakRow {
  std::string name;
  int64_t peakKb = 0;  // VmHWM after - VmRSS before
  int64_t keptKb = 0;  // VmRSS after - VmRSS before
};

// Runs this program with args and reads its line of figures into *row.
std::string PeakInChild(const std::vector<std::string>& args, PeakRow* row) {
  std::vector<std::string> command = {platform::ExecutablePath()};
  command.insert(command.end(), args.begin(), args.end());
  std::string out;
  int64_t rssBefore = 0, hwmAfter = 0, rssAfter = 0;
  if (platform::RunProgram(command, kChildTimeoutMs, &out) != 0 ||
      sscanf(out.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64, &rssBefore, &hwmAfter,
             &rssAfter) != 3) {
    return "the child " + args[0] + " failed";
  }
  row->peakKb = hwmAfter - rssBefore;
  row->keptKb = rssAfter - rssBefore;
  return "";
}

// ---- The measurements ----

struct CaseRow {
  std::string name;
  Samples seconds;
};

// Runs measure (which returns its seconds, or a negative value after
// setting *error) up to reps times within the budget.
std::string Repeat(const Options& options, const char* name,
                   const std::function<double(int rep, std::string* error)>& measure,
                   std::vector<CaseRow>* rows) {
  CaseRow row{name, {}};
  const auto start = std::chrono::steady_clock::now();
  for (int rep = 0; rep < options.reps; ++rep) {
    if (rep > 0 && SecondsSince(start) >= options.budgetSeconds) break;
    fprintf(stderr, "ingest_bench: %s, repetition %d\n", name, rep + 1);
    std::string error;
    double seconds = measure(rep, &error);
    if (seconds < 0) return std::string(name) + ": " + error;
    row.seconds.Add(seconds);
  }
  rows->push_back(std::move(row));
  return "";
}

class IngestRig {
 public:
  IngestRig(const Options& options, const std::string& scratchDir)
      : options_(options), dir_(scratchDir), target_(scratchDir + "davoruv.ini", options.hosts) {}
  ~IngestRig() {
    if (sim_) sim_->Stop();
  }

  std::string SetUp();
  // The speed cases in order; fills rows and the mean answer size.
  std::string Run(std::vector<CaseRow>* rows, double* meanBodyBytes);
  // The peak memory of one list, in child processes.
  std::string MeasurePeaks(std::vector<PeakRow>* rows);

 private:
  std::string FetchBody(std::string* body, double* seconds);
  std::string MeasureWholePath(std::vector<CaseRow>* rows);
  std::string MeasureTransfer(std::vector<CaseRow>* rows, double* meanBodyBytes);
  std::string MeasureJsoncpp(const Options& bodyOptions, std::vector<CaseRow>* rows);
  std::string MeasureParseAndMerge(const Options& bodyOptions, std::vector<CaseRow>* rows);
  std::string MeasureMergeOnly(const Options& bodyOptions, std::vector<CaseRow>* rows);

  const Options& options_;
  const std::string dir_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  MergeTarget target_;
  NodeRecord node_;
  std::vector<std::string> bodies_;  // successive answers, oldest first
};

std::string IngestRig::SetUp() {
  std::string error;
  auto setHost = [](int i, Json::Value* h) {
    (*h)["download"] = Json::Int64(1000) * (i + 1);
    (*h)["upload"] = Json::Int64(100) * (i + 1);
    (*h)["request"] = 1 + i % 50;
    (*h)["ip"] = 1;
    (*h)["user_connections"] = i % 7;
    (*h)["upstream_connections"] = i % 3;
  };
  sim_ = StartSimulatedNodes(1, 2, options_.hosts, setHost, &error);
  if (!sim_) return "nodesim: " + error;
  PointAt(&node_, 1, sim_->NodeAddress(0), sim_->NodePort(0));
  NodeApi api;
  const Status result = api.Login(&node_);
  if (!result.ok()) return "login to the simulated node: " + result.ToString();
  return "";
}

std::string IngestRig::FetchBody(std::string* body, double* seconds) {
  sim_->AdvanceMs(kListGapMs);
  const std::string url = "http://" + sim_->NodeAddress(0) + ":" +
                          std::to_string(sim_->NodePort(0)) +
                          "/zelmar/webcache.zel?type=proxy&cmd=list";
  const auto start = std::chrono::steady_clock::now();
  http::Request http;
  http.set_collect_body(1);
  http.SetPostData(std::string("SessionID=") + node_.sessionId);
  const Status result = http.Send(url);
  *seconds = SecondsSince(start);
  if (!result.ok()) return "request failed: " + result.ToString();
  body->assign(http.Body(), http.BodyLength());
  if (body->compare(0, 1, "{") != 0) return "the answer is not a JSON object";
  return "";
}

std::string IngestRig::Run(std::vector<CaseRow>* rows, double* meanBodyBytes) {
  std::string error = MeasureWholePath(rows);
  if (error.empty()) error = MeasureTransfer(rows, meanBodyBytes);
  if (!error.empty()) return error;
  // The cases on bodies kept by the transfer: one each.
  Options bodyOptions = options_;
  bodyOptions.reps = static_cast<int>(bodies_.size()) - 1;
  bodyOptions.budgetSeconds = 1e9;
  error = MeasureJsoncpp(bodyOptions, rows);
  if (error.empty()) error = MeasureParseAndMerge(bodyOptions, rows);
  if (error.empty()) error = MeasureMergeOnly(bodyOptions, rows);
  return error;
}

std::string IngestRig::MeasureWholePath(std::vector<CaseRow>* rows) {
  // Its first list only stores the entries.
  std::string error = FetchAndMerge(&node_, &target_, true);
  if (!error.empty()) return "the first proxy list: " + error;
  return Repeat(options_, "ProxyList + merge (HTTP)", [&](int, std::string* err) -> double {
    sim_->AdvanceMs(kListGapMs);
    target_.DrainSnapshots();
    const auto start = std::chrono::steady_clock::now();
    *err = FetchAndMerge(&node_, &target_, false);
    double seconds = SecondsSince(start);
    return err->empty() ? seconds : -1;
  }, rows);
}

std::string IngestRig::MeasureTransfer(std::vector<CaseRow>* rows, double* meanBodyBytes) {
  // The answers are kept for the cases below. One more than measured: the
  // first one primes a fresh node.
  bodies_.emplace_back();
  double unused = 0;
  std::string error = FetchBody(&bodies_.back(), &unused);
  if (!error.empty()) return error;
  error = Repeat(options_, "HTTP transfer only", [&](int, std::string* err) -> double {
    double seconds = 0;
    bodies_.emplace_back();
    *err = FetchBody(&bodies_.back(), &seconds);
    return err->empty() ? seconds : -1;
  }, rows);
  if (!error.empty()) return error;
  double total = 0;
  for (size_t i = 1; i < bodies_.size(); ++i) total += static_cast<double>(bodies_[i].size());
  *meanBodyBytes = total / static_cast<double>(bodies_.size() - 1);
  return "";
}

std::string IngestRig::MeasureJsoncpp(const Options& bodyOptions, std::vector<CaseRow>* rows) {
  const Json::ArrayIndex hosts = static_cast<Json::ArrayIndex>(options_.hosts);
  return Repeat(bodyOptions, "jsoncpp parse only", [&](int rep, std::string* err) -> double {
    const std::string& body = bodies_[rep + 1];
    Json::CharReaderBuilder builder;
    builder["allowTrailingCommas"] = false;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    const double start = ThreadCpuSeconds();
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool parsed = reader->parse(body.data(), body.data() + body.size(), &root, &errors);
    double seconds = ThreadCpuSeconds() - start;
    if (!parsed || root["Lists"].size() != hosts) *err = "jsoncpp did not parse the list";
    return err->empty() ? seconds : -1;
  }, rows);
}

std::string IngestRig::MeasureParseAndMerge(const Options& bodyOptions,
                                            std::vector<CaseRow>* rows) {
  // A fresh node, primed with the first answer.
  NodeRecord parsed;
  PointAt(&parsed, 2, sim_->NodeAddress(0), sim_->NodePort(0));
  target_.DrainSnapshots();
  std::string error = ParseAndMerge(bodies_[0], &parsed, &target_, true);
  if (!error.empty()) return "the first answer: " + error;
  return Repeat(bodyOptions, "parse + merge (no HTTP)", [&](int rep, std::string* err) -> double {
    target_.DrainSnapshots();
    const double start = ThreadCpuSeconds();
    *err = ParseAndMerge(bodies_[rep + 1], &parsed, &target_, false);
    double seconds = ThreadCpuSeconds() - start;
    return err->empty() ? seconds : -1;
  }, rows);
}

std::string IngestRig::MeasureMergeOnly(const Options& bodyOptions, std::vector<CaseRow>* rows) {
  // The entries parsed beforehand.
  const size_t hosts = static_cast<size_t>(options_.hosts);
  std::vector<std::vector<ProxyEntry>> entries(bodies_.size());
  for (size_t i = 0; i < bodies_.size(); ++i) {
    int returnTrue = 0, errorNo = 0;
    auto keep = [&entries, i](ProxyEntry& entry) { entries[i].push_back(entry); };
    ParseProxyListReply(bodies_[i].c_str(), kGroup, keep, &returnTrue, &errorNo);
    if (entries[i].size() != hosts) return "an answer did not parse into every entry";
  }
  NodeRecord mergedOnly;
  PointAt(&mergedOnly, 3, sim_->NodeAddress(0), sim_->NodePort(0));
  auto mergeAll = [&](const std::vector<ProxyEntry>& list, bool first) {
    target_.Begin(&mergedOnly);
    for (const ProxyEntry& entry : list) target_.Merge(entry);
    target_.End();
    return target_.Check(first);
  };
  target_.DrainSnapshots();
  std::string error = mergeAll(entries[0], true);
  if (!error.empty()) return "the first entries: " + error;
  return Repeat(bodyOptions, "merge only", [&](int rep, std::string* err) -> double {
    target_.DrainSnapshots();
    const double start = ThreadCpuSeconds();
    *err = mergeAll(entries[rep + 1], false);
    double seconds = ThreadCpuSeconds() - start;
    return err->empty() ? seconds : -1;
  }, rows);
}

std::string IngestRig::MeasurePeaks(std::vector<PeakRow>* rows) {
  const std::string ini = dir_ + "davoruv.ini";
  const std::string hosts = std::to_string(options_.hosts);
  const std::string files[2] = {dir_ + "body-1.json", dir_ + "body-2.json"};
  for (int i = 0; i < 2; ++i) {
    std::ofstream out(files[i], std::ios::binary);
    out << bodies_[static_cast<size_t>(i)];
    if (!out) return "cannot write " + files[i];
  }
  PeakRow parse{"parse + merge (body held)"};
  std::string error = PeakInChild({"--peak-parse", ini, hosts, files[0], files[1]}, &parse);
  if (!error.empty()) return error;
  rows->push_back(parse);
  PeakRow http{"ProxyList + merge (HTTP)"};
  error = PeakInChild({"--peak-http", ini, hosts, sim_->NodeAddress(0),
                       std::to_string(sim_->NodePort(0)), std::to_string(sim_->control_port())},
                      &http);
  if (!error.empty()) return error;
  rows->push_back(http);
  return "";
}

void PrintTable(FILE* out, const Options& options, double meanBodyBytes,
                const std::vector<CaseRow>& rows, const std::vector<PeakRow>& peaks) {
  const double mib = meanBodyBytes / 1048576.0;
  fprintf(out,
          "\nProxy-list ingestion: one node, %d hosts, every host a domain in the domain\n"
          "map; answer %.2f MiB (%.0f bytes per entry). Merge = MergeProxyEntry of every\n"
          "entry + the idle sweep + adding the shares to the domains. Median (min-max)\n"
          "of one whole list; entries/s and MiB/s from the median. HTTP cases: wall\n"
          "clock; the others: CPU time of the one thread doing them (per core).\n",
          options.hosts, mib, meanBodyBytes / options.hosts);
  fprintf(out, "%-26s %-24s %12s %9s %5s\n", "path", "ms per list", "entries/s", "MiB/s",
          "reps");
  for (const CaseRow& row : rows) {
    char ms[64];
    snprintf(ms, sizeof ms, "%.1f (%.1f-%.1f)", row.seconds.Median() * 1000,
             row.seconds.Min() * 1000, row.seconds.Max() * 1000);
    double median = row.seconds.Median();
    fprintf(out, "%-26s %-24s %12.0f %9.1f %5zu\n", row.name.c_str(), ms,
            options.hosts / median, mib / median, row.seconds.count());
  }
  const CaseRow* jsoncpp = nullptr;
  const CaseRow* parseMerge = nullptr;
  for (const CaseRow& row : rows) {
    if (row.name == "jsoncpp parse only") jsoncpp = &row;
    if (row.name == "parse + merge (no HTTP)") parseMerge = &row;
  }
  if (jsoncpp != nullptr && parseMerge != nullptr) {
    const double perSecond = options.hosts / parseMerge->seconds.Median();
    fprintf(out,
            "parse + merge vs jsoncpp's parse alone: %.2fx\n"
            "target: parse + merge >= 1,000,000 entries per CPU-second: %.0f, %s\n",
            jsoncpp->seconds.Median() / parseMerge->seconds.Median(), perSecond,
            perSecond >= 1e6 ? "met" : "NOT met");
  }
  fprintf(out,
          "\nPeak memory of one list (fresh child process, after a first list of the same\n"
          "node; peak = VmHWM after - VmRSS before, freed memory trimmed and the peak\n"
          "reset before): what taking in one %.2f MiB answer costs at its height. 'body\n"
          "held': the answer was already in memory before; HTTP: the body buffer too.\n"
          "kept = VmRSS growth that stays once freed memory went back: the snapshot\n"
          "copies queued until the snapshot job writes them, and the node's shares.\n",
          mib);
  fprintf(out, "%-26s %10s %14s %12s %10s\n", "path", "peak MiB", "x answer size",
          "B per entry", "kept MiB");
  for (const PeakRow& p : peaks) {
    const double peakMib = p.peakKb / 1024.0;
    fprintf(out, "%-26s %10.1f %14.1f %12.0f %10.1f\n", p.name.c_str(), peakMib, peakMib / mib,
            p.peakKb * 1024.0 / options.hosts, p.keptKb / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "--peak-parse") == 0) return RunPeakParse(argv);
  if (argc == 7 && strcmp(argv[1], "--peak-http") == 0) return RunPeakHttp(argv);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr, "usage: ingest_bench [--hosts 10000] [--reps 5] [--budget S]\n");
    return 2;
  }
  BenchEnv env("ingest_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  IngestRig rig(options, env.dir());
  std::string error = rig.SetUp();
  if (!error.empty()) return env.Fail(error);
  std::vector<CaseRow> rows;
  std::vector<PeakRow> peaks;
  double meanBodyBytes = 0;
  error = rig.Run(&rows, &meanBodyBytes);
  if (error.empty()) error = rig.MeasurePeaks(&peaks);
  if (!error.empty()) return env.Fail(error);
  PrintTable(env.table(), options, meanBodyBytes, rows, peaks);
  env.PrintLoadAfter();
  return 0;
}
