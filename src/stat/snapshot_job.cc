#include "stat/snapshot_job.h"

#include <algorithm>
#include <cstdio>

#include "config/config.h"
#include "log/logger.h"
#include "log/metrics.h"
#include "platform/job.h"
#include "stat/committed_rows.h"
#include "stat/cycle_report.h"
#include "stat/stat_util.h"
#include "store/registry.h"

uint32_t FlushPauseMs(uint32_t transactionMs, uint32_t elapsedMs, size_t transactionsLeft,
                      uint32_t budgetMs) {
  if (transactionsLeft == 0) return 0;
  const uint64_t work = uint64_t{transactionMs} * transactionsLeft;
  if (uint64_t{elapsedMs} + work >= budgetMs) return 0;
  const uint64_t spare = (budgetMs - elapsedMs - work) / transactionsLeft;
  return static_cast<uint32_t>(std::min<uint64_t>(transactionMs, spare));
}

SnapshotJob::SnapshotJob(SharedState* shared, RowSink* rows)
    : shared_(shared), injectedRows_(rows), writer_(shared, rows), health_(shared->clock) {}

void SnapshotJob::CountRows(int written, int failed) {
  metrics::GlobalMetrics().AddRows(metrics::Table::kDomainStatTemp, written, failed);
  written_ += written;
  failed_ += failed;
}

SnapshotJob::~SnapshotJob() = default;

RowSink* SnapshotJob::Rows() {
  if (injectedRows_ != nullptr) return writer_.Over(injectedRows_);
  // Each transaction pings once, at its start.
  if (!mysqlRows_) {
    mysqlRows_ = std::make_unique<MysqlRowSink>(mysql_.get(), MysqlRowSink::Ping::kByCaller);
  }
  return writer_.Over(mysqlRows_.get());
}

bool SnapshotJob::UpdateItem(RowSink* rows, const SnapshotRow& row, bool* matched) {
  *matched = false;
  if (rows->UpdateSnapshot(row, matched).ok()) return true;
  printf("UpdateDoaminTemp,sql=%s.\r\n", OneLine(rows->LastStatement()).c_str());
  return false;
}

void SnapshotJob::InsertItems(RowSink* rows, const std::vector<SnapshotRow>& items,
                              const RowFailed& failed) {
  rows->InsertSnapshotRows(items, 0, items.size(), [&](size_t k) {
    printf("InserDoaminTemp,sql=%s.\r\n", OneLine(rows->LastStatement()).c_str());
    failed(k);
  });
}

void SnapshotJob::WriteItems(RowSink* rows, std::vector<SnapshotRow>* batch, size_t from,
                             size_t to, const RowFailed& failed) {
  unmatched_.clear();
  unmatchedAt_.clear();
  for (size_t i = from; i < to; ++i) {
    SnapshotRow& row = (*batch)[i];
    row.time = shared_->clock->Now();
    // The connection reports matched rows (CLIENT_FOUND_ROWS), so an update
    // that changed nothing still counts and never leads to a second row.
    bool matched = false;
    if (!UpdateItem(rows, row, &matched)) {
      failed(i);
    } else if (!matched) {
      unmatched_.push_back(row);
      unmatchedAt_.push_back(i);
    }
  }
  // Within the batch a node and host come once, so no update above could
  // have matched a row inserted here.
  InsertItems(rows, unmatched_, [&](size_t k) { failed(unmatchedAt_[k]); });
}

bool SnapshotJob::UpdateDomainTemp(const SnapshotRow& item) {
  if (item.host.empty()) return false;
  std::vector<SnapshotRow> one{item};
  bool written = true;
  WriteItems(Rows(), &one, 0, 1, [&](size_t) { written = false; });
  CountRows(written ? 1 : 0, written ? 0 : 1);
  // An item whose insert failed got past its update.
  return written || !unmatched_.empty();
}

bool SnapshotJob::InsertDomainTemp(const SnapshotRow& item) {
  if (item.host.empty()) return false;
  std::vector<SnapshotRow> one{item};
  one[0].time = shared_->clock->Now();
  bool ok = true;
  InsertItems(Rows(), one, [&](size_t) { ok = false; });
  CountRows(ok ? 1 : 0, ok ? 0 : 1);
  return ok;
}

