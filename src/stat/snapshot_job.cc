#include "stat/snapshot_job.h"

#include <cstdio>

#include "config/config.h"
#include "log/metrics.h"
#include "log/zel_log.h"
#include "stat/cycle_report.h"
#include "stat/stat_util.h"
#include "store/registry.h"

namespace {

SnapshotRow RowOf(const DomainRealtime& item, int64_t now) {
  SnapshotRow row;
  row.groupId = item.groupId;
  row.nodeId = item.nodeId;
  row.time = now;
  row.no = item.no;
  row.proxyId = item.proxyId;
  row.host = item.host;
  row.balance = item.balance;
  row.startTime = TextToTime(item.startTime);
  row.endTime = TextToTime(item.endTime);
  row.requestCount = item.requestCount;
  row.uploadCount = item.uploadCount;
  row.downloadCount = item.downloadCount;
  row.ipCount = item.ipCount;
  row.userConnections = item.userConnections;
  row.upstreamConnections = item.upstreamConnections;
  row.bandwidthDown = item.bandwidthDown;
  row.bandwidthUp = item.bandwidthUp;
  return row;
}

}  // namespace

SnapshotJob::SnapshotJob(VidERO* cdn, RowSink* rows)
    : cdn_(cdn), injectedRows_(rows), writer_(cdn, rows), health_(cdn->clock) {}

void SnapshotJob::CountRow(bool written) {
  metrics::GlobalMetrics().AddRows(metrics::Table::kDomainStatTemp, written ? 1 : 0,
                                   written ? 0 : 1);
  ++(written ? written_ : failed_);
}

SnapshotJob::~SnapshotJob() = default;

RowSink* SnapshotJob::Rows() {
  if (injectedRows_ != nullptr) return writer_.Over(injectedRows_);
  // The flush pings once for its whole batch.
  if (!mysqlRows_) {
    mysqlRows_ = std::make_unique<MysqlRowSink>(mysql_.get(), MysqlRowSink::Ping::kByCaller);
  }
  return writer_.Over(mysqlRows_.get());
}

bool SnapshotJob::UpdateDoaminTemp(const DomainRealtime& item) {
  if (item.host[0] == '\0') return false;
  RowSink* rows = Rows();
  bool matched = false;
  if (!rows->UpdateSnapshot(RowOf(item, cdn_->clock->Now()), &matched).ok()) {
    printf("UpdateDoaminTemp,sql=%s.\r\n", OneLine(rows->LastStatement()).c_str());
    CountRow(false);
    return false;
  }
  // The connection reports matched rows (CLIENT_FOUND_ROWS), so an update
  // that changed nothing still counts and never leads to a second row.
  if (matched) {
    CountRow(true);
    return true;
  }
  InserDoaminTemp(item);
  return true;
}

bool SnapshotJob::InserDoaminTemp(const DomainRealtime& item) {
  if (item.host[0] == '\0') return false;
  RowSink* rows = Rows();
  const bool ok = rows->InsertSnapshot(RowOf(item, cdn_->clock->Now())).ok();
  // The statement holds the host as the node sent it.
  if (!ok) printf("InserDoaminTemp,sql=%s.\r\n", OneLine(rows->LastStatement()).c_str());
  CountRow(ok);
  return ok;
}

bool SnapshotJob::Flush() {
  written_ = failed_ = 0;
  int inBatch = 0;
  while (true) {
    std::unique_ptr<DomainRealtime> item = cdn_->TakeSnapshot();
    if (!item) {
      ReportDatabase(metrics::Job::kSnapshot, "snapshot", written_, failed_, &health_);
      return true;
    }
    UpdateDoaminTemp(*item);
    if (++inBatch == kSnapshotBatch) {
      cdn_->clock->SleepMs(50);
      inBatch = 0;
    }
    if (StopRequested()) return false;
  }
}

bool SnapshotJob::Connect() {
  const bool connected = ConnectUntilStopped(
      cdn_->clock,
      [this] {
        // Found rows: an UPDATE reports the rows it matched, not only those
        // it changed, so rewriting a snapshot row with equal values is not
        // taken for a missing row.
        const bool up = ConnectMysql(*cdn_, &mysql_, CLIENT_FOUND_ROWS,
                                     "mysql domain temp connect ok.\r\n");
        ReportConnect(metrics::Job::kSnapshot, "snapshot", up, &everConnected_, &health_);
        return up;
      },
      "RunDomainInsert,domain connect failed.\r\n");
  mysqlRows_.reset();  // bound to the connection at its first use
  return connected;
}

bool SnapshotJob::Run() {
  if (cdn_->domainStatTimeval == 0) return false;
  metrics::GlobalMetrics().SetJobInterval(metrics::Job::kSnapshot, kSnapshotFlushMs / 1000);
  platform::Clock* clock = cdn_->clock;
  SleepUnlessStopped(clock, kSnapshotStartDelayMs);
  Connect();
  RunPeriodically(clock, Periodic{kSnapshotFlushMs, false, 100}, nullptr, [this, clock] {
    if (cdn_->domainStatDone.load(std::memory_order_acquire) == 0) return false;
    // A standby has nothing queued and writes nothing; the domain job drops
    // what a lost term left queued.
    if (!writer_.BeginCycle()) return false;
    CycleInProgress busy(&cdn_->cycleSince[VidERO::kSnapshotJob], cdn_->clock);
    const int64_t start = clock->Now();
    const uint32_t startTick = clock->TickCount();
    MysqlPing(mysql_.get());
    const bool completed = writer_.ConfirmBeforeRows() && Flush();
    ReportCycle(metrics::Job::kSnapshot, PollCounts(), written_, start,
                clock->TickCount() - startTick, completed);
    metrics::GlobalMetrics().SetSnapshotQueueLength(cdn_->SnapshotQueueLength());
    return true;
  });
  mysqlRows_.reset();
  mysql_.reset();
  return true;
}

int RunDomainInsert(VidERO* cdn) {
  SnapshotJob job(cdn);
  if (!job.Run()) printf("RunDomainInsert return failed.\r\n");
  return 0;
}
