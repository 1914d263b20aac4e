// parser_bench: the two readers of a node's proxy list on one answer of
// 10,000 hosts (the simulator's fields and key order), measured in the same
// run: the jsoncpp document tree (ParseProxyListTree, the reference)
// and the tree-free RapidJSON event reader (ProxyListReadFast, two passes),
// plus ParseProxyListReply, the service's entry point (the fast reader
// with its fallback and its CPU-time trace).
//
// Speed: parse and hand-over of every entry to a sink that reads a few
// fields, repeated; the readers take turns within each repetition so that
// load from other processes falls on both. Entries per second from the
// median.
//
// Peak memory: a fresh child process per reader (forked before any timing,
// so no freed heap is left to reuse) returns freed memory to the system
// (malloc_trim), resets its peak resident size (/proc/self/clear_refs),
// reads the body once: peak = VmHWM after - VmRSS before.
//
// Usage: parser_bench [--hosts 10000] [--reps 15]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/node_api_parse.h"
#include "api/proxy_list_reader.h"
#include "bench_env.h"
#include "samples.h"

namespace {

constexpr int32_t kGroup = 1;

// One proxy-list answer as the simulator writes it (keys sorted).
std::string MakeBody(int hosts) {
  std::string body = R"({"ErrorNo":"0","Lists":[)";
  char entry[640];
  for (int i = 0; i < hosts; ++i) {
    snprintf(entry, sizeof(entry),
             R"(%s{"Balance":"1","CurrentTickCount":"%d","DownloadCount":"%lld",)"
             R"("EndTime":"2025-12-01 08:00:00","Host":"host%05d.bench.example.com",)"
             R"("IpCount":"%d","NO":"%d","ProxyID":"%d","RequestCount":"%d",)"
             R"("StartTime":"2025-12-01 00:00:00","UploadCount":"%lld",)"
             R"("UpstreamConnections":"%d","UserConnections":"%d"})",
             i == 0 ? "" : ",", 28800000 + i, 1073741824LL * (i % 97 + 1), i, i % 300, i + 1,
             100 + i, 1000 + 7 * i, 52428800LL * (i % 13 + 1), i % 40, i % 120);
    body += entry;
  }
  body += R"(],"NumOfLists":")" + std::to_string(hosts) + R"(","RequestID":"1","Return":"True"})";
  return body;
}

// What a sink does with the entries: reads a few fields, so the hand-over
// is not optimised away.
struct Tally {
  size_t entries = 0;
  int64_t sum = 0;
};
ProxyEntrySink TallySink(Tally* t) {
  return [t](ProxyEntry& e) {
    ++t->entries;
    t->sum += e.requestCount + e.downloadCount + e.no + static_cast<unsigned char>(e.host[4]);
  };
}

struct Reader {
  const char* name;
  // Reads body into the tally; false when it did not read every entry.
  std::function<bool(const std::string& body, Tally* t)> read;
};

std::vector<Reader> Readers(size_t hosts) {
  auto ok = [hosts](int result, int returnTrue, const Tally& t) {
    return result == 1 && returnTrue == 1 && t.entries == hosts;
  };
  return {
      {"jsoncpp tree (reference)",
       [ok](const std::string& body, Tally* t) {
         int returnTrue = 0, errorNo = 0;
         const int r = ParseProxyListTree(body.c_str(), kGroup, TallySink(t), &returnTrue,
                                                 &errorNo);
         return ok(r, returnTrue, *t);
       }},
      {"RapidJSON events, 2 passes",
       [ok](const std::string& body, Tally* t) {
         int result = 0, returnTrue = 0, errorNo = 0;
         const bool read = ProxyListReadFast(body.c_str(), kGroup, TallySink(t), &result,
                                             &returnTrue, &errorNo);
         return read && ok(result, returnTrue, *t);
       }},
      {"ZelApiParse_ProxyList",
       [ok](const std::string& body, Tally* t) {
         int returnTrue = 0, errorNo = 0;
         const int r =
             ParseProxyListReply(body.c_str(), kGroup, TallySink(t), &returnTrue, &errorNo);
         return ok(r, returnTrue, *t);
       }},
  };
}

// VmRSS and VmHWM of this process in kB; -1 for a missing field.
void ReadResident(int64_t* rss, int64_t* hwm) {
  *rss = *hwm = -1;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) *rss = atoll(line.c_str() + 6);
    if (line.compare(0, 6, "VmHWM:") == 0) *hwm = atoll(line.c_str() + 6);
  }
}

