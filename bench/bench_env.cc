/*
 * Prepares a benchmark process and reads its memory figures from /proc. The constructor creates a
 * scratch directory under /tmp and keeps a duplicate of standard output for the result table. It
 * then points stdout at a console file there, opens the log and initialises libcurl, setting ok_
 * only if every step succeeds. The destructor undoes these steps and deletes the directory unless
 * keep_ was set.
 */
#include "bench_env.h"

#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/logger.h"

namespace {

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      size_t colon = line.find(':');
      // Only the first "model name" line counts; skipping the colon and the space after it turns
      // "model name\t: X" into "X".
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

BenchEnv::BenchEnv(const char* program) : program_(program) {
  char dirTemplate[] = "/tmp/davoruv-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so dirTemplate then holds the created path.
  if (mkdtemp(dirTemplate) == nullptr) {
    perror("mkdtemp");
    return;
  }
  dir_ = std::string(dirTemplate) + "/";

  // The table keeps the real standard output; everything the service
  // prints goes to a file, which costs about what a console would.
  int tableFd = dup(STDOUT_FILENO);
  // Each early return leaves ok_ false; the destructor releases only what was set up, and an empty
  // dir_ means nothing to delete.
  if (tableFd < 0 || (table_ = fdopen(tableFd, "w")) == nullptr) {
    perror("dup");
    return;
  }
  const std::string console = dir_ + "console.txt";
  // This must come after the dup, so that table_ still writes to the original output rather than
  // the console file.
  if (freopen(console.c_str(), "w", stdout) == nullptr) {
    perror(console.c_str());
    return;
  }
  if (g_log.Open(dir_ + "log/") != 1) {
    fprintf(stderr, "%s: cannot open the log in %slog/\n", program_.c_str(), dir_.c_str());
    return;
  }
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    fprintf(stderr, "%s: curl_global_init failed\n", program_.c_str());
    return;
  }
  curlReady_ = true;
  ok_ = true;
}

BenchEnv::~BenchEnv() {
  g_log.Close();
  // curlReady_ keeps cleanup paired with a successful init.
  if (curlReady_) curl_global_cleanup();
  fflush(stdout);
  if (table_ != nullptr) fclose(table_);
  if (dir_.empty()) return;
  if (keep_) {
    fprintf(stderr, "%s: console lines and log kept in %s\n", program_.c_str(), dir_.c_str());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int BenchEnv::Fail(const std::string& message) {
  fprintf(stderr, "%s: %s\n", program_.c_str(), message.c_str());
  keep_ = true;
  return 1;
}

void BenchEnv::PrintMachineFacts() const {
  const char* sanitize = DAVORUV_BENCH_SANITIZE;
  fprintf(table_, "machine: nproc=%u, cpu=%s\n", std::thread::hardware_concurrency(),
          CpuModel().c_str());
  fprintf(table_, "build: %s, sanitizers: %s, compiler: %s\n", DAVORUV_BENCH_BUILD_TYPE,
          sanitize[0] != '\0' ? sanitize : "none", __VERSION__);
  fprintf(table_, "load average before (1, 5, 15 min): %s\n",
          FirstLine("/proc/loadavg").c_str());
  fprintf(table_,
          "note: wall-clock figures; any other load on this machine (builds, tests, other\n"
          "      users) distorts them. Compare runs made on an otherwise idle machine.\n");
  fflush(table_);
}

void BenchEnv::PrintLoadAfter() const {
  fprintf(table_, "load average after: %s\n", FirstLine("/proc/loadavg").c_str());
}

ResidentKb ReadResident() {
  ResidentKb out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // atoll skips the leading blanks and stops at " kB", so "VmRSS:    1234 kB" gives 1234; a
    // missing field stays -1.
    if (line.compare(0, 6, "VmRSS:") == 0) out.rss = atoll(line.c_str() + 6);
    if (line.compare(0, 6, "VmHWM:") == 0) out.hwm = atoll(line.c_str() + 6);
  }
  return out;
}

std::string StartPeak(ResidentKb* before) {
  // Trimming first keeps freed heap pages out of the baseline that *before records.
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  // The check follows close() because the write may only fail when the stream is flushed.
  if (!clear) return "cannot reset the peak resident size (/proc/self/clear_refs)";
  *before = ReadResident();
  if (before->rss < 0 || before->hwm < 0) return "/proc/self/status has no VmRSS or VmHWM";
  return "";
}
