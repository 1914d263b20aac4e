#include "stat/node_stat.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "api/login.h"
#include "api/zel_api.h"
#include "config/config.h"
#include "log/zel_log.h"
#include "stat/stat_util.h"
#include "stat/watchdog.h"
#include "store/registry.h"

namespace {

// The node's answer to the realtime command, logging in once when the
// session has expired. False when there is no usable answer.
bool FetchRealtime(VidERO* cdn, ZelNode* node, ZelRealtime* fresh) {
  CZelApi api;
  int result = api.RealtimeList(node, fresh);
  if (result == 0) return true;
  if (!api.SessionExpired(result)) return false;
  // A stop request must not wait for a login and a second request.
  if (StopRequested() || !LoginNode(cdn, node) || StopRequested()) return false;
  fresh->Clear();
  CZelApi again;
  return again.RealtimeList(node, fresh) == 0;
}

bool InsertRealtimeRow(VidERO* cdn, const ZelNode& node, const ZelRealtime& fresh,
                       int64_t cycleTime) {
  const ZelRealtime& f = node.lastRealtime;
  FormatSql(&cdn->nodeSql,
            "INSERT INTO realtime_list(id,group_id,node_id,time,StartTime,EndTime,"
            "CurrentUserConnections,CurrentUpstreamConnections,\t\t\tTotalSendKB,TotalRecvKB,"
            "TotalSendToResponseKB,TotalRecvFromResponseKB,bandwidth_down,bandwidth_up,"
            "down_increase,up_increase,\t\t\tupstream_bandwidth_down,upstream_bandwidth_up,"
            "upstream_down_increase,upstream_up_increase) \t\t\tVALUE(NULL,%d,%d,%" PRId64
            ",%" PRId64 ",%" PRId64 ",%d,%d,%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64
            ",%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f);",
            node.groupId, node.id, cycleTime, TextToTime(fresh.startTime),
            TextToTime(fresh.currentTime), fresh.currentUserConnections,
            fresh.currentUpstreamConnections, fresh.totalSendKB, fresh.totalRecvKB,
            fresh.totalSendToResponseKB, fresh.totalRecvFromResponseKB, f.bandwidthDown,
            f.bandwidthUp, f.downIncrease, f.upIncrease, f.upstreamBandwidthDown,
            f.upstreamBandwidthUp, f.upstreamDownIncrease, f.upstreamUpIncrease);
  std::lock_guard<std::mutex> lock(cdn->nodeMysqlLock);
  MysqlPing(cdn->nodeMysql.get());
  return MysqlQuery(cdn->nodeMysql.get(), cdn->nodeSql) == 1;
}

void AddFigures(const ZelRealtime& from, ZelRealtime* totals) {
  totals->bandwidthDown += from.bandwidthDown;
  totals->bandwidthUp += from.bandwidthUp;
  totals->downIncrease += from.downIncrease;
  totals->upIncrease += from.upIncrease;
  totals->upstreamBandwidthDown += from.upstreamBandwidthDown;
  totals->upstreamBandwidthUp += from.upstreamBandwidthUp;
  totals->upstreamDownIncrease += from.upstreamDownIncrease;
  totals->upstreamUpIncrease += from.upstreamUpIncrease;
}

void InsertTotalsRow(VidERO* cdn, const ZelRealtime& totals, int64_t cycleTime) {
  FormatSql(&cdn->nodeSql,
            "INSERT INTO realtime_list_all(id,time,bandwidth_down,bandwidth_up,user_down,"
            "user_up,upstream_bandwidth_down,upstream_bandwidth_up,upstream_down,upstream_up) "
            "\t\t\tVALUE(NULL,%" PRId64 ",%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f)",
            cycleTime, totals.bandwidthDown, totals.bandwidthUp, totals.downIncrease,
            totals.upIncrease, totals.upstreamBandwidthDown, totals.upstreamBandwidthUp,
            totals.upstreamDownIncrease, totals.upstreamUpIncrease);
  std::lock_guard<std::mutex> lock(cdn->nodeMysqlLock);
  MysqlPing(cdn->nodeMysql.get());
  if (MysqlQuery(cdn->nodeMysql.get(), cdn->nodeSql) != 1) {
    printf("RunZelStat mysql_query insert realtime_list_all return failed.\r\n");
  }
}

}  // namespace

bool RunNodeCycle(VidERO* cdn, int64_t cycleTime) {
  if (!cdn->QueryAllZelNode()) {
    printf("RunZelStat,Cann't query this zelmar.\r\n");
    g_log.Write("error: mysql error, RunZelStat,Cann't query this zelmar.");
  }
  cdn->clock->SleepMs(10);
  ZelRealtime totals;
  for (auto& entry : cdn->nodeMap) {
    if (StopRequested()) return false;
    ZelNode* node = entry.second.get();
    if (node->stale || node->isClose != 0) continue;
    if (StatZelRealtime(cdn, node, cycleTime)) AddFigures(node->lastRealtime, &totals);
  }
  totals.downIncrease *= 0.0009765625;
  totals.upIncrease *= 0.0009765625;
  totals.upstreamDownIncrease *= 0.0009765625;
  totals.upstreamUpIncrease *= 0.0009765625;
  InsertTotalsRow(cdn, totals, cycleTime);
  checkDailyRestart(cdn);
  isNeedRestart(cdn);
  return true;
}

