/*
 * Drives HealthLog with a simulated clock and a real Logger file, then reads the log back. The
 * tests check that each node's or database job's outage writes one warning, then one reminder per
 * full hour of further failures, then one notice with the downtime once it answers again. Healthy
 * reports write nothing, and control characters in names and reasons are replaced. The fixture's
 * NewLines returns only the lines that earlier calls have not returned yet, so each expectation
 * sees just the lines its own steps wrote.
 */
#include "log/node_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

// The health lines go to a real log in a scratch directory, read back.
class HealthLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/davoruv-health-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = std::string(dir) + "/";
    // Open returns 1 on success here, and dir_ ends in '/' because the log name is appended to it
    // directly.
    ASSERT_EQ(log_.Open(dir_), 1);
  }
  // The log file is removed before the directory, because rmdir removes only an empty directory.
  void TearDown() override {
    log_.Close();
    unlink((dir_ + "davoruv.log").c_str());
    rmdir(dir_.c_str());
  }

  // The lines written since the last call, without their time stamps.
  std::vector<std::string> NewLines() {
    // Rereads the whole file on every call; seen_ then skips the lines already handed out.
    FILE* f = fopen((dir_ + "davoruv.log").c_str(), "rb");
    std::string text;
    if (f != nullptr) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
      fclose(f);
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    // Splits only on "\r\n", so a last fragment without one is not returned.
    for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      std::string line = text.substr(pos, end - pos);
      // Takes the second blank: with two or more blanks the date and time are dropped, and with
      // fewer, npos + 1 wraps to 0 and the whole line is kept.
      const size_t stamp = line.find(' ', line.find(' ') + 1);  // "date time "
      lines.push_back(line.substr(stamp + 1));
    }
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(seen_), lines.end());
    seen_ = lines.size();
    return fresh;
  }

  // Reports every cycle for span, one cycle every stepMs.
  void FailFor(uint64_t spanMs, uint64_t stepMs) {
    // Advances the clock before each report, so spanMs / stepMs reports are made, e.g. 3540000 /
    // 60000 = 59.
    for (uint64_t t = 0; t < spanMs; t += stepMs) {
      clock_.AdvanceMs(stepMs);
      health_.NodeFailed(7, "10.0.0.7:6780", "time-out");
    }
  }

  // The tick starts 4294967296 - 4294000000 = 967296 ms below the 32-bit wrap, about 16 minutes of
  // simulated time.
  platform::SimulatedClock clock_{1767596889, 4294000000u};  // wraps during the tests
  // Members are built in declaration order, so clock_ exists before log_, and both exist before
  // health_, which uses them.
  Logger log_{&clock_};
  HealthLog health_{&clock_, &log_};
  std::string dir_;
  size_t seen_ = 0;
};

TEST_F(HealthLogTest, NodeOutageIsOneWarningHourlyRemindersAndOneNotice) {
  health_.NodeAnswered(7, "10.0.0.7:6780");
  EXPECT_TRUE(NewLines().empty()) << "a healthy node writes nothing";

  // The first failure warns at once, with the reason given in that report.
  health_.NodeFailed(7, "10.0.0.7:6780", "connection refused");
  EXPECT_EQ(NewLines(), std::vector<std::string>{
                            "warning: node 7 (10.0.0.7:6780) is failing: connection refused"});

  FailFor(3600u * 1000u - 60000u, 60000u);  // 59 more cycles: still inside the hour
  EXPECT_TRUE(NewLines().empty());
  // The 60th minute since the first failure completes 3600000 ms, and the reminder carries the
  // latest reason rather than the first.
  FailFor(60000u, 60000u);  // the hour is full
  EXPECT_EQ(NewLines(), std::vector<std::string>{
                            "warning: node 7 (10.0.0.7:6780) still failing after 1h00m00s: "
                            "time-out"});
  FailFor(3600u * 1000u, 60000u);
  EXPECT_EQ(NewLines().size(), 1u) << "one reminder per hour";

  clock_.AdvanceMs(30000);
  health_.NodeAnswered(7, "10.0.0.7:6780");
  // Two hours of failure cycles plus 30 s since the first failure give 2h00m30s.
  EXPECT_EQ(NewLines(), std::vector<std::string>{
                            "notice: node 7 (10.0.0.7:6780) answers again after 2h00m30s down"});
  health_.NodeAnswered(7, "10.0.0.7:6780");
  EXPECT_TRUE(NewLines().empty());

  health_.NodeFailed(7, "10.0.0.7:6780", "error code 20");
  EXPECT_EQ(NewLines().size(), 1u) << "a new outage warns again";
}

// Node 1's repeated failure adds no line, so there are two warnings; after ForgetNode, node 1's
// answer is not a recovery, and node 2 recovers with no time passed, so 0s.
TEST_F(HealthLogTest, NodesAreToldApartAndForgottenNodesStartOver) {
  health_.NodeFailed(1, "a:1", "time-out");
  health_.NodeFailed(2, "b:2", "time-out");
  health_.NodeFailed(1, "a:1", "time-out");
  EXPECT_EQ(NewLines().size(), 2u);
  health_.ForgetNode(1);
  health_.NodeAnswered(1, "a:1");
  health_.NodeAnswered(2, "b:2");
  EXPECT_EQ(NewLines(),
            std::vector<std::string>{"notice: node 2 (b:2) answers again after 0s down"});
}

// Jobs are tracked apart: only the node job reports again after the hour, so only it gets a
// reminder. Its downtime is 3600000 + 754000 = 4354000 ms = 1h12m34s, and snapshot, which never
// failed, writes nothing.
TEST_F(HealthLogTest, DatabaseOutagePerJob) {
  health_.DatabaseFailed("node", "Can't connect to server on '127.0.0.1' (111)");
  health_.DatabaseFailed("domain", "gone away");
  clock_.AdvanceMs(3600u * 1000u);
  health_.DatabaseFailed("node", "still refused");
  clock_.AdvanceMs(754000);
  health_.DatabaseUp("node");
  health_.DatabaseUp("snapshot");
  EXPECT_EQ(NewLines(),
            (std::vector<std::string>{
                "warning: mysql connection of the node job is failing: Can't connect to "
                "server on '127.0.0.1' (111)",
                "warning: mysql connection of the domain job is failing: gone away",
                "warning: mysql connection of the node job still failing after 1h00m00s: "
                "still refused",
                "notice: mysql connection of the node job works again after 1h12m34s down",
            }));
}

TEST_F(HealthLogTest, ControlCharactersCannotForgeLines) {
  health_.NodeFailed(3, "x\r\nnotice: forged", "bad\nanswer");
  EXPECT_EQ(NewLines(),
            std::vector<std::string>{"warning: node 3 (x??notice: forged) is failing: bad?answer"});
}

// Under a minute only seconds show, truncated (59999 gives 59s). From a day on, seconds are
// dropped: 190800000 = 172800000 (2 days) + 18000000 (5 h) gives 2d05h00m.
TEST(HealthLogFormatTest, Durations) {
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "0s"},          {59999, "59s"},         {60000, "1m00s"},
      {3599000, "59m59s"}, {3600000, "1h00m00s"},  {86399000, "23h59m59s"},
      {86400000, "1d00h00m"}, {190800000, "2d05h00m"},
  };
  for (const auto& c : cases) EXPECT_EQ(HealthLog::FormatDuration(c.ms), c.text) << c.ms;
}

}  // namespace
