// Logger: the service's one log file, <program dir>log/davoruv.log.
//
// Each Write puts one whole line (local time stamp, the caller's text, "\r\n")
// into the file with a single write call and flushes it, so an operator
// watching the file sees every line at once. A file above 10 MiB is discarded
// when the log is opened; during a run the file only grows.
//
// Thread safety: Write and WriteWide may be called from any thread. Open and
// Close are for the run body's thread; a lock keeps every writer's test of
// the stream and its write apart from Close.
// Lifetime: the clock handed to the constructor must outlive the log.
#ifndef DAVORUV_LOG_LOGGER_H_
#define DAVORUV_LOG_LOGGER_H_

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"

class Logger {
 public:
  static constexpr long kMaxSizeAtOpen = 10485760;  // bytes; larger is deleted

  explicit Logger(platform::Clock* clock = platform::SystemClock());
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens <directory>davoruv.log for appending, creating the directory (one
  // level) when missing. Returns 1 when the file is open, else 0.
  int Open(const std::string& directory);
  void Close();

  // Returns the number of bytes written, 0 when nothing was written (the log
  // is not open, or the write failed).
  int Write(const std::string& text);
  int WriteWide(const std::u16string& text);

  // Formats like printf into one line (no length limit) and writes it.
  int Writef(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::string path() const;

 private:
  std::string FormatStamp();

  platform::Clock* const clock_;
  const std::string prefix_ = "davoruv";
  mutable platform::Mutex mu_;
  std::string directory_ GUARDED_BY(mu_);
  FILE* stream_ GUARDED_BY(mu_) = nullptr;
  int open_ GUARDED_BY(mu_) = 0;
};

// The process-wide log.
extern Logger g_log;

// text made safe for one log or console line: what a node or a table sent
// may hold anything, and a line break in it would start a line of the
// sender's choosing. Control characters become '?'; tabs, which break no
// line, stay.
std::string OneLine(const std::string& text);

// CpuTimeTrace: a scoped timer for a measured step. Prints a begin line on
// construction and the elapsed milliseconds on destruction, to the console
// only. Lives on the stack of the thread that measures.
class CpuTimeTrace {
 public:
  CpuTimeTrace(const char* name, int event,
               platform::Clock* clock = platform::SystemClock());
  virtual ~CpuTimeTrace();
  CpuTimeTrace(const CpuTimeTrace&) = delete;
  CpuTimeTrace& operator=(const CpuTimeTrace&) = delete;

 private:
  std::string name_;
  uint32_t start_;
  int event_;
  platform::Clock* clock_;
};

#endif  // DAVORUV_LOG_LOGGER_H_
