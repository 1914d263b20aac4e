// Runs the real executable as a person would: console mode, detached mode,
// a second instance, and stops by signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <string>

#include "program_dir.h"

namespace {

constexpr char kSetup[] = "notice: DavOruvService setup!\r\n";
constexpr char kExit[] = "notice: DavOruvService exit!\r\n";
constexpr int kStartMs = 10000;  // generous: sanitizer builds start slowly

size_t Count(const std::string& text, const std::string& what) {
  return ProgramDir::Count(text, what);
}

class RunBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.WriteConfig("[ZelStat]\nzel_stat_timeval=0\n"); }

  // Stops pid with sig and checks that it ended by itself, promptly.
  void StopWith(pid_t pid, int sig) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, sig), 0);
    int status = dir_.WaitFor(pid, 5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    ASSERT_NE(status, -1) << "did not stop within 5 s";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(ms, 2000) << "stop took " << ms << " ms";
  }

  ProgramDir dir_;
};

TEST_F(RunBodyTest, ConsoleRunWritesSetupAndExitAroundASignalStop) {
  size_t runs = 0;
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t pid = dir_.Start({});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs, ++runs)) << dir_.ReadFile("out.txt");
    StopWith(pid, sig);
  }
  std::string log = dir_.ReadLog();
  EXPECT_EQ(Count(log, kSetup), 2u) << log;
  EXPECT_EQ(Count(log, kExit), 2u) << log;
  // The exit line is the last thing written.
  EXPECT_EQ(log.rfind(kExit) + strlen(kExit), log.size());
}

TEST_F(RunBodyTest, SecondInstanceIsRefusedAndLeavesTheLogAlone) {
  pid_t first = dir_.Start({});
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs));
  std::string logBefore = dir_.ReadLog();

  pid_t second = dir_.Start({}, "second.txt");
  int status = dir_.WaitFor(second, kStartMs);
  ASSERT_NE(status, -1) << "second instance kept running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir_.ReadFile("second.txt"), "DavOruvService has existed!\r\n");
  EXPECT_EQ(dir_.ReadLog(), logBefore);

  // A killed instance leaves no lock behind.
  kill(first, SIGKILL);
  dir_.WaitFor(first, 5000);
  pid_t third = dir_.Start({}, "third.txt");
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs, 2)) << dir_.ReadLog();
  StopWith(third, SIGTERM);
}

TEST_F(RunBodyTest, DetachedRunWithPidArgumentOrLongTextKeepsRunning) {
  const std::string longArgument(300, 'x');
  for (const std::string& arg : {std::string("pid=4711"), std::string("-foo"), longArgument}) {
    pid_t pid = dir_.Start({arg});
    ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs)) << arg;
    // Detached: nothing reaches the terminal it was started from.
    EXPECT_EQ(dir_.ReadFile("out.txt"), "") << arg;
    StopWith(pid, SIGTERM);
    ASSERT_TRUE(dir_.WaitForLog(kExit, 1000)) << arg;
    dir_.WriteFile("log/davoruv.log", "");
  }
}

TEST_F(RunBodyTest, MissingConfigurationStillRuns) {
  unlink((dir_.path() + "/config/davoruv.ini").c_str());
  pid_t pid = dir_.Start({});
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs));
  StopWith(pid, SIGTERM);
  EXPECT_TRUE(dir_.WaitForLog(kExit, 1000));
}

}  // namespace