// The child: "<peak kB>" on fd, exit 0; exit 1 on any failure.
[[noreturn]] void PeakChild(const Reader& reader, const std::string& body, int fd) {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  int64_t rssBefore = 0, hwmBefore = 0, rssAfter = 0, hwmAfter = 0;
  ReadResident(&rssBefore, &hwmBefore);
  Tally t;
  const bool read = reader.read(body, &t);
  ReadResident(&rssAfter, &hwmAfter);
  if (!clear || !read || rssBefore < 0 || hwmAfter < 0) _exit(1);
  const std::string out = std::to_string(hwmAfter - rssBefore);
  _exit(write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
}

// The peak in kB of one reading in a fresh child; -1 on failure.
int64_t PeakKb(const Reader& reader, const std::string& body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    PeakChild(reader, body, fds[1]);
  }
  close(fds[1]);
  char text[32] = {};
  const ssize_t n = pid > 0 ? read(fds[0], text, sizeof(text) - 1) : -1;
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || n <= 0) {
    return -1;
  }
  return atoll(text);
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 10000;
  int reps = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--hosts") {
      hosts = atoi(argv[i + 1]);
    } else if (key == "--reps") {
      reps = atoi(argv[i + 1]);
    } else {
      hosts = 0;
    }
  }
  if (argc % 2 == 0 || hosts < 1 || hosts > 1000000 || reps < 1) {
    fprintf(stderr, "usage: parser_bench [--hosts 10000] [--reps 15]\n");
    return 2;
  }
  BenchEnv env("parser_bench");
  if (!env.ok()) return 1;
  FILE* out = env.table();
  env.PrintMachineFacts();

  const std::string body = MakeBody(hosts);
  const std::vector<Reader> readers = Readers(static_cast<size_t>(hosts));
  fprintf(out, "\nProxy list of %d hosts, %.2f MiB of JSON: parse and hand-over\n", hosts,
          static_cast<double>(body.size()) / 1048576.0);

  std::vector<int64_t> peaks;
  for (const Reader& r : readers) {
    peaks.push_back(PeakKb(r, body));
    if (peaks.back() < 0) return env.Fail(std::string(r.name) + ": the peak child failed");
  }

  std::vector<Samples> samples(readers.size());
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t k = 0; k < readers.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(rep)) % readers.size();
      Tally t;
      const auto start = std::chrono::steady_clock::now();
      const bool read = readers[i].read(body, &t);
      samples[i].Add(SecondsSince(start));
      if (!read) return env.Fail(std::string(readers[i].name) + " did not read every entry");
    }
  }

  fprintf(out, "%-28s %10s %10s %12s %8s %12s %8s\n", "reader", "median ms", "min ms",
           "entries/s", "speed", "peak KiB", "memory");
  const double refSeconds = samples[0].Median();
  for (size_t i = 0; i < readers.size(); ++i) {
    const double seconds = samples[i].Median();
    fprintf(out, "%-28s %10.2f %10.2f %12.0f %7.2fx %12" PRId64 " %7.3fx\n", readers[i].name,
            seconds * 1000, samples[i].Min() * 1000, hosts / seconds, refSeconds / seconds,
            peaks[i], static_cast<double>(peaks[i]) / static_cast<double>(peaks[0]));
  }
  fprintf(out, "speed: entries/s relative to the jsoncpp tree; memory: peak relative to it "
               "(%d repetitions, peak from one reading in a fresh child)\n", reps);
  env.PrintLoadAfter();
  return 0;
}