void SnapshotJob::WriteBatch(std::vector<SnapshotRow>* batch) {
  // An item without host was never a row: neither written nor failed.
  batch->erase(std::remove_if(batch->begin(), batch->end(),
                              [](const SnapshotRow& item) { return item.host.empty(); }),
               batch->end());
  const CommittedRows rows = WriteCommitted(
      shared_, SharedState::kSnapshotJob, Rows(), batch->size(), kSnapshotTransactionRows,
      [&](size_t from, size_t to, RowSink* sink, const RowFailed& failed) {
        WriteItems(sink, batch, from, to, failed);
      },
      [](size_t) {});
  CountRows(rows.written, rows.failed);
}

bool SnapshotJob::Flush() {
  written_ = failed_ = 0;
  platform::Clock* clock = shared_->clock;
  const uint32_t start = clock->TickCount();
  // What waits now was counted before this flush; what the domain job
  // queues meanwhile waits for the next one, so a flush always ends.
  size_t left = shared_->SnapshotQueueLength();
  while (left > 0) {
    std::vector<SnapshotRow> batch =
        shared_->TakeSnapshots(std::min(left, kSnapshotTransactionRows));
    if (batch.empty()) break;
    left -= batch.size();
    const uint32_t began = clock->TickCount();
    WriteBatch(&batch);
    if (StopRequested()) return false;
    const uint32_t now = clock->TickCount();
    const size_t transactionsLeft =
        (left + kSnapshotTransactionRows - 1) / kSnapshotTransactionRows;
    platform::SleepUnlessStopped(clock, FlushPauseMs(now - began, now - start, transactionsLeft,
                                           kSnapshotFlushBudgetMs));
    if (StopRequested()) return false;
  }
  ReportDatabase(metrics::Job::kSnapshot, "snapshot", written_, failed_, &health_);
  return true;
}

bool SnapshotJob::Connect() {
  // Found rows: an UPDATE reports the rows it matched, not only those it
  // changed, so rewriting a snapshot row with equal values is not taken for
  // a missing row.
  const bool connected =
      ConnectMysql(shared_->settings,
                   ConnectOptions{CLIENT_FOUND_ROWS, "mysql domain temp connect ok.\r\n"}, &mysql_)
          .ok();
  ReportConnect(metrics::Job::kSnapshot, "snapshot", connected, &everConnected_, &health_);
  mysqlRows_.reset();  // bound to the connection at its first use
  return connected;
}

bool SnapshotJob::Run() {
  if (shared_->settings.domainIntervalS == 0) return false;
  metrics::GlobalMetrics().SetJobInterval(metrics::Job::kSnapshot, kSnapshotFlushMs / 1000);
  platform::JobSchedule schedule;
  schedule.clock = shared_->clock;
  schedule.startDelayMs = kSnapshotStartDelayMs;
  schedule.connect = [this] { return Connect(); };
  schedule.connectFailureLine = "RunDomainInsert,domain connect failed.\r\n";
  schedule.periodMs = kSnapshotFlushMs;
  schedule.pollMs = 100;
  // A standby has nothing queued and writes nothing; the domain job drops
  // what a lost term left queued.
  schedule.ready = [this] {
    return shared_->domainStatDone.load(std::memory_order_acquire) != 0 && writer_.BeginCycle();
  };
  schedule.cycle = [this] { RunCycle(); };
  schedule.inProgress = &shared_->cycleSince[SharedState::kSnapshotJob];
  schedule.teardown = [this] {
    mysqlRows_.reset();
    mysql_.reset();
  };
  platform::RunJob(schedule);
  return true;
}

void SnapshotJob::RunCycle() {
  platform::Clock* clock = shared_->clock;
  const int64_t start = clock->Now();
  const uint32_t startTick = clock->TickCount();
  MysqlPing(mysql_.get());
  const bool completed = writer_.ConfirmBeforeRows() && Flush();
  ReportCycle(metrics::Job::kSnapshot, PollCounts(), written_, start,
              clock->TickCount() - startTick, completed);
  metrics::GlobalMetrics().SetSnapshotQueueLength(shared_->SnapshotQueueLength());
}

int RunSnapshotJob(SharedState* shared) {
  SnapshotJob job(shared);
  if (!job.Run()) printf("RunDomainInsert return failed.\r\n");
  return 0;
}
