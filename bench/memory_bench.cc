// memory_bench: resident memory per 100,000 stored host entries
// (ZelNode::domainRealtimes), the state the domain job keeps for every host
// of every node. Each size runs in a fresh child process (this program with
// --child N), which grows one node's stored entries through MergeProxyEntry
// to N distinct hosts and reports VmRSS and VmHWM from /proc/self/status
// before and after; the parent prints the table.
//
// Host names are "www.customer%07d.example.com" (28 characters), a typical
// length; every entry is a first entry, so it is stored and nothing is
// counted or queued.
//
// Usage: memory_bench [--entries 100000,1000000]
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_env.h"
#include "config/config.h"
#include "platform/process.h"
#include "stat/merge.h"
#include "store/registry.h"

namespace {

// VmRSS and VmHWM of this process in kB, read together from
// /proc/self/status; -1 for a field that is missing.
struct ResidentKb {
  int64_t rss = -1;
  int64_t hwm = -1;
};

ResidentKb ReadResident() {
  ResidentKb out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) out.rss = atoll(line.c_str() + 6);
    if (line.compare(0, 6, "VmHWM:") == 0) out.hwm = atoll(line.c_str() + 6);
  }
  return out;
}

// Grows the stored entries to n and prints
// "<n> <stored> <rss before> <hwm before> <rss after> <hwm after>" (kB).
int RunChild(const std::string& iniPath, long n) {
  VidERO cdn(iniPath);
  ZelNode node;
  node.id = 1;
  node.groupId = 1;
  DomainRealtime entry;
  entry.groupId = 1;
  CopyField(entry.startTime, "2026-12-1 0:0:0");
  CopyField(entry.endTime, "2026-12-1 0:5:0");
  entry.requestCount = 1000;
  entry.uploadCount = 100000;
  entry.downloadCount = 10000000;
  entry.ipCount = 10;
  entry.currentTickCount = 10000000;

  const ResidentKb before = ReadResident();
  for (long i = 0; i < n; ++i) {
    snprintf(entry.host, sizeof entry.host, "www.customer%07ld.example.com", i);
    entry.no = static_cast<int32_t>(i + 1);
    entry.proxyId = static_cast<int32_t>(i + 1);
    MergeProxyEntry(&node, entry, &cdn);
  }
  const ResidentKb after = ReadResident();
  printf("%ld %zu %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", n,
         node.domainRealtimes.size(), before.rss, before.hwm, after.rss, after.hwm);
  return 0;
}

struct Measurement {
  long entries = 0;
  int64_t rssBefore = 0, hwmBefore = 0, rssAfter = 0, hwmAfter = 0;
};

// Runs this program with --child n and reads its one line of figures.
std::string MeasureInChild(const std::string& iniPath, long n, Measurement* m) {
  const std::string self = platform::ExecutablePath();
  const std::string count = std::to_string(n);
  int fds[2];
  if (self.empty() || pipe(fds) != 0) return "cannot start a child process";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(self.c_str(), self.c_str(), "--child", count.c_str(), iniPath.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return "fork failed";
  }
  FILE* child = fdopen(fds[0], "r");
  long stored = 0;
  int fields = child == nullptr
                   ? 0
                   : fscanf(child, "%ld %ld %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64,
                            &m->entries, &stored, &m->rssBefore, &m->hwmBefore, &m->rssAfter,
                            &m->hwmAfter);
  if (child != nullptr) {
    fclose(child);
  } else {
    close(fds[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      fields != 6) {
    return "the child for " + count + " entries failed";
  }
  if (stored != n) return "the child stored " + std::to_string(stored) + " of " + count + " entries";
  if (m->rssBefore < 0 || m->rssAfter < 0 || m->hwmAfter < 0) return "/proc/self/status has no VmRSS or VmHWM";
  return "";
}

bool ParseEntries(const char* text, std::vector<long>* out) {
  out->clear();
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    long n = strtol(p, &end, 10);
    if (end == p || n < 1 || n > 20000000 || (*end != ',' && *end != '\0')) return false;
    out->push_back(n);
    p = *end == ',' ? end + 1 : end;
  }
  return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--child") == 0) {
    return RunChild(argv[3], atol(argv[2]));
  }
  std::vector<long> sizes = {100000, 1000000};
  if (!(argc == 1 || (argc == 3 && strcmp(argv[1], "--entries") == 0 &&
                      ParseEntries(argv[2], &sizes)))) {
    fprintf(stderr, "usage: memory_bench [--entries 100000,1000000]\n");
    return 2;
  }
  BenchEnv env("memory_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  // No such file: the registry takes its defaults.
  const std::string iniPath = env.dir() + "davoruv.ini";
  std::vector<Measurement> results;
  for (long n : sizes) {
    fprintf(stderr, "memory_bench: %ld entries\n", n);
    Measurement m;
    std::string error = MeasureInChild(iniPath, n, &m);
    if (!error.empty()) return env.Fail(error);
    results.push_back(m);
  }

  FILE* out = env.table();
  fprintf(out,
          "\nStored host entries (ZelNode::domainRealtimes), one fresh process per size.\n"
          "RSS growth = VmRSS after - VmRSS before; peak growth = VmHWM after - VmRSS\n"
          "before. MiB per 100k entries and bytes per entry from those.\n");
  fprintf(out, "%10s %12s %12s %16s %16s %10s\n", "entries", "RSS MiB", "peak MiB",
          "RSS MiB/100k", "peak MiB/100k", "B/entry");
  for (const Measurement& m : results) {
    const double rss = (m.rssAfter - m.rssBefore) / 1024.0;
    const double peak = (m.hwmAfter - m.rssBefore) / 1024.0;
    const double per100k = 100000.0 / m.entries;
    fprintf(out, "%10ld %12.1f %12.1f %16.1f %16.1f %10.0f\n", m.entries, rss, peak,
            rss * per100k, peak * per100k, rss * 1048576.0 / m.entries);
  }
  env.PrintLoadAfter();
  return 0;
}
