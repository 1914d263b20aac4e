/*
 * Tests Logger, CpuTimeTrace and OneLine against a simulated clock fixed at 1767596889 seconds
 * with TZ set to UTC, so every line stamp is a known constant. Each LoggerTest gets a fresh
 * mkdtemp directory whose log/ subdirectory does not exist yet, and TearDown removes the whole
 * tree. The log file is read back raw to check stamps, CR LF endings, the size rule at Open, and
 * that concurrent writes never tear a line.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting TZ to UTC and calling tzset keeps the stamps independent of the machine's time zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char name[] = "/tmp/davoruv-log-XXXXXX";
    root_ = mkdtemp(name);
    // Not created here, so Open has to create it. The trailing slash lets the file name be
    // appended directly.
    dir_ = root_ + "/log/";
  }
  void TearDown() override { system(("rm -rf " + root_).c_str()); }

  std::string ReadLog() {
    std::ifstream in(dir_ + "davoruv.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFileOfSize(long size) {
    // In a second pass the directory already exists, and mkdir simply fails without effect.
    mkdir(dir_.c_str(), 0755);
    std::ofstream(dir_ + "davoruv.log", std::ios::binary) << std::string(size, 'o');
  }

  std::string root_;
  std::string dir_;
  // 2026-01-05 07:08:09 UTC
  platform::SimulatedClock clock_{1767596889, 0};
};

TEST_F(LoggerTest, LineHasStampTextAndCrLf) {
  Logger log(&clock_);
  ASSERT_EQ(log.Open(dir_), 1);  // creates the missing directory
  const std::string first = "2026-01-05 07:08:09 notice: DavOruvService setup!\r\n";
  // WriteWide takes UTF-16 text and returns the byte count of the whole written line, stamp and CR
  // LF included.
  EXPECT_EQ(log.WriteWide(u"notice: DavOruvService setup!"), static_cast<int>(first.size()));
  // An empty text still writes a line: the 19-character stamp, a space and CR LF make 22 bytes.
  EXPECT_EQ(log.Write(""), 22);
  EXPECT_EQ(ReadLog(), first + "2026-01-05 07:08:09 \r\n");
}

TEST_F(LoggerTest, LinesBeforeOpenAndAfterCloseAreDropped) {
  Logger log(&clock_);
  // While the log is closed, Write returns 0 and writes nothing.
  EXPECT_EQ(log.Write("dropped before open"), 0);
  ASSERT_EQ(log.Open(dir_), 1);
  log.Write("kept");
  log.Close();
  EXPECT_EQ(log.Write("dropped after close"), 0);
  EXPECT_EQ(ReadLog(), "2026-01-05 07:08:09 kept\r\n");
}

TEST_F(LoggerTest, OnlyAFileAboveTenMebibytesIsDiscardedAtOpen) {
  struct Case {
    long size;
    bool kept;
  } cases[] = {{Logger::kMaxSizeAtOpen, true}, {Logger::kMaxSizeAtOpen + 1, false}};
  for (const Case& c : cases) {
    WriteFileOfSize(c.size);
    Logger log(&clock_);
    ASSERT_EQ(log.Open(dir_), 1);
    log.Write("x");
    log.Close();
    std::string content = ReadLog();
    const std::string line = "2026-01-05 07:08:09 x\r\n";
    if (c.kept) {
      EXPECT_EQ(content.size(), static_cast<size_t>(c.size) + line.size());
    } else {
      EXPECT_EQ(content, line);
    }
  }
}

TEST_F(LoggerTest, UncreatableDirectoryLeavesLogClosed) {
  Logger log(&clock_);
  // /proc refuses new directories, so Open returns 0 and the log stays closed.
  EXPECT_EQ(log.Open("/proc/davoruv-no-such/log/"), 0);
  EXPECT_EQ(log.Write("nowhere"), 0);
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  Logger log(&clock_);
  ASSERT_EQ(log.Open(dir_), 1);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::atomic<int> firstLinesWritten{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, &firstLinesWritten, t] {
      // Each writer's line has its own length and fill letter, so a torn or merged line cannot
      // match the exact comparison below.
      std::string text = "warning: writer " + std::to_string(t) + " " + std::string(200 + t, 'a' + t);
      for (int i = 0; i < kLines; ++i) {
        log.Write(text);
        // Counted only after the first Write returns, so the closer cannot close before every
        // writer has a line in the file.
        if (i == 0) firstLinesWritten++;
      }
    });
  }
  // Closing while writers run must neither crash nor tear a line. The close
  // waits until every writer has written once, so each has a line to show.
  std::thread closer([&log, &firstLinesWritten] {
    while (firstLinesWritten.load() < kThreads) std::this_thread::yield();
    log.Close();
  });
  for (auto& w : writers) w.join();
  closer.join();

  std::istringstream lines(ReadLog());
  std::string line;
  int count = 0;
  std::vector<int> linesOf(kThreads, 0);
  while (std::getline(lines, line)) {
    // getline splits at LF and leaves the CR, so every line must end in CR.
    ASSERT_EQ(line.back(), '\r');
    int t = -1;
    // Reads the writer number back so the exact expected line can be rebuilt.
    ASSERT_EQ(sscanf(line.c_str(), "2026-01-05 07:08:09 warning: writer %d ", &t), 1) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    std::string expected = "2026-01-05 07:08:09 warning: writer " + std::to_string(t) + " " +
                           std::string(200 + t, 'a' + t) + "\r";
    ASSERT_EQ(line, expected);
    ++linesOf[t];
    ++count;
  }
  // At most, because writes after Close are dropped.
  EXPECT_LE(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_GE(linesOf[t], 1) << "writer " << t;
}

TEST(CpuTimeTraceTest, PrintsBeginAndElapsedLines) {
  // The millisecond counter starts 16 below 2^32, so after 1234 ms it has wrapped, and the output
  // must still say 1234.
  platform::SimulatedClock clock(0, 0xFFFFFFF0u);  // the elapsed time crosses the wrap
  testing::internal::CaptureStdout();
  {
    // Prints the Begin line at construction and the elapsed line when the scope ends.
    CpuTimeTrace trace("RunDomainStat", 100, &clock);
    clock.AdvanceMs(1234);
  }
  // Flushes buffered stdout before the capture is read.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            ">>>>>>>>>CPU Time(RunDomainStat,Event=100) : Begin.\r\n"
            ">>>>>>>>>CPU Time(RunDomainStat,Event=100) :  = 1234 .\r\n");
}

TEST(OneLineTest, ControlCharactersBecomeQuestionMarksTabsAndOtherBytesStay) {
  const struct {
    std::string text, line;
  } cases[] = {
      {"edge-01.example.com", "edge-01.example.com"},
      {"evil\r\nnotice: forged", "evil??notice: forged"},
      {"bell\a esc\x1b[2J del\x7f", "bell? esc?[2J del?"},
      {std::string("nul\0end", 7), "nul?end"},
      {"a\tb", "a\tb"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above 0x7f are no control characters
      {"", ""},
  };
  // Bytes below 0x20 other than tab, and 0x7F, become '?'. NUL counts as one because the input has
  // an explicit length.
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.text), c.line) << c.text;
}

}  // namespace
