// Crontab: loads up to 30 units from the section "crontab" of
// the configuration file and runs each on a thread of its own, on the job
// skeleton (platform/job.h): it waits for the unit's time, calls its URL
// (CallCronUrl) and repeats until the unit's count is reached, its kind has
// no schedule ("m", "Y"), or stopFlag is raised. Every tick, local time and
// sleep comes from the clock given at construction.
//
// Threads: Load, Start and Join are for the thread that owns the object (the
// run body). Each unit thread works on its own copy of its unit and shares
// only the clock, the active test and stopFlag.
// Lifetime: the clock must outlive the object, and libcurl's global state
// must stay initialised until Join has returned. The destructor joins, so
// destroy the object only after stopFlag is raised (or every unit has a
// count).
#ifndef DAVORUV_CRON_CRONTAB_H_
#define DAVORUV_CRON_CRONTAB_H_

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "cron/cron_unit.h"
#include "platform/clock.h"

class Crontab {
 public:
  static constexpr int kMaxUnits = 30;

  // active: whether this instance calls out now (a standby's units keep
  // their schedule without calling); null: always.
  explicit Crontab(platform::Clock* clock = platform::SystemClock(),
                   std::function<bool()> active = nullptr);
  virtual ~Crontab();
  Crontab(const Crontab&) = delete;
  Crontab& operator=(const Crontab&) = delete;

  // Reads unit_N, time_N, url_N and count_N for N = 1 to 30 from the
  // section "crontab" of iniPath. A unit with a missing or unknown kind, an
  // empty or out-of-range time, a time text of 32 bytes or more, or an empty
  // URL (or one long enough to have been cut by the reader) is left out.
  // The calls ask for compressed answers as the node requests do
  // (settings.requestZip). Replaces any units loaded before.
  void Load(const std::string& iniPath, const Settings& settings);

  // Starts one thread per loaded unit, in list order; a thread that cannot
  // be created is skipped. Only the first call starts anything.
  void Start();

  // Waits until every unit thread has ended.
  void Join();

  // The loaded units, in the order of their numbers.
  const std::vector<CronUnit>& units() const { return units_; }

 private:
  platform::Clock* const clock_;
  const std::function<bool()> active_;
  std::vector<CronUnit> units_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

#endif  // DAVORUV_CRON_CRONTAB_H_