RealtimeVariant ApplyRealtimeReading(const ZelRealtime& fresh, double k, ZelRealtime* last) {
  if (last->startTime[0] == '\0') {
    last->CopyReading(fresh);
    return RealtimeVariant::kNone;
  }
  if (strcmp(fresh.startTime, last->startTime) == 0) {
    int64_t dtTicks = CounterDiff(fresh.currentTickCount, last->currentTickCount);
    if (dtTicks <= 0) return RealtimeVariant::kNone;
    double dt = static_cast<double>(dtTicks);
    double d1 = static_cast<double>(CounterDiff(fresh.totalSendKB, last->totalSendKB));
    double d2 = static_cast<double>(CounterDiff(fresh.totalRecvKB, last->totalRecvKB));
    double d3 = static_cast<double>(
        CounterDiff(fresh.totalSendToResponseKB, last->totalSendToResponseKB));
    double d4 = static_cast<double>(
        CounterDiff(fresh.totalRecvFromResponseKB, last->totalRecvFromResponseKB));
    last->CopyReading(fresh);
    // The offset enters the client bandwidth twice (through the increase and
    // again at the end): client bandwidth scales with its square.
    last->bandwidthDown = (d1 * k) * 8 / dt * 1000 * k / 1024;
    last->bandwidthUp = (d2 * k) * 8 / dt * 1000 * k / 1024;
    last->downIncrease = d1 * k;
    last->upIncrease = d2 * k;
    last->upstreamBandwidthDown = d3 * 8 / dt * 1000 / 1024;
    last->upstreamBandwidthUp = d4 * 8 / dt * 1000 / 1024;
    last->upstreamDownIncrease = d3;
    last->upstreamUpIncrease = d4;
    return RealtimeVariant::kContinued;
  }
  int64_t seconds = CounterDiff(TextToTime(fresh.currentTime), TextToTime(fresh.startTime));
  if (seconds <= 0) return RealtimeVariant::kNone;
  double t = static_cast<double>(seconds);
  double s = static_cast<double>(fresh.totalSendKB);
  double r = static_cast<double>(fresh.totalRecvKB);
  double su = static_cast<double>(fresh.totalSendToResponseKB);
  double ru = static_cast<double>(fresh.totalRecvFromResponseKB);
  last->CopyReading(fresh);
  last->bandwidthDown = s / t * 8 / 1024;
  last->bandwidthUp = r / t * 8 / 1024;
  last->downIncrease = s;
  last->upIncrease = r;
  last->upstreamBandwidthDown = su / t * 8 / 1024;
  last->upstreamBandwidthUp = ru / t * 8 / 1024;
  last->upstreamDownIncrease = su;
  last->upstreamUpIncrease = ru;
  return RealtimeVariant::kRestarted;
}

bool StatZelRealtime(VidERO* cdn, ZelNode* node, int64_t cycleTime) {
  ZelRealtime fresh;
  // No usable answer: no row, and the node's previous figures still count.
  if (!FetchRealtime(cdn, node, &fresh)) return true;
  RealtimeVariant variant = ApplyRealtimeReading(fresh, cdn->offsetFactor, &node->lastRealtime);
  if (variant == RealtimeVariant::kNone) return false;
  if (InsertRealtimeRow(cdn, *node, fresh, cycleTime)) return true;
  printf("StatZelRealtime mysql_query insert realtime_list %d return failed.\r\n",
         variant == RealtimeVariant::kContinued ? 1 : 2);
  return false;
}

bool ZelStatJob(VidERO* cdn) {
  if (cdn->zelStatTimeval == 0) return false;
  platform::Clock* clock = cdn->clock;
  while (!StopRequested()) {
    if (cdn->ConnectNodeMysql()) break;
    SleepUnlessStopped(clock, 5000);
  }
  bool ranBefore = false;
  uint32_t lastStart = 0;
  while (!StopRequested()) {
    uint32_t now = clock->TickCount();
    if (ranBefore && !IntervalPassed(now, lastStart, cdn->zelStatTimeval)) {
      clock->SleepMs(200);
      continue;
    }
    // The interval runs from cycle start to cycle start.
    ranBefore = true;
    lastStart = now;
    RunNodeCycle(cdn, clock->Now());
  }
  cdn->CloseNodeMysql();
  return true;
}

int RunZelStat(VidERO* cdn) {
  if (!ZelStatJob(cdn)) printf("RunZelStat return failed.\r\n");
  return 0;
}
