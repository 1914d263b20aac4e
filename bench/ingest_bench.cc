// ingest_bench: how fast the domain job takes in one node's proxy list of
// 10,000 hosts, each of which is a domain in the registry's domainMap. The
// whole path (CZelApi::ProxyList over loopback HTTP, parse, MergeProxyEntry
// of every entry) is measured next to its parts on the same answers: the
// HTTP transfer alone (the simulator builds the answer during it), jsoncpp
// parsing alone with the reader settings the service uses, the service's
// parser with the merge, and the merge alone.
//
// Every measured list follows an earlier one of the same node 60 s of node
// time before, so each entry is counted and queued (the steady state, not
// the first list, which only stores). The snapshot queue is emptied before
// each measured list, as the snapshot job would. Each list is checked for
// the number of entries merged and queued.
//
// Usage: ingest_bench [--hosts 10000] [--reps 5] [--budget SECONDS]
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/zel_api.h"
#include "api/zel_api_parse.h"
#include "bench_env.h"
#include "sim_nodes.h"
#include "config/config.h"
#include "http/kem_base_http.h"
#include "node_sim.h"
#include "samples.h"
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

void DrainSnapshots(VidERO* cdn) {
  while (cdn->TakeSnapshot()) {
  }
}

// The error text when the list did not merge and queue every host once.
std::string CheckMerged(const VidERO& cdn, size_t merged, size_t hosts) {
  if (merged == hosts && cdn.snapshotQueue.size() == hosts) return "";
  return "merged " + std::to_string(merged) + " entries and queued " +
         std::to_string(cdn.snapshotQueue.size()) + ", expected " + std::to_string(hosts);
}

class IngestRig {
 public:
  explicit IngestRig(const Options& options) : options_(options) {}
  ~IngestRig() {
    if (sim_) sim_->Stop();
  }

  std::string SetUp(const std::string& scratchDir);
  // The cases in order; fills rows and the mean answer size.
  std::string Run(std::vector<CaseRow>* rows, double* meanBodyBytes);

 private:
  void ResetNode(ZelNode* node, int32_t id);
  std::string FetchBody(std::string* body, double* seconds);

  const Options& options_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  std::unique_ptr<VidERO> cdn_;
  ZelNode node_;
  std::vector<std::string> bodies_;  // successive answers, oldest first
};

std::string IngestRig::SetUp(const std::string& scratchDir) {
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

  // No such file: the registry takes its defaults and needs no database.
  cdn_ = std::make_unique<VidERO>(scratchDir + "davoruv.ini");
  for (int i = 0; i < options_.hosts; ++i) {
    auto domain = std::make_unique<ZelDomain>();
    domain->id = i + 1;
    domain->hostname = HostName(i);
    domain->buyId = 1 + i % 100;
    domain->groupId = kGroup;
    domain->stale = 0;
    cdn_->domainMap[MakeDomainKey(domain->hostname.c_str(), kGroup)] = std::move(domain);
  }
  ResetNode(&node_, 1);
  CZelApi api;
  int result = api.Login(&node_);
  if (result != kApiOk) return "login to the simulated node returned " + std::to_string(result);
  return "";
}

void IngestRig::ResetNode(ZelNode* node, int32_t id) {
  node->Reset();
  node->domainRealtimes.clear();
  node->id = id;
  CopyField(node->ip, sim_->NodeAddress(0));
  node->adminPort = sim_->NodePort(0);
  CopyField(node->password, "pw");
  node->groupId = kGroup;
}

std::string IngestRig::FetchBody(std::string* body, double* seconds) {
  sim_->AdvanceMs(kListGapMs);
  const std::string url = "http://" + sim_->NodeAddress(0) + ":" +
                          std::to_string(sim_->NodePort(0)) +
                          "/zelmar/webcache.zel?type=proxy&cmd=list";
  const auto start = std::chrono::steady_clock::now();
  nsKemHttp::CKemBaseHttp http;
  http.set_collect_body(1);
  http.SetPostData(std::string("SessionID=") + node_.sessionId);
  int result = http.Request(url);
  *seconds = SecondsSince(start);
  if (result != nsKemHttp::CKemBaseHttp::kOk) return "request returned " + std::to_string(result);
  body->assign(http.Body(), http.BodyLength());
  if (body->compare(0, 1, "{") != 0) return "the answer is not a JSON object";
  return "";
}

