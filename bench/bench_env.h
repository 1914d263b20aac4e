// BenchEnv: the process set-up every benchmark program shares. It keeps the
// real standard output for the result table and sends the service's console
// lines (the jobs print a few per node) to a file in a scratch directory,
// opens the service log there, and initialises libcurl for the process. It
// also prints the machine facts that belong next to every table.
//
// Thread safety: the main thread; construct once at the start of main,
// before any thread that prints or logs.
// Lifetime: lives for the whole of main. The scratch directory is removed at
// destruction unless Keep() was called (after a failure, so the console and
// log files can be read).
#ifndef DAVORUV_BENCH_BENCH_ENV_H_
#define DAVORUV_BENCH_BENCH_ENV_H_

#include <cstdint>
#include <cstdio>
#include <string>

// VmRSS and VmHWM of this process in kB; -1 for a field that is missing.
struct ResidentKb {
  int64_t rss = -1;
  int64_t hwm = -1;
};
ResidentKb ReadResident();

// Returns freed memory to the system and sets the peak resident size to
// the current one (*before: the resident size then). Empty on success.
std::string StartPeak(ResidentKb* before);

// How long a benchmark waits for a measurement it runs in a child process.
constexpr uint32_t kChildTimeoutMs = 1800000;

class BenchEnv {
 public:
  explicit BenchEnv(const char* program);
  ~BenchEnv();
  BenchEnv(const BenchEnv&) = delete;
  BenchEnv& operator=(const BenchEnv&) = delete;

  // False when the scratch directory, the console file or libcurl could not
  // be set up; the reason went to standard error.
  bool ok() const { return ok_; }

  // Where the table goes (the process's original standard output).
  FILE* table() const { return table_; }
  // Scratch directory with a trailing '/'.
  const std::string& dir() const { return dir_; }

  // Prints "<program>: <message>" to standard error and keeps the scratch
  // directory. Returns 1, the exit code of a failed benchmark.
  int Fail(const std::string& message);
  void Keep() { keep_ = true; }

  // nproc, CPU model, build type, sanitizers and the load average, plus the
  // reminder that other load distorts the figures.
  void PrintMachineFacts() const;
  // The load average again, after the measurements.
  void PrintLoadAfter() const;

 private:
  const std::string program_;
  std::string dir_;
  FILE* table_ = nullptr;
  bool curlReady_ = false;
  bool keep_ = false;
  bool ok_ = false;
};

#endif  // DAVORUV_BENCH_BENCH_ENV_H_
