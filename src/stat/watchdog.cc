#include "stat/watchdog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "log/zel_log.h"
#include "platform/process.h"
#include "platform/stop_flag.h"
#include "stat/stat_util.h"
#include "store/registry.h"
#include "store/tables.h"

namespace {

// Under systemd the run ends with a failure status and the unit's Restart=
// starts the service again: that needs no rights over systemd, which the
// service's user does not have. Elsewhere restart.sh does the restart.
void RestartService(VidERO* cdn, const char* why) {
  if (SupervisorRestarts()) {
    g_log.Writef("notice: %s; ending with a failure status so that systemd starts the service "
                 "again.",
                 why);
    RequestRestart();
    return;
  }
  // A missing or failing script is the operator's business, not an error of
  // the service: the checks go on as if it had started.
  platform::LaunchDetached(cdn->programDir + "restart.sh");
}

void ReportStoreResultFailure() {
  printf("isNeedRestart,mysql_store_result return failed.\r\n");
  g_log.Write("warning: mysql error, cann't query to the bandwidth of host.");
}

// id and time of the newest domain_stat_host_bandwidth row (0 and 0 when
// there is none); false on a database failure.
bool QueryNewestDomainRow(VidERO* cdn, int32_t* id, int64_t* time) {
  return cdn->WithNodeMysql([id, time](ZelMysql* mysql) {
    if (!MysqlQuery(mysql, tables::StatementText(tables::Statement::kNewestDomainRow)).ok()) {
      printf("isNeedRestart,mysql_query return failed.\r\n");
      return false;
    }
    MysqlResult res(mysql_store_result(mysql->handle));
    if (!res) {
      ReportStoreResultFailure();
      return false;
    }
    MYSQL_ROW row = mysql_fetch_row(res.get());
    if (row == nullptr) return true;
    if (const char* v = ColumnValue(res.get(), row, "id")) *id = DecimalToInt32(v);
    if (const char* v = ColumnValue(res.get(), row, "time")) *time = DecimalToInt64(v);
    return true;
  });
}

}  // namespace

void checkDailyRestart(VidERO* cdn, uint32_t* restartTick) {
  platform::Clock* clock = cdn->clock;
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
  RestartService(cdn, "daily restart at 06:10");
}

bool isNeedRestart(VidERO* cdn, uint32_t* restartTick, size_t nodeCount) {
  int32_t id = 0;
  int64_t time = 0;
  if (!QueryNewestDomainRow(cdn, &id, &time)) return false;
  if (id == 0 || time == 0) return false;
  platform::Clock* clock = cdn->clock;
  int64_t age = CounterDiff(clock->Now(), time);
  if (age < 0 || age <= kStallSeconds) return false;
  uint32_t now = clock->TickCount();
  if (*restartTick == 0) {
    *restartTick = now;
    return false;
  }
  if (now - *restartTick < kStallWaitMs) return false;
  clock->SleepMs(100);
  int32_t domainCount = getDomainCount(cdn);
  if (domainCount <= 0 || nodeCount == 0) return false;
  RestartService(cdn, "the domain statistics have written no row for 25 minutes");
  return true;
}

int32_t getDomainCount(VidERO* cdn) {
  return cdn->WithNodeMysql([](ZelMysql* mysql) -> int32_t {
    if (!MysqlQuery(mysql, tables::StatementText(tables::Statement::kCountDomains)).ok()) {
      printf("getDomainCount,mysql_query return failed.\r\n");
      return -1;
    }
    MysqlResult res(mysql_store_result(mysql->handle));
    if (!res) {
      ReportStoreResultFailure();
      return -1;
    }
    MYSQL_ROW row = mysql_fetch_row(res.get());
    if (row == nullptr || row[0] == nullptr) return 0;
    MYSQL_FIELD* field = mysql_fetch_field_direct(res.get(), 0);
    if (field == nullptr || strcmp(field->name, "count(*)") != 0) return 0;
    return DecimalToInt32(row[0]);
  });
}
