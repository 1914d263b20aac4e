// The domain snapshot job (thread RunDomainInsert): every 10 minutes, once
// the domain statistics have written their first rows, it drains the
// snapshot queue into domain_stat_temp, updating the row of each node and
// host or inserting one when there is none.
//
// Thread safety: the job's thread alone uses the job object (its connection
// and its rows); items are taken from the queue under the registry's lock
// and written outside it.
// Lifetime: the registry (and its clock) outlives the job.
#ifndef DAVORUV_STAT_SNAPSHOT_JOB_H_
#define DAVORUV_STAT_SNAPSHOT_JOB_H_

#include <cstdint>
#include <memory>

#include "log/node_health.h"
#include "stat/active_writer.h"
#include "store/mysql.h"
#include "store/records.h"
#include "store/rows.h"

class VidERO;

constexpr uint32_t kSnapshotStartDelayMs = 2000;
constexpr uint32_t kSnapshotFlushMs = 600000;  // 10 minutes
constexpr int kSnapshotBatch = 30;             // items between 50 ms pauses

// Thread entry; prints "RunDomainInsert return failed.\r\n" when the job is
// off (domainStatTimeval 0).
int RunDomainInsert(VidERO* cdn);

class SnapshotJob {
 public:
  // rows: where the rows go; null for the job's own connection.
  explicit SnapshotJob(VidERO* cdn, RowSink* rows = nullptr);
  ~SnapshotJob();
  SnapshotJob(const SnapshotJob&) = delete;
  SnapshotJob& operator=(const SnapshotJob&) = delete;

  // The whole job: false at once when domainStatTimeval is 0, true when
  // stopFlag ended it.
  bool Run();
  // Connects, retrying every 5 s; false when a stop came first.
  bool Connect();
  // Drains the queue until it is empty (true) or a stop is requested.
  bool Flush();

  // Writes one item: update of its node's and host's row, or an insert when
  // no row matched. False for an item without host or a failed statement.
  bool UpdateDoaminTemp(const DomainRealtime& item);
  bool InserDoaminTemp(const DomainRealtime& item);

  ZelMysql* connection() { return mysql_.get(); }

 private:
  RowSink* Rows();
  // One row written or failed: to the metrics and this flush's counts.
  void CountRow(bool written);

  VidERO* const cdn_;
  RowSink* const injectedRows_;
  std::unique_ptr<ZelMysql> mysql_;
  std::unique_ptr<MysqlRowSink> mysqlRows_;  // over mysql_, once it exists
  ActiveWriter writer_;                      // every row goes through it
  HealthLog health_;                         // the job's connection
  bool everConnected_ = false;
  int written_ = 0;                          // rows of the flush under way
  int failed_ = 0;
};

#endif  // DAVORUV_STAT_SNAPSHOT_JOB_H_
