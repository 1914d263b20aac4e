// page_bench: what one request to the status listener costs for a large
// network: 10,000 nodes, each with its last row, a full day of history
// (1,440 points) and a domain cycle of 10,000 domains and 1,000 purchases.
// Measured in the same run, each beside the reference, the /metrics text
// (RenderPrometheus): the copy of the figures (Read), the page as served
// (Read and the first page of the node table, the default page size), the
// page with every node on it (what paging avoids) and the chart alone.
// The cases take turns within each repetition, so load from other
// processes falls on all of them. Median time, and the size of the answer.
//
// Usage: page_bench [--nodes 10000] [--points 1440] [--reps 30]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_env.h"
#include "log/metrics.h"
#include "samples.h"
#include "service/status_page.h"

namespace {

constexpr int64_t kWall = 1764547200;

void Fill(metrics::Metrics* m, int nodes, int points) {
  m->SetJobInterval(metrics::Job::kNode, 60);
  for (int i = 1; i <= nodes; ++i) {
    metrics::NodeStatus n;
    n.id = i;
    n.name = "edge-" + std::to_string(i) + ".pop-" + std::to_string(i % 97);
    n.address = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                "." + std::to_string(i % 256) + ":6780";
    n.groupId = i % 20;
    // One node in fifty is down, with an error text.
    n.state = i % 50 == 0 ? metrics::NodeState::kDown : metrics::NodeState::kUp;
    if (n.state == metrics::NodeState::kDown) n.lastError = "time-out";
    n.lastAnswerUnix = kWall - 60 * (i % 50 == 0 ? 5 : 0);
    n.lastAnswerSeconds = 0.01 * (i % 100);
    n.lastLoginUnix = kWall - 3600;
    m->UpdateNode(n);
    metrics::Figures f;
    f.bandwidthDown = 100.0 + i % 900;
    f.bandwidthUp = 5.0 + i % 50;
    f.trafficDown = f.bandwidthDown * 7.5;
    f.trafficUp = f.bandwidthUp * 7.5;
    m->RecordNodeRow(i, i % 50 == 0 ? kWall - 300 : kWall, f);
  }
  for (int p = 0; p < points; ++p) {
    metrics::SystemTotals t;
    t.timeUnix = kWall - int64_t{60} * (points - 1 - p);
    t.client.bandwidthDown = 4.0e6 + 1.0e6 * ((p * 37) % 100) / 100;
    t.client.bandwidthUp = 2.0e5 + 1.0e4 * (p % 10);
    m->RecordTotals(t, p % 200 != 199);
  }
  metrics::DomainCycleFigures cycle(kWall);
  for (int d = 0; d < nodes; ++d) {
    metrics::DomainFigures f;
    f.host = "host" + std::to_string(d) + ".bench.example.com";
    f.groupId = d % 20;
    f.figures.bandwidthDown = (d * 7919) % 10000;
    f.requests = d;
    cycle.AddDomain(f);
  }
  for (int b = 0; b < 1000; ++b) {
    metrics::PurchaseFigures f;
    f.buyId = b;
    f.figures.bandwidthDown = (b * 131) % 1000;
    cycle.AddPurchase(f);
  }
  m->RecordDomainCycle(cycle);
}

struct Case {
  const char* name;
  std::function<size_t()> run;  // the size of what it made
};

}  // namespace

int main(int argc, char** argv) {
  int nodes = 10000;
  int points = 1440;
  int reps = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    int* target = key == "--nodes" ? &nodes : key == "--points" ? &points : key == "--reps" ? &reps
                                                                                             : nullptr;
    if (target == nullptr) {
      nodes = 0;
      break;
    }
    *target = atoi(argv[i + 1]);
  }
  if (argc % 2 == 0 || nodes < 1 || nodes > 1000000 || points < 0 || reps < 1) {
    fprintf(stderr, "usage: page_bench [--nodes 10000] [--points 1440] [--reps 30]\n");
    return 2;
  }
  BenchEnv env("page_bench");
  if (!env.ok()) return 1;
  FILE* out = env.table();
  env.PrintMachineFacts();

  metrics::Metrics registry;
  Fill(&registry, nodes, points);
  const metrics::Snapshot fixed = registry.Read();
  status::PageSettings everyNode;
  everyNode.nodesPerPage = static_cast<size_t>(nodes);
  const std::vector<Case> cases = {
      {"/metrics text (reference)", [&] { return registry.RenderPrometheus().size(); }},
      {"Read: copy of the figures", [&] { return registry.Read().nodes.size(); }},
      {"page as served (page 1)",
       [&] { return status::RenderStatusPage(registry.Read()).size(); }},
      {"page with every node",
       [&] { return status::RenderStatusPage(fixed, everyNode).size(); }},
      {"chart alone", [&] { return status::RenderBandwidthChart(fixed).size(); }},
  };

  std::vector<Samples> samples(cases.size());
  std::vector<size_t> sizes(cases.size());
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(rep)) % cases.size();
      const auto start = std::chrono::steady_clock::now();
      sizes[i] = cases[i].run();
      samples[i].Add(SecondsSince(start));
    }
  }

  fprintf(out, "\nStatus listener answers: %d nodes, %d history points, %d domains, 1000 "
               "purchases; default page size %zu nodes\n",
          nodes, points, nodes, kDefaultNodesPerPage);
  fprintf(out, "%-28s %10s %10s %12s %10s\n", "case", "median ms", "min ms", "output",
          "vs ref");
  const double ref = samples[0].Median();
  for (size_t i = 0; i < cases.size(); ++i) {
    const double seconds = samples[i].Median();
    const bool bytes = i != 1;  // Read makes nodes, not text
    fprintf(out, "%-28s %10.3f %10.3f %10zu %s %9.2fx\n", cases[i].name, seconds * 1000,
            samples[i].Min() * 1000, sizes[i], bytes ? "B " : "nd", seconds / ref);
  }
  fprintf(out, "vs ref: median time relative to the /metrics text (%d repetitions); output: "
               "bytes of text (nd: nodes copied)\n", reps);
  env.PrintLoadAfter();
  return 0;
}
