// The domain snapshot job (thread RunSnapshotJob): every 10 minutes, once
// the domain statistics have written their first rows, it writes the pairs
// waiting in the snapshot queue to domain_stat_temp, updating the row of
// each node and host or inserting one when there is none.
//
// DESIGN: a flush writes what waited when it began, in transactions of
// kSnapshotTransactionRows rows, and rests after each about as long as the
// transaction took, so that the database serves other clients in between;
// the rests shrink when the queue is long, so that the flush always ends
// within half its period, however many pairs wait.
//
// Thread safety: the job's thread alone uses the job object (its connection
// and its rows); items are taken from the queue under the registry's lock
// and written outside it.
// Lifetime: the registry (and its clock) outlives the job.
#ifndef DAVORUV_STAT_SNAPSHOT_JOB_H_
#define DAVORUV_STAT_SNAPSHOT_JOB_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "log/node_health.h"
#include "stat/active_writer.h"
#include "store/mysql.h"
#include "store/records.h"
#include "store/rows.h"

class SharedState;

constexpr uint32_t kSnapshotStartDelayMs = 2000;
constexpr uint32_t kSnapshotFlushMs = 600000;  // 10 minutes
// A flush spreads its writes over at most half of its period. Its rests
// aim at four fifths of that: they are planned from the pace so far, and
// the transactions still to come may be slower.
constexpr uint32_t kSnapshotFlushBudgetMs = kSnapshotFlushMs / 2 / 5 * 4;
// Rows per transaction of a flush: a failed commit loses no more than these.
constexpr size_t kSnapshotTransactionRows = 2000;

// The rest after one transaction of a flush that took transactionMs:
// as long as the transaction, but short enough that the transactionsLeft
// still to come, at the same pace, end within budgetMs of the flush's start
// (elapsedMs ago); 0 when they would not.
uint32_t FlushPauseMs(uint32_t transactionMs, uint32_t elapsedMs, size_t transactionsLeft,
                      uint32_t budgetMs);

// Thread entry; prints "RunSnapshotJob return failed.\r\n" when the job is
// off (domainIntervalS 0).
int RunSnapshotJob(SharedState* shared);

class SnapshotJob {
 public:
  // rows: where the rows go; null for the job's own connection.
  explicit SnapshotJob(SharedState* shared, RowSink* rows = nullptr);
  ~SnapshotJob();
  SnapshotJob(const SnapshotJob&) = delete;
  SnapshotJob& operator=(const SnapshotJob&) = delete;

  // The whole job on the shared skeleton: false at once when
  // domainIntervalS is 0, true when stopFlag ended it.
  bool Run();
  // One connection attempt, reported; false when it failed.
  bool Connect();
  // Writes every pair waiting when it began (true), or stops between two
  // transactions when a stop is requested (false); the rest stays queued.
  bool Flush();

  // Writes one item on its own: update of its node's and host's row, or an
  // insert when no row matched. False for an item without host or a failed
  // update (true whatever the insert gives).
  bool UpdateDomainTemp(const SnapshotRow& item);
  bool InsertDomainTemp(const SnapshotRow& item);

  MysqlConnection* connection() { return mysql_.get(); }

 private:
  // One flush with its report to the metrics: the queue is written unless
  // the database lock turned out lost.
  void RunCycle();
  RowSink* Rows();
  // Rows written and failed: to the metrics and this flush's counts.
  void CountRows(int written, int failed);
  // The update of row's node and host with rows, printing a failed one;
  // *matched whether a row exists.
  bool UpdateItem(RowSink* rows, const SnapshotRow& row, bool* matched);
  // Inserts items (as few statements as rows makes), printing each failed
  // one and telling failed its index.
  void InsertItems(RowSink* rows, const std::vector<SnapshotRow>& items,
                   const RowFailed& failed);
  // Items from..to-1 of *batch, their times set now: every update first,
  // then one insert of the items no row matched; failed(i) for an item
  // not written.
  void WriteItems(RowSink* rows, std::vector<SnapshotRow>* batch, size_t from, size_t to,
                  const RowFailed& failed);
  // Writes batch in one transaction and counts its rows: none is written
  // when the commit fails. Items without host are dropped.
  void WriteBatch(std::vector<SnapshotRow>* batch);

  SharedState* const shared_;
  RowSink* const injectedRows_;
  std::unique_ptr<MysqlConnection> mysql_;
  std::unique_ptr<MysqlRowSink> mysqlRows_;  // over mysql_, once it exists
  ActiveWriter writer_;                      // every row goes through it
  HealthLog health_;                         // the job's connection
  bool everConnected_ = false;
  int written_ = 0;                          // rows of the flush under way
  int failed_ = 0;
  std::vector<SnapshotRow> unmatched_;       // WriteItems': no row to update
  std::vector<size_t> unmatchedAt_;          // their indexes in the batch
};

#endif  // DAVORUV_STAT_SNAPSHOT_JOB_H_
