// The domain bandwidth statistics job (thread RunDomainJob): once per
// interval it asks every open node for its proxy list (all at once, see
// NodePoller); each entry goes through MergeProxyEntry, which yields the
// host's share of its domain. At the end of a cycle every domain gets a
// domain_stat_host_bandwidth row and every purchase a
// domain_stat_product_bandwidth row. The first cycle after start only
// collects readings and writes nothing.
//
// DESIGN: the answers arrive in any order and are merged as they come
// (merging touches only that node's stored entries); the shares reach the
// domains' sums in node order once all answers are in, so the sums round
// as when the nodes are asked one after another. A domain's sums stay raw
// (bytes, megabits per second before the global factor and begin values)
// until its row is written; the row's values are computed apart from them.
// A failed insert therefore keeps the raw sums for the next cycle to add to
// and convert once, and a purchase receives a domain's figures only when
// that domain's row was written. Traffic, requests and addresses simply add
// up until a row is written. Bandwidth is a rate: sums that cover several
// cycles (failed inserts, a stale record) count them, and the row shows
// their mean, with the begin value once. A purchase row's traffic is the
// sum of its domains' rows since its own last row; its bandwidth the mean
// rate of its domains over the cycles it covers.
//
// Thread safety: the job's thread alone uses the job object: its records of
// the nodes, domains and purchases, its connection and its rows. Snapshots
// go to the registry's queue under its lock; a login's session write-back
// uses the node connection under its lock; domainStatDone is stored with
// release order.
// Lifetime: the registry (and its clock) outlives the job.
#ifndef DAVORUV_STAT_DOMAIN_STAT_H_
#define DAVORUV_STAT_DOMAIN_STAT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "log/metrics.h"
#include "log/node_health.h"
#include "platform/clock.h"
#include "stat/active_writer.h"
#include "store/mysql.h"
#include "store/records.h"
#include "store/rows.h"

class SharedState;

constexpr uint32_t kDomainStartDelayMs = 10000;
constexpr uint32_t kDomainReloadMs = 900000;  // domains and purchases: every 15 minutes

// The values of a domain's row, from its raw sums.
struct DomainRowFigures {
  double downIncrease;   // megabytes
  double upIncrease;     // megabytes
  double bandwidthDown;  // megabits per second, the mean over the cycles
  double bandwidthUp;    // summed, begin value included
};
DomainRowFigures ConvertDomainSums(const DomainRecord& domain, double k);

// The cycles a domain's or a purchase's sums cover; sums never counted
// (cyclesSummed 0) stand for one.
inline uint32_t CyclesCovered(uint32_t cyclesSummed) {
  return cyclesSummed > 0 ? cyclesSummed : 1;
}

// Thread entry.
int RunDomainJob(SharedState* shared);

// The job with its state between cycles. Run is the whole job; the steps
// are public so that tests can drive single cycles.
class DomainStatJob {
 public:
  // rows: where the rows go; null for the job's own connection.
  explicit DomainStatJob(SharedState* shared, RowSink* rows = nullptr);
  ~DomainStatJob();
  DomainStatJob(const DomainStatJob&) = delete;
  DomainStatJob& operator=(const DomainStatJob&) = delete;

  // The whole job on the shared skeleton: the start delay, connecting
  // (retried until stopFlag) with the first load of domains and purchases,
  // then the cycles until stopFlag.
  bool Run();

  // One connection attempt, reported; once connected, loads domains and
  // purchases (the 15-minute reload counts from here) and the next cycle
  // is a first cycle again. False when the connection failed.
  bool ConnectAndLoad();
  void ReloadDomainsAndBuys();
  // One cycle at cycleTime. False when a stop request cut it short, when
  // this instance stands by, or when the database lock turned out lost
  // before the rows: nothing is written then. After a change of the lock's term it is a first cycle again on
  // fresh entries (see ActiveWriter).
  bool RunCycle(int64_t cycleTime);

  NodeMap& nodes() { return nodes_; }
  DomainMap& domains() { return domains_; }
  BuyMap& buys() { return buys_; }
  MysqlConnection* connection() { return mysql_.get(); }

 private:
  void ClearAllSums();
  // Drops the nodes' stored entries and the waiting snapshots; the next
  // cycle only takes readings.
  void ForgetReadings();
  // Every domain's and purchase's sums take in one more cycle.
  void CountCycleInSums();
  // Each row written also goes to *shown, for the status page.
  int WriteDomainRows(int64_t cycleTime, metrics::DomainCycleFigures* shown);
  int WriteBuyRows(int64_t cycleTime, metrics::DomainCycleFigures* shown);
  void AddToBuy(const DomainRecord& domain, const DomainRowFigures& row);
  // The queue's length and new drops to the metrics; new drops to the log.
  void ReportSnapshotQueue();
  RowSink* Rows();

  SharedState* const shared_;
  platform::Clock* const clock_;
  RowSink* const injectedRows_;
  HealthLog health_;  // the job's connection
  bool everConnected_ = false;
  std::unique_ptr<MysqlConnection> mysql_;
  std::unique_ptr<MysqlRowSink> mysqlRows_;  // over mysql_, once it exists
  ActiveWriter writer_;                      // every row goes through it
  NodeMap nodes_;
  DomainMap domains_;
  BuyMap buys_;
  bool firstCycle_ = true;
  uint32_t cycle_ = 0;  // cycles run: the age of stored entries
  uint32_t reloadTick_ = 0;
  uint64_t reportedDrops_ = 0;  // snapshot drops already reported
  int failedRows_ = 0;          // statements failed in this cycle
};

#endif  // DAVORUV_STAT_DOMAIN_STAT_H_
