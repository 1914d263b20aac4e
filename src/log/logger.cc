/*
 * Appends time-stamped lines to one log file and adds two text helpers. Write builds the whole
 * line before taking mu_, then tests and uses the stream under that lock, so Open or Close cannot
 * swap the stream in the middle of a write. Writef and WriteWide only build text and pass it to
 * Write. CpuTimeTrace prints to stdout, not to the file.
 */
#include "log/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <vector>

#include "platform/ini_reader.h"

Logger g_log;

Logger::Logger(platform::Clock* clock) : clock_(clock) {}

Logger::~Logger() { Close(); }

// The directory is created outside the lock. An empty directory closes any open file and returns
// 0.
int Logger::Open(const std::string& directory) {
  struct stat st;
  if (!directory.empty() && stat(directory.c_str(), &st) != 0) {
    mkdir(directory.c_str(), 0755);  // a failure shows as a file that will not open
  }
  platform::MutexLock lock(&mu_);
  directory_ = directory;
  if (open_ == 1 && stream_ != nullptr) {
    fclose(stream_);
    stream_ = nullptr;
    open_ = 0;
  }
  if (directory_.empty()) return 0;
  std::string file = directory_ + prefix_ + ".log";
  // An oversized file is deleted so that the "a+" open below starts a new, empty file.
  if (stat(file.c_str(), &st) == 0 && st.st_size > kMaxSizeAtOpen) {
    unlink(file.c_str());
  }
  stream_ = fopen(file.c_str(), "a+");
  open_ = stream_ != nullptr ? 1 : 0;
  return open_;
}

void Logger::Close() {
  platform::MutexLock lock(&mu_);
  if (stream_ != nullptr) fclose(stream_);
  stream_ = nullptr;
  open_ = 0;
}

std::string Logger::path() const {
  platform::MutexLock lock(&mu_);
  return directory_ + prefix_ + ".log";
}

std::string Logger::FormatStamp() {
  struct tm tmv;
  // If LocalNow fails, the stamp shows a zero date and negative time fields instead of a stale
  // time.
  int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
  if (clock_->LocalNow(&tmv)) {
    year = tmv.tm_year + 1900;
    month = tmv.tm_mon + 1;
    day = tmv.tm_mday;
    hour = tmv.tm_hour;
    minute = tmv.tm_min;
    second = tmv.tm_sec;
  }
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%d-%.2d-%.2d %.2d:%.2d:%.2d ", year, month, day, hour,
           minute, second);
  return stamp;
}

int Logger::Write(const std::string& text) {
  std::string line = FormatStamp();
  line.reserve(line.size() + text.size() + 2);
  line += text;
  line += "\r\n";
  platform::MutexLock lock(&mu_);
  // The test is made under the lock, so a concurrent Close cannot free the stream between the test
  // and fwrite.
  if (open_ != 1 || stream_ == nullptr) return 0;
  size_t written = fwrite(line.data(), 1, line.size(), stream_);
  fflush(stream_);
  return static_cast<int>(written);
}

std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = '?';
  }
  return out;
}

int Logger::WriteWide(const std::u16string& text) {
  return Write(platform::WideToNarrow(text));
}

int Logger::Writef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures the length. args is copied because a va_list is used up once
  // read. When n is 0 or negative, only the stamp is written.
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), format, args);
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return Write(text);
}

CpuTimeTrace::CpuTimeTrace(const char* name, int event, platform::Clock* clock)
    : name_(name), start_(clock->TickCount()), event_(event), clock_(clock) {
  printf(">>>>>>>>>CPU Time(%s,Event=%d) : Begin.\r\n", name_.c_str(), event_);
}

CpuTimeTrace::~CpuTimeTrace() {
  // The difference is kept in 32 bits and so taken modulo 2^32. A tick counter that wrapped
  // between the two reads still gives the right span.
  uint32_t elapsed = clock_->TickCount() - start_;
  // Printed whole whatever the name's length: the line is not cut.
  printf(">>>>>>>>>CPU Time(%s,Event=%d) :  = %d .\r\n", name_.c_str(), event_,
         static_cast<int>(elapsed));
}
