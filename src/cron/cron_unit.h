// CronUnit: one scheduled URL of the crontab, as loaded from the section
// "crontab" of the configuration file. Plain data: Crontab owns the loaded
// units, and each unit thread works on a copy of its own.
#ifndef DAVORUV_CRON_CRON_UNIT_H_
#define DAVORUV_CRON_CRON_UNIT_H_

#include <cstdint>
#include <string>

// Period kinds, from the letter of unit_N.
enum CronKind : int32_t {
  kCronNone = 0,
  kCronSeconds = 1,  // "s": every value seconds
  kCronMinutes = 2,  // "i": every value minutes
  kCronHourly = 3,   // "H": every hour at minute value
  kCronDaily = 4,    // "d": every day at the hour:minute of timeText
  kCronMonthly = 5,  // "m": accepted, no schedule
  kCronYearly = 6,   // "Y": accepted, no schedule
};

struct CronUnit {
  int32_t kind = kCronNone;
  int32_t value = 0;        // the number of time_N for kinds 1 to 3
  char timeText[32] = {};   // time_N as text (kind 4 reads it)
  int32_t count = 0;        // calls before the unit ends; 0 or less: no limit
  int32_t calls = 0;        // 0 when loaded
  std::string url;
  bool compressed = false;  // ask for a compressed answer ([ZelStat] request_zip)
};

#endif  // DAVORUV_CRON_CRON_UNIT_H_
