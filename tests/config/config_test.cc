#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace {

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