std::string IngestRig::Run(std::vector<CaseRow>* rows, double* meanBodyBytes) {
  const size_t hosts = static_cast<size_t>(options_.hosts);
  size_t merged = 0;
  ZelNode* node = &node_;
  VidERO* cdn = cdn_.get();
  auto mergeInto = [&merged, &node, cdn](DomainRealtime& entry) {
    MergeProxyEntry(node, entry, cdn);
    ++merged;
  };

  // The whole path. Its first list only stores the entries.
  {
    CZelApi api;
    if (api.ProxyList(node, mergeInto) != kApiOk || node->domainRealtimes.size() != hosts) {
      return "the first proxy list was not stored";
    }
  }
  std::string error = Repeat(options_, "ProxyList + merge (HTTP)",
                             [&](int, std::string* err) -> double {
    sim_->AdvanceMs(kListGapMs);
    DrainSnapshots(cdn);
    merged = 0;
    const auto start = std::chrono::steady_clock::now();
    CZelApi api;
    int result = api.ProxyList(node, mergeInto);
    double seconds = SecondsSince(start);
    *err = result != kApiOk ? "ProxyList returned " + std::to_string(result)
                            : CheckMerged(*cdn, merged, hosts);
    return err->empty() ? seconds : -1;
  }, rows);
  if (!error.empty()) return error;

  // The transfer alone; the answers are kept for the cases below. One more
  // than measured: the first one primes a fresh node.
  bodies_.emplace_back();
  double unused = 0;
  error = FetchBody(&bodies_.back(), &unused);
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
  const int measuredBodies = static_cast<int>(bodies_.size()) - 1;
  Options bodyOptions = options_;
  bodyOptions.reps = measuredBodies;

  // jsoncpp alone, with the reader settings of the service's parsers.
  error = Repeat(bodyOptions, "jsoncpp parse only", [&](int rep, std::string* err) -> double {
    const std::string& body = bodies_[rep + 1];
    Json::CharReaderBuilder builder;
    builder["allowTrailingCommas"] = false;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool parsed = reader->parse(body.data(), body.data() + body.size(), &root, &errors);
    double seconds = SecondsSince(start);
    if (!parsed || root["Lists"].size() != hosts) *err = "jsoncpp did not parse the list";
    return err->empty() ? seconds : -1;
  }, rows);
  if (!error.empty()) return error;

  // The service's parser with the merge, on a fresh node primed with the
  // first answer.
  ZelNode parsed;
  ResetNode(&parsed, 2);
  node = &parsed;
  int returnTrue = 0, errorNo = 0;
  if (ZelApiParse_ProxyList(bodies_[0].c_str(), kGroup, mergeInto, &returnTrue, &errorNo) != 1 ||
      parsed.domainRealtimes.size() != hosts) {
    return "the first answer did not parse";
  }
  error = Repeat(bodyOptions, "parse + merge (no HTTP)", [&](int rep, std::string* err) -> double {
    DrainSnapshots(cdn);
    merged = 0;
    const auto start = std::chrono::steady_clock::now();
    int result = ZelApiParse_ProxyList(bodies_[rep + 1].c_str(), kGroup, mergeInto, &returnTrue,
                                       &errorNo);
    double seconds = SecondsSince(start);
    *err = result != 1 ? "the parser returned " + std::to_string(result)
                       : CheckMerged(*cdn, merged, hosts);
    return err->empty() ? seconds : -1;
  }, rows);
  if (!error.empty()) return error;

  // The merge alone, on entries parsed beforehand.
  std::vector<std::vector<DomainRealtime>> entries(bodies_.size());
  for (size_t i = 0; i < bodies_.size(); ++i) {
    auto keep = [&entries, i](DomainRealtime& entry) { entries[i].push_back(entry); };
    ZelApiParse_ProxyList(bodies_[i].c_str(), kGroup, keep, &returnTrue, &errorNo);
    if (entries[i].size() != hosts) return "an answer did not parse into every entry";
  }
  ZelNode mergedOnly;
  ResetNode(&mergedOnly, 3);
  for (const DomainRealtime& entry : entries[0]) MergeProxyEntry(&mergedOnly, entry, cdn);
  return Repeat(bodyOptions, "merge only", [&](int rep, std::string* err) -> double {
    DrainSnapshots(cdn);
    const auto start = std::chrono::steady_clock::now();
    for (const DomainRealtime& entry : entries[rep + 1]) MergeProxyEntry(&mergedOnly, entry, cdn);
    double seconds = SecondsSince(start);
    *err = CheckMerged(*cdn, entries[rep + 1].size(), hosts);
    return err->empty() ? seconds : -1;
  }, rows);
}

void PrintTable(FILE* out, const Options& options, double meanBodyBytes,
                const std::vector<CaseRow>& rows) {
  const double mib = meanBodyBytes / 1048576.0;
  fprintf(out,
          "\nProxy-list ingestion: one node, %d hosts, every host a domain in domainMap;\n"
          "answer %.2f MiB (%.0f bytes per entry). Median (min-max) of one whole list;\n"
          "entries/s and MiB/s from the median.\n",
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
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr, "usage: ingest_bench [--hosts 10000] [--reps 5] [--budget S]\n");
    return 2;
  }
  BenchEnv env("ingest_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  IngestRig rig(options);
  std::string error = rig.SetUp(env.dir());
  if (!error.empty()) return env.Fail(error);
  std::vector<CaseRow> rows;
  double meanBodyBytes = 0;
  error = rig.Run(&rows, &meanBodyBytes);
  if (!error.empty()) return env.Fail(error);
  PrintTable(env.table(), options, meanBodyBytes, rows);
  env.PrintLoadAfter();
  return 0;
}
