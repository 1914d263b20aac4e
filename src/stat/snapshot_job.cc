#include "stat/snapshot_job.h"

#include <cinttypes>
#include <cstdio>

#include "config/config.h"
#include "stat/stat_util.h"
#include "store/registry.h"

namespace {

// Statements are built per item; the buffer keeps its capacity.
thread_local std::string snapshotSql;

// Drains the queue until it is empty or a stop is requested; false on stop.
bool Flush(VidERO* cdn, std::string* escaped) {
  int written = 0;
  while (true) {
    std::unique_ptr<DomainRealtime> item = cdn->TakeSnapshot();
    if (!item) return true;
    UpdateDoaminTemp(*item, cdn, escaped);
    if (++written == kSnapshotBatch) {
      cdn->clock->SleepMs(50);
      written = 0;
    }
    if (StopRequested()) return false;
  }
}

bool SnapshotJob(VidERO* cdn) {
  if (cdn->domainStatTimeval == 0) return false;
  platform::Clock* clock = cdn->clock;
  SleepUnlessStopped(clock, kSnapshotStartDelayMs);
  while (!StopRequested()) {
    if (cdn->ConnectDomainTempMysql()) break;
    printf("RunDomainInsert,domain connect failed.\r\n");
    SleepUnlessStopped(clock, 5000);
  }
  uint32_t lastFlush = clock->TickCount();
  std::string escaped;
  while (!StopRequested()) {
    if (cdn->domainStatDone.load(std::memory_order_acquire) == 0) {
      clock->SleepMs(100);
      continue;
    }
    uint32_t now = clock->TickCount();
    if (now - lastFlush < kSnapshotFlushMs) {
      clock->SleepMs(500);
      continue;
    }
    lastFlush = now;
    MysqlPing(cdn->domainTempMysql.get());
    if (!Flush(cdn, &escaped)) break;
  }
  cdn->domainTempMysql.reset();
  return true;
}

}  // namespace

bool UpdateDoaminTemp(const DomainRealtime& item, VidERO* cdn, std::string* escaped) {
  if (item.host[0] == '\0') return false;
  ZelMysql* mysql = cdn->domainTempMysql.get();
  int64_t now = cdn->clock->Now();
  EscapeSqlText(mysql, item.host, escaped);
  FormatSql(&snapshotSql,
            "update domain_stat_temp set time=%" PRId64 ",NO=%d,ProxyID=%d,StartTime=%" PRId64
            ",EndTime=%" PRId64 ",RequestCount=%" PRId64 ",\t\tUploadCount=%" PRId64
            ",DownloadCount=%" PRId64
            ",IpCount=%d,bandwidth_down=%.2f,bandwidth_up=%.2f,UserConnections=%d,"
            "UpstreamConnections=%d where node_id=%d AND host='%s'",
            now, item.no, item.proxyId, TextToTime(item.startTime), TextToTime(item.endTime),
            item.requestCount, item.uploadCount, item.downloadCount, item.ipCount,
            item.bandwidthDown, item.bandwidthUp, item.userConnections,
            item.upstreamConnections, item.nodeId, escaped->c_str());
  if (MysqlQuery(mysql, snapshotSql) != 1) {
    printf("UpdateDoaminTemp,sql=%s.\r\n", snapshotSql.c_str());
    return false;
  }
  // The connection reports matched rows (CLIENT_FOUND_ROWS), so an update
  // that changed nothing still counts and never leads to a second row.
  if (mysql_affected_rows(mysql->handle) != 0) return true;
  InserDoaminTemp(item, cdn, escaped);
  return true;
}

bool InserDoaminTemp(const DomainRealtime& item, VidERO* cdn, std::string* escaped) {
  if (item.host[0] == '\0') return false;
  ZelMysql* mysql = cdn->domainTempMysql.get();
  EscapeSqlText(mysql, item.host, escaped);
  FormatSql(&snapshotSql,
            "INSERT INTO domain_stat_temp(id,group_id,node_id,time,NO,ProxyID,Host,Balance,"
            "Enable,StartTime,EndTime,RequestCount,UploadCount,DownloadCount,IpCount,"
            "UserConnections,UpstreamConnections,bandwidth_down,bandwidth_up) \t\tVALUE(NULL,%d,%d,%" PRId64
            ",%d,%d,'%s',%d,%d,%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64
            ",%d,%d,%d,%.2f,%.2f);",
            item.groupId, item.nodeId, cdn->clock->Now(), item.no, item.proxyId,
            escaped->c_str(), item.balance, 0, TextToTime(item.startTime),
            TextToTime(item.endTime), item.requestCount, item.uploadCount, item.downloadCount,
            item.ipCount, item.userConnections, item.upstreamConnections, item.bandwidthDown,
            item.bandwidthUp);
  if (MysqlQuery(mysql, snapshotSql) != 1) {
    printf("InserDoaminTemp,sql=%s.\r\n", snapshotSql.c_str());
    return false;
  }
  return true;
}

int RunDomainInsert(VidERO* cdn) {
  if (!SnapshotJob(cdn)) printf("RunDomainInsert return failed.\r\n");
  return 0;
}
