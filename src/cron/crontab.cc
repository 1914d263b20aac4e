#include "cron/crontab.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "cron/cron_call.h"
#include "log/metrics.h"
#include "platform/ini_reader.h"
#include "platform/job.h"

namespace {

constexpr char kSection[] = "crontab";

// A pass of a schedule loop ends with this sleep, so a call may start up to
// about 200 ms after its time.
constexpr uint32_t kPassSleepMs = 200;
// Kind "s" sleeps only this long after a call, so a short period keeps its
// pace.
constexpr uint32_t kAfterCallSleepMs = 1;
constexpr uint32_t kMinuteMs = 60000;
// Kind "H" calls again once its minute comes round and more than 59 minutes
// have passed. A full hour would let the call drift by up to one pass per
// hour until it slipped out of its minute and an hour went without a call.
constexpr uint32_t kHourlyGateMs = 3600000 - kMinuteMs;
// Kind "d" calls again at its time after 12 hours, so a clock set back (the
// end of daylight saving time) cannot bring a second call on the same day.
constexpr uint32_t kDailyGateMs = 43200000;

CronKind KindOf(const std::string& letter) {
  static const struct {
    const char* letter;
    CronKind kind;
  } kKinds[] = {{"s", kCronSeconds}, {"i", kCronMinutes}, {"H", kCronHourly},
                {"d", kCronDaily},   {"m", kCronMonthly}, {"Y", kCronYearly}};
  for (const auto& k : kKinds) {
    if (strcasecmp(letter.c_str(), k.letter) == 0) return k.kind;
  }
  return kCronNone;
}

// The allowed range of time_N as a number, for the kinds that read one.
bool ValueInRange(CronKind kind, int32_t value) {
  switch (kind) {
    case kCronSeconds:
      return value >= 1 && value <= 36000;
    case kCronMinutes:
      return value >= 1 && value <= 60;
    case kCronHourly:
      return value >= 0 && value <= 59;
    default:
      return true;
  }
}

// Reads unit n; false when it is dropped.
bool LoadUnit(const platform::ProfileReader& ini, int n, CronUnit* unit) {
  char key[32];
  auto read = [&](const char* format, const char* defaultValue) {
    snprintf(key, sizeof(key), format, n);
    return ini.GetString(kSection, key, defaultValue);
  };

  const std::string letter = read("unit_%d", "");
  if (letter.empty()) return false;
  const CronKind kind = KindOf(letter);
  if (kind == kCronNone) return false;

  const std::string time = read("time_%d", "");
  if (time.empty()) return false;
  int32_t value = 0;
  if (kind == kCronSeconds || kind == kCronMinutes || kind == kCronHourly) {
    value = DecimalToInt32(time.c_str());
    if (!ValueInRange(kind, value)) return false;
  }
  if (time.size() >= sizeof(unit->timeText)) return false;

  const std::string url = read("url_%d", "");
  // A cut URL would call another address than the one configured.
  if (url.empty() || ini.IsCut(kSection, key)) return false;

  unit->kind = kind;
  unit->value = value;
  CopyField(unit->timeText, time);
  unit->url = url;
  unit->count = DecimalToInt32(read("count_%d", "0").c_str());
  unit->calls = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Unit threads

// What one unit thread knows: its copy of the unit.
struct UnitRun {
  CronUnit unit;
  platform::Clock* clock;
  const std::function<bool()>* active;
  bool called = false;

  // Calls the URL. Every call counts, whatever the answer. A standby passes
  // its time without calling (the active instance calls), so a takeover
  // brings no burst of calls.
  void Call() {
    called = true;
    if (*active && !(*active)()) return;
    const int32_t result = CallCronUrl(unit.url, unit.compressed);
    metrics::GlobalMetrics().AddCrontabCall(result == kCronAnswerTrue ||
                                            result == kCronAnswerOther);
    ++unit.calls;
  }
  bool CountReached() const { return unit.count > 0 && unit.calls >= unit.count; }
  // Local time now; the fields read as -1 when it cannot be had, which
  // matches no schedule.
  struct tm LocalNow() const {
    struct tm now = {};
    if (!clock->LocalNow(&now)) now.tm_hour = now.tm_min = -1;
    return now;
  }
};

// "6:" is 06:00, "3:30" 03:30; a text without ':' is 00:00.
void ParseTimeOfDay(const char* text, int* hour, int* minute) {
  const char* colon = strchr(text, ':');
  if (colon == nullptr) {
    *hour = *minute = 0;
    return;
  }
  *hour = DecimalToInt32(text);  // stops at the ':'
  *minute = DecimalToInt32(colon + 1);
}

// The unit's schedule on the job skeleton: the period runs from the start
// of one call to the start of the next; the clock kinds are ready only in
// their minute. False for the kinds without a schedule ("m", "Y").
bool ScheduleOf(UnitRun* run, platform::JobSchedule* schedule) {
  schedule->pollMs = kPassSleepMs;
  const int value = run->unit.value;
  switch (run->unit.kind) {
    case kCronSeconds:
      schedule->periodMs = static_cast<uint64_t>(value) * 1000;
      schedule->runAtOnce = true;
      return true;
    case kCronMinutes:
      // Divisors of 60 follow the clock (15: at minutes 0, 15, 30 and 45,
      // never within a minute of the last call or of the thread's start);
      // other values run on a timer from the thread's start.
      if (60 % value == 0) {
        schedule->periodMs = kMinuteMs;
        schedule->ready = [run, value] {
          const int minute = run->LocalNow().tm_min;
          return minute >= 0 && minute % value == 0;
        };
      } else {
        schedule->periodMs = static_cast<uint64_t>(value) * kMinuteMs;
      }
      return true;
    case kCronHourly:
      schedule->periodMs = kHourlyGateMs;
      schedule->runAtOnce = true;
      schedule->ready = [run, value] { return run->LocalNow().tm_min == value; };
      return true;
    case kCronDaily: {
      int hour = 0, minute = 0;
      ParseTimeOfDay(run->unit.timeText, &hour, &minute);
      schedule->periodMs = kDailyGateMs;
      schedule->runAtOnce = true;
      schedule->ready = [run, hour, minute] {
        const struct tm now = run->LocalNow();
        return now.tm_hour == hour && now.tm_min == minute;
      };
      return true;
    }
    default:
      return false;  // "m" and "Y" have no schedule
  }
}

void RunUnit(CronUnit unit, platform::Clock* clock, const std::function<bool()>* active) {
  UnitRun run{unit, clock, active};
  platform::JobSchedule schedule;
  schedule.clock = clock;
  if (!ScheduleOf(&run, &schedule)) return;
  schedule.cycle = [&run] {
    const bool first = !run.called;
    run.Call();
    // Kind "s" rests only briefly after a call, so a short period keeps
    // its pace; the first call gets a full pass.
    if (run.unit.kind == kCronSeconds) {
      run.clock->SleepMs(first ? kPassSleepMs : kAfterCallSleepMs);
    }
  };
  schedule.finished = [&run] { return run.CountReached(); };
  platform::RunJob(schedule);
}

}  // namespace

Crontab::Crontab(platform::Clock* clock, std::function<bool()> active)
    : clock_(clock), active_(std::move(active)) {}

Crontab::~Crontab() { Join(); }

void Crontab::Load(const std::string& iniPath, const Settings& settings) {
  const platform::ProfileReader ini(iniPath);
  const bool compressed = settings.requestZip != 0;
  units_.clear();
  for (int n = 1; n <= kMaxUnits; ++n) {
    CronUnit unit;
    if (!LoadUnit(ini, n, &unit)) continue;
    unit.compressed = compressed;
    units_.push_back(unit);
  }
}

void Crontab::Start() {
  if (started_) return;
  started_ = true;
  for (const CronUnit& unit : units_) {
    try {
      threads_.emplace_back(RunUnit, unit, clock_, &active_);
    } catch (const std::system_error&) {
      // No thread for this unit; the others still run.
    }
  }
}

void Crontab::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}
