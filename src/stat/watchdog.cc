#include "stat/watchdog.h"

#include <cstdio>
#include <ctime>

#include "log/logger.h"
#include "platform/process.h"
#include "platform/stop_flag.h"
#include "stat/stat_util.h"
#include "store/registry.h"
#include "store/watchdog_queries.h"

namespace {

// Under systemd the run ends with a failure status and the unit's Restart=
// starts the service again: that needs no rights over systemd, which the
// service's user does not have. Elsewhere restart.sh does the restart.
void RestartService(SharedState* shared, const char* why) {
  if (SupervisorRestarts()) {
    g_log.Writef("notice: %s; ending with a failure status so that systemd starts the service "
                 "again.",
                 why);
    RequestRestart();
    return;
  }
  // A missing or failing script is the operator's business, not an error of
  // the service: the checks go on as if it had started.
  platform::LaunchDetached(shared->programDir + "restart.sh");
}

// What a failed read prints (and, for a result, logs); true when the read
// went through. statementLine names the caller, as the console lines always
// have.
bool ReadSucceeded(const Status& read, const char* statementLine) {
  if (read.ok()) return true;
  if (read.code() == Status::Code::kBadAnswer) {
    printf("isNeedRestart,mysql_store_result return failed.\r\n");
    g_log.Write("warning: mysql error, cann't query to the bandwidth of host.");
  } else {
    printf("%s", statementLine);
  }
  return false;
}

}  // namespace

void checkDailyRestart(SharedState* shared, uint32_t* restartTick) {
  platform::Clock* clock = shared->clock;
  struct tm local;
  bool haveLocal = clock->LocalNow(&local);
  uint32_t now = clock->TickCount();
  if (*restartTick == 0) {
    *restartTick = now;
    return;
  }
  if (now - *restartTick < kDailyGapMs) return;
  if (!haveLocal || local.tm_hour != kDailyHour || local.tm_min != kDailyMinute) return;
  *restartTick = now;
  RestartService(shared, "daily restart at 06:10");
}

bool isNeedRestart(SharedState* shared, uint32_t* restartTick, size_t nodeCount) {
  NewestDomainRow newest;
  if (!ReadSucceeded(ReadNewestDomainRow(shared, &newest),
                     "isNeedRestart,mysql_query return failed.\r\n")) {
    return false;
  }
  if (newest.id == 0 || newest.time == 0) return false;
  platform::Clock* clock = shared->clock;
  int64_t age = CounterDiff(clock->Now(), newest.time);
  if (age < 0 || age <= kStallSeconds) return false;
  uint32_t now = clock->TickCount();
  if (*restartTick == 0) {
    *restartTick = now;
    return false;
  }
  if (now - *restartTick < kStallWaitMs) return false;
  clock->SleepMs(100);
  int32_t domainCount = 0;
  if (!getDomainCount(shared, &domainCount).ok() || domainCount <= 0 || nodeCount == 0)
    return false;
  RestartService(shared, "the domain statistics have written no row for 25 minutes");
  return true;
}

Status getDomainCount(SharedState* shared, int32_t* count) {
  const Status read = ReadDomainCount(shared, count);
  ReadSucceeded(read, "getDomainCount,mysql_query return failed.\r\n");
  return read;
}
