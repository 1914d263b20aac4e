#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace {

class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char name[] = "/tmp/davoruv-cfg-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { unlink(path_.c_str()); }
  ZelStatConfig Load() const {
    ZelStatConfig cfg;
    memset(&cfg, 0x5A, sizeof(cfg));  // every field must be set by the load
    LoadZelStatConfig(path_, &cfg);
    return cfg;
  }

 private:
  std::string path_;
};

struct IntervalCase {
  const char* line;
  uint32_t zel;
  uint32_t domain;
};

TEST(ConfigTest, IntervalsAreClampedButZeroAndNegativeKept) {
  const IntervalCase cases[] = {
      {"zel_stat_timeval=30\ndomain_stat_timeval=59", 60, 60},
      {"zel_stat_timeval=60\ndomain_stat_timeval=61", 60, 61},
      {"zel_stat_timeval=1\ndomain_stat_timeval=0", 60, 0},
      {"", 0, 0},                                         // absent keys: off
      {"zel_stat_timeval=abc\ndomain_stat_timeval=-5", 0, 4294967291u},
      {"ZEL_STAT_TIMEVAL =  120  ", 120, 0},
  };
  for (const IntervalCase& c : cases) {
    ZelStatConfig cfg = ConfigFile(std::string("[ZelStat]\n") + c.line + "\n").Load();
    EXPECT_EQ(cfg.zelStatTimeval, c.zel) << c.line;
    EXPECT_EQ(cfg.domainStatTimeval, c.domain) << c.line;
  }
}

TEST(ConfigTest, NumbersAndDefaults) {
  struct Case {
    const char* text;
    int32_t port;
    double offset;
    int zip;
  } cases[] = {
      {"", 3306, 1.0, 0},
      {"[mysql]\nmysql_port=abc\n[ZelStat]\noffset=2\nrequest_zip=1\n", 0, 2.0, 1},
      {"[mysql]\nmysql_port=13306\n[ZelStat]\noffset=1.9\n", 13306, 1.0, 0},
      {"[mysql]\nmysql_port=99999999999\n", INT32_MAX, 1.0, 0},  // saturates, no UB
  };
  for (const Case& c : cases) {
    ZelStatConfig cfg = ConfigFile(c.text).Load();
    EXPECT_EQ(cfg.mysqlPort, c.port) << c.text;
    EXPECT_DOUBLE_EQ(cfg.offsetFactor, c.offset) << c.text;
    EXPECT_EQ(cfg.requestZip, c.zip) << c.text;
  }
}

TEST(ConfigTest, TextValuesFitTheirFields) {
  std::string host(200, 'h');
  std::string user(100, 'u');
  ZelStatConfig cfg = ConfigFile("[mysql]\nmysql_host=" + host + "\nmysql_user=" + user +
                                 "\nmysql_passwd=  secret \nmysql_db=cdn\n")
                          .Load();
  EXPECT_EQ(std::string(cfg.mysqlHost), std::string(127, 'h'));  // 128 chars read, 127 kept
  EXPECT_EQ(std::string(cfg.mysqlUser), std::string(63, 'u'));
  EXPECT_EQ(std::string(cfg.mysqlPasswd), "secret");
  EXPECT_EQ(std::string(cfg.mysqlDb), "cdn");
}

TEST(ConfigTest, MissingFileLeavesNothingUnset) {
  ZelStatConfig cfg;
  memset(&cfg, 0x5A, sizeof(cfg));
  LoadZelStatConfig("/nonexistent/davoruv.ini", &cfg);
  EXPECT_STREQ(cfg.mysqlHost, "");
  EXPECT_STREQ(cfg.mysqlDb, "");
  EXPECT_EQ(cfg.mysqlPort, 3306);
  EXPECT_EQ(cfg.zelStatTimeval, 0u);
  EXPECT_EQ(cfg.domainStatTimeval, 0u);
  EXPECT_DOUBLE_EQ(cfg.offsetFactor, 1.0);
}

TEST(ConfigTest, CopyBoundedNeverSplitsACharacter) {
  char field[6];
  CopyField(field, std::string("ab\xC3\xA4\xC3\xA4"));  // "abää": 6 bytes, room for 5
  EXPECT_STREQ(field, "ab\xC3\xA4");
  CopyField(field, static_cast<const char*>(nullptr));
  EXPECT_STREQ(field, "");
}

TEST(ConfigTest, ProgramDirIsTheExecutablesDirectory) {
  std::string dir = GetProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(GetConfigPath(), dir + "config/davoruv.ini");
  EXPECT_EQ(access((dir + "config_test").c_str(), X_OK), 0);
}

class TextToTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // a zone with summer time
    tzset();
  }
};

TEST_F(TextToTimeTest, ReadsLocalStandardTime) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"2026-03-01 08:05:09", 1772348709},   // 07:05:09 UTC
      {"2026-13-01 00:00:00", 1798758000},   // month 13: 2027-01-01 00:00 CET
      {"2026-07-01 12:00:00", 1782903600},   // standard time even in summer: 11:00 UTC
      {"2026-3-1 8:5:9", 1772348709},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToTime(c.text), c.expected) << c.text;
}

TEST_F(TextToTimeTest, MissingNumbersCountAsZero) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"2026-03-01", 1772319600},  // 2026-03-01 00:00 CET
      {"2026", 1764457200},        // month 0, day 0: 2025-11-30 00:00 CET
  };
  for (const Case& c : cases) EXPECT_EQ(TextToTime(c.text), c.expected) << c.text;
}

// The same text read again gives the same time, and a zone change in
// between is seen (the conversions are remembered per zone), also back to
// the system's zone when TZ goes away.
TEST_F(TextToTimeTest, RepeatedTextsFollowTheZone) {
  const char* text = "2026-03-01 08:05:09";
  struct Step {
    const char* zone;  // nullptr: TZ not set
    int64_t expected;
  } steps[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1772348709},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1772348709},
      {"UTC0", 1772352309},
      {"EST5EDT", 1772370309},
      {"UTC0", 1772352309},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1772348709},
  };
  for (const Step& step : steps) {
    setenv("TZ", step.zone, 1);
    tzset();
    EXPECT_EQ(TextToTime(text), step.expected) << step.zone;
  }
  // Without TZ the system's zone applies, whatever was read before.
  unsetenv("TZ");
  tzset();
  struct tm local = {};
  local.tm_year = 126;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 8;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = 0;
  const int64_t system = static_cast<int64_t>(mktime(&local));
  EXPECT_EQ(TextToTime(text), system);
  EXPECT_EQ(TextToTime(text), system);
}

// A number that does not fit its calendar field must neither overflow
// (year - 1900) nor wrap around to some other date.
TEST_F(TextToTimeTest, NumbersBeyondACalendarFieldAreRefused) {
  for (const char* text : {"-2147483648-01-01 00:00:00", "2026--2147483648-01 00:00:00",
                           "2026-01-01 00:00:4294967296", "99999999999999999999-1-1 0:0:0"}) {
    EXPECT_EQ(TextToTime(text), -1) << text;
  }
  // Large values that do fit are still normalised.
  EXPECT_EQ(TextToTime("2026-01-01 00:00:86400"), 1767308400);  // 2026-01-02 00:00 CET
  // 2026-01-01 00:00 CET (1767222000) plus 2147483647 hours.
  EXPECT_EQ(TextToTime("2026-01-01 2147483647:00:00"), int64_t{7732708351200});
}

}  // namespace
