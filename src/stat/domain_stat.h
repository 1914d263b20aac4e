// The domain bandwidth statistics job (thread RunDomainStat): once per
// interval it asks every open node for its proxy list; each entry goes
// through MergeProxyEntry, which adds the host's figures to its domain. At
// the end of a cycle every domain gets a domain_stat_host_bandwidth row and
// every purchase a domain_stat_product_bandwidth row. The first cycle after
// start only collects readings and writes nothing.
//
// DESIGN: a domain's sums stay raw (bytes, megabits per second before the
// global factor and begin values) until its row is written; the row's
// values are computed apart from them. A failed insert therefore keeps the
// raw sums for the next cycle to add to and convert once, and a purchase
// receives a domain's figures only when that domain's row was written, so a
// purchase row always equals the sum of its domains' rows of that cycle.
//
// Thread safety: the job's thread alone uses domainNodeMap, domainMap,
// buyMap, their records, domainMysql and domainSql; snapshots go to the
// queue under snapshotLock; a login's session write-back uses nodeMysql
// under nodeMysqlLock; domainStatDone is stored with release order.
// Lifetime: the registry (and its clock) outlives the thread.
#ifndef DAVORUV_STAT_DOMAIN_STAT_H_
#define DAVORUV_STAT_DOMAIN_STAT_H_

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "store/records.h"

class VidERO;

constexpr uint32_t kDomainStartDelayMs = 10000;
constexpr uint32_t kDomainReloadMs = 900000;  // domains and purchases: every 15 minutes

// The values of a domain's row, from its raw sums.
struct DomainRowFigures {
  double downIncrease;   // megabytes
  double upIncrease;     // megabytes
  double bandwidthDown;  // megabits per second, begin value included
  double bandwidthUp;
};
DomainRowFigures ConvertDomainSums(const ZelDomain& domain, double k);

// Thread entry.
int RunDomainStat(VidERO* cdn);

// The job with its state between cycles. Run is the whole job; the steps
// are public so that tests can drive single cycles.
class DomainStatJob {
 public:
  explicit DomainStatJob(VidERO* cdn);

  // The start delay, connecting (retried until stopFlag) and the first load
  // of domains and purchases, then the cycle loop until stopFlag.
  bool Run();

  // Connects (retrying every 5 s until stopFlag) and loads domains and
  // purchases; the next cycle is a first cycle again.
  void ConnectAndLoad();
  void ReloadDomainsAndBuys();
  // One cycle at cycleTime. False when a stop request cut it short, in which
  // case nothing is written.
  bool RunCycle(int64_t cycleTime);

 private:
  void ClearAllSums();
  int WriteDomainRows(int64_t cycleTime);
  int WriteBuyRows(int64_t cycleTime);
  void AddToBuy(const ZelDomain& domain, const DomainRowFigures& row);

  VidERO* const cdn_;
  platform::Clock* const clock_;
  bool firstCycle_ = true;
  uint32_t reloadTick_ = 0;
  std::string escapedHost_;  // reused for every domain row
};

// Asks one node for its proxy list and merges its entries (logging in once
// when the session has expired). Always true.
bool StatDomainRealtime(ZelNode* node, VidERO* cdn);


#endif  // DAVORUV_STAT_DOMAIN_STAT_H_
