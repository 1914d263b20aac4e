/*
 * Runs the domain cycle: each open node is polled for its proxy list, answers merge on the reader
 * threads into per-node shares, the shares join the domains in node order, and domain rows then
 * purchase rows go out through WriteCommitted. A domain's figures reach its purchase and its sums
 * clear only once its row commits; a purchase clears only once its own row commits. A change of
 * lock term rebases the job to a first cycle, which only takes readings and clears sums. Domains
 * and purchases reload during idle time every kDomainReloadMs.
 */
#include "stat/domain_stat.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/node_api.h"
#include "log/logger.h"
#include "log/metrics.h"
#include "platform/job.h"
#include "stat/committed_rows.h"
#include "stat/cycle_report.h"
#include "stat/merge.h"
#include "stat/node_poller.h"
#include "stat/stat_util.h"
#include "store/loaders.h"
#include "store/registry.h"

namespace {

// Merges each node's proxy list as it arrives (on the reader threads: a
// node's stored entries and shares only by the reader holding its answer)
// and keeps its shares for the domains until all nodes are in.
class ProxyAnswers : public NodePoller::Handler {
 public:
  // shares_ and outcomes_ get one slot per node, so each reader writes only its own index.
  ProxyAnswers(const std::vector<NodeRecord*>& nodes, const MergeContext& context)
      : nodes_(nodes), context_(context), shares_(nodes.size()), outcomes_(nodes.size()) {}

  Status ReadAnswer(size_t index, NodeApi* api, const NodeRequest& request,
                    const Status& transfer) override {
    NodeRecord* node = nodes_[index];
    NodeShares* shares = &shares_[index];
    const MergeContext& context = context_;
    // Each entry is merged as the answer is parsed, into this node's shares slot; the context is
    // captured by reference to the handler's own copy.
    const Status result = api->FinishProxyList(*node, request, transfer,
                                               [node, shares, &context](ProxyEntry& entry) {
                                                 MergeProxyEntry(node, entry, context, shares);
                                               });
    // The warning is rate-limited per node, so a node that keeps sending an oversized list logs
    // once an hour.
    if (api->tooLargeForTree) {
      LogAnswerTooLargeForTree(node, request.http.BodyLength(), context_.shared->clock);
    }
    return result;
  }
  void FirstAnswer(size_t, const Status& result) override {
    printf("ProxyList return %d.\r\n", ResultNumber(result));
  }
  void SessionRenewed(size_t index) override {
    const NodeRecord* node = nodes_[index];
    g_log.Writef("warning: session has overdue,node=%s:%d", node->ip, node->adminPort);
  }
  void Done(size_t index, const NodeOutcome& outcome) override {
    outcomes_[index] = outcome;
    // Only a node that listed its hosts can tell which it no longer serves.
    if (outcome.result.ok()) {
      // The idle limit comes from settings.hostIdleCycles, set against the job's cycle count in
      // the context.
      DropIdleEntries(nodes_[index], context_.cycle, context_.shared->settings.hostIdleCycles);
    }
  }

  // Adds the shares to the domains in node order.
  void AddToDomains() const {
    for (const NodeShares& shares : shares_) shares.AddToDomains();
  }
  PollCounts Counts() const { return PollCounts::Of(outcomes_); }

 private:
  // Held by reference: the caller's vector must outlive the handler, as the open list in RunCycle
  // does.
  const std::vector<NodeRecord*>& nodes_;
  const MergeContext context_;
  std::vector<NodeShares> shares_;
  std::vector<NodeOutcome> outcomes_;
};

DomainBandwidthRow DomainRow(const DomainRecord& domain, const DomainRowFigures& figures,
                             int64_t cycleTime) {
  DomainBandwidthRow row;
  row.groupId = domain.groupId;
  row.buyId = domain.buyId;
  row.domainId = domain.id;
  row.time = cycleTime;
  row.host = domain.hostname;
  row.downIncrease = figures.downIncrease;
  row.upIncrease = figures.upIncrease;
  row.bandwidthDown = figures.bandwidthDown;
  row.bandwidthUp = figures.bandwidthUp;
  row.requestCountIncrease = domain.requestCountIncrease;
  row.ipCountIncrease = domain.ipCountIncrease;
  return row;
}

ProductBandwidthRow BuyRow(const Purchase& buy, int64_t cycleTime) {
  // Bandwidth sums over several cycles become a mean: 300 summed over 3 cycles gives 100; traffic
  // and requests stay sums.
  const double cycles = CyclesCovered(buy.cyclesSummed);
  ProductBandwidthRow row;
  row.buyId = buy.id;
  row.time = cycleTime;
  row.downIncrease = buy.downIncrease;
  row.upIncrease = buy.upIncrease;
  row.bandwidthDown = buy.bandwidthDown / cycles;
  row.bandwidthUp = buy.bandwidthUp / cycles;
  row.requestCountIncrease = buy.requestCountIncrease;
  return row;
}

}  // namespace

DomainStatJob::DomainStatJob(SharedState* shared, RowSink* rows)
    : shared_(shared),
      clock_(shared->clock),
      injectedRows_(rows),
      health_(shared->clock),
      writer_(shared, rows) {}

DomainStatJob::~DomainStatJob() = default;

RowSink* DomainStatJob::Rows() {
  // Every sink, injected or the job's own, goes through writer_.Over, so each row passes the
  // ActiveWriter.
  if (injectedRows_ != nullptr) return writer_.Over(injectedRows_);
  // The MySQL sink is made on first use and reset on each new connection and at teardown, so it is
  // never kept past the connection it was made over.
  if (!mysqlRows_) mysqlRows_ = std::make_unique<MysqlRowSink>(mysql_.get());
  return writer_.Over(mysqlRows_.get());
}

bool DomainStatJob::Run() {
  metrics::GlobalMetrics().SetJobInterval(metrics::Job::kDomain, shared_->settings.domainIntervalS);
  platform::JobSchedule schedule;
  schedule.clock = clock_;
  schedule.startDelayMs = kDomainStartDelayMs;
  schedule.connect = [this] { return ConnectAndLoad(); };
  schedule.connectFailureLine = "RunDomainStat,domain connect failed.\r\n";
  // Widened to 64 bits before multiplying so a large interval in seconds cannot overflow.
  schedule.periodMs = uint64_t{shared_->settings.domainIntervalS} * 1000;
  schedule.runAtOnce = true;
  // Reloads once kDomainReloadMs has passed since the last load; the unsigned difference survives
  // the tick count wrapping.
  schedule.idle = [this](uint32_t now) {
    if (now - reloadTick_ < kDomainReloadMs) return;
    reloadTick_ = now;
    ReloadDomainsAndBuys();
  };
  schedule.ready = [this] { return shared_->ActiveTerm() != 0; };  // else standing by
  schedule.cycle = [this] { RunCycle(clock_->Now()); };
  schedule.inProgress = &shared_->cycleSince[SharedState::kDomainJob];
  // The row sink goes before the connection it uses.
  schedule.teardown = [this] {
    mysqlRows_.reset();
    mysql_.reset();
  };
  platform::RunJob(schedule);
  return true;
}

bool DomainStatJob::ConnectAndLoad() {
  const bool connected =
      ConnectMysql(shared_->settings, ConnectOptions{0, "mysql domain connect ok.\r\n"}, &mysql_)
          .ok();
  ReportConnect(metrics::Job::kDomain, "domain", connected, &everConnected_, &health_);
  if (!connected) return false;
  // A sink made over the previous connection is dropped so the next Rows call builds one over this
  // one.
  mysqlRows_.reset();  // bound to the connection at its first use
  if (!QueryAllDomain(mysql_.get(), &domains_).ok()) {
    printf("RunDomainStat,Cann't query this domain.\r\n");
  }
  if (!QueryAllBuy(mysql_.get(), &buys_).ok()) printf("RunDomainStat,Cann't query this buy.\r\n");
  // Every new connection makes the next cycle a first cycle that only takes readings.
  firstCycle_ = true;
  reloadTick_ = clock_->TickCount();
  return true;
}

void DomainStatJob::ReloadDomainsAndBuys() {
  if (!QueryAllDomain(mysql_.get(), &domains_).ok()) {
    printf("RunDomainStat,Cann't query this domain.\r\n");
    g_log.Write("warning: mysql error, RunDomainStat,Cann't query this domain.");
    clock_->SleepMs(300);
  }
  if (!QueryAllBuy(mysql_.get(), &buys_).ok()) {
    printf("RunDomainStat,Cann't query this buy.\r\n");
    g_log.Write("warning: mysql error, RunDomainStat,Cann't query this buy.");
    clock_->SleepMs(200);
  }
}

bool DomainStatJob::RunCycle(int64_t cycleTime) {
  const uint32_t startTick = clock_->TickCount();
  // Nothing is polled or written when writer_ declines to begin the cycle.
  if (!writer_.BeginCycle()) return false;
  // A rebase drops stored entries and snapshots and sets firstCycle_, so this cycle only takes
  // readings.
  if (writer_.Rebase()) ForgetReadings();
  if (!QueryAllDomainNode(mysql_.get(), &nodes_).ok()) {
    g_log.Write("warning: mysql error, RunDomainStat,Cann't query this node.");
  }
  clock_->SleepMs(10);
  printf("begin StatDomainRealtime.\r\n");
  CpuTimeTrace trace("RunDomainStat", 100, clock_);
  // cycle_ rises before polling, so entries merged now carry the new cycle number in the merge
  // context.
  ++cycle_;
  const std::vector<NodeRecord*> open = OpenNodes(nodes_);
  ProxyAnswers answers(open, MergeContext{&domains_, shared_, cycle_});
  NodePoller poller(shared_, NodeCommand::kProxyList);
  // With no open nodes the poll is skipped and rows are written from the sums alone; a stop
  // request or poller.Run returning false ends the cycle with nothing written.
  if (!open.empty() && (StopRequested() || !poller.Run(open, &answers))) return false;
  answers.AddToDomains();
  const PollCounts counts = answers.Counts();
  printf("begin stat domain.\r\n");
  g_log.Writef("notice:begin stat domain.zelmar count=%d.", static_cast<int>(open.size()));
  // A first cycle clears every sum, writes no rows and reports zero; neither the snapshot queue
  // nor domainStatDone is touched.
  if (firstCycle_) {
    printf("domain the frist.\r\n");
    ClearAllSums();
    firstCycle_ = false;
    LogCycleSummary("domain", counts, 0, clock_->TickCount() - startTick);
    ReportCycle(metrics::Job::kDomain, counts, 0, cycleTime,
                clock_->TickCount() - startTick, true);
    return true;
  }
  // Checked again just before the rows; declining here leaves the sums as they were, since no
  // cycle has been counted yet.
  if (!writer_.ConfirmBeforeRows()) return false;
  // Counts this cycle's failures only, for the stop checks and ReportDatabase.
  failedRows_ = 0;
  // Counted before the rows, so a domain summed over 3 cycles divides by 3 in ConvertDomainSums.
  CountCycleInSums();
  metrics::DomainCycleFigures shown(cycleTime);
  const int domainRows = WriteDomainRows(cycleTime, &shown);
  // Stopping here skips the purchase rows; committed domain figures stay in their purchases' sums
  // for a later row.
  if (StopAfterFailedRows(failedRows_)) return false;
  const int buyRows = WriteBuyRows(cycleTime, &shown);
  if (StopAfterFailedRows(failedRows_)) return false;
  metrics::GlobalMetrics().RecordDomainCycle(std::move(shown));
  ReportDatabase(metrics::Job::kDomain, "domain", domainRows + buyRows, failedRows_, &health_);
  printf("domain stat ok.\r\n");
  g_log.Writef("notice:domain stat ok.buy count=%d.", buyRows);
  LogCycleSummary("domain", counts, domainRows + buyRows,
                  clock_->TickCount() - startTick);
  ReportCycle(metrics::Job::kDomain, counts, domainRows + buyRows, cycleTime,
              clock_->TickCount() - startTick, true);
  ReportSnapshotQueue();
  // Stored with release, so a thread that loads it with acquire also sees this cycle's writes.
  shared_->domainStatDone.store(1, std::memory_order_release);
  return true;
}

void DomainStatJob::ReportSnapshotQueue() {
  const uint64_t drops = shared_->SnapshotDrops();
  metrics::GlobalMetrics().SetSnapshotQueueLength(shared_->SnapshotQueueLength());
  // Drops are a running total; only the part above reportedDrops_ is added and logged: 12 after 10
  // reports 2.
  if (drops == reportedDrops_) return;
  metrics::GlobalMetrics().AddSnapshotDrops(drops - reportedDrops_);
  g_log.Writef("warning: snapshot queue full, %" PRIu64 " node/host pairs dropped", drops - reportedDrops_);
  reportedDrops_ = drops;
}

void DomainStatJob::ForgetReadings() {
  for (auto& n : nodes_) n.second->domainRealtimes.clear();
  shared_->ClearSnapshots();
  firstCycle_ = true;
}

void DomainStatJob::ClearAllSums() {
  for (auto& d : domains_) d.second->ClearStat();
  for (auto& b : buys_) b.second->ClearStat();
}

void DomainStatJob::CountCycleInSums() {
  for (auto& d : domains_) ++d.second->cyclesSummed;
  for (auto& b : buys_) ++b.second->cyclesSummed;
}

void DomainStatJob::AddToBuy(const DomainRecord& domain, const DomainRowFigures& row) {
  auto it = buys_.find(domain.buyId);
  // A domain whose purchase is not loaded adds to nothing; the caller still clears its sums.
  if (it == buys_.end()) return;
  Purchase* buy = it->second.get();
  // The domain's rate held over the cycles its row covers; of those, the
  // purchase's sums cover the latest cyclesSummed. A domain row that catches
  // up after the purchase's row was written adds its rate once, not the
  // rate of every cycle it missed.
  const double weight =
      std::min(CyclesCovered(domain.cyclesSummed), CyclesCovered(buy->cyclesSummed));
  *buy += ProxyFigures{row.bandwidthDown * weight, row.bandwidthUp * weight, row.downIncrease,
                       row.upIncrease, domain.requestCountIncrease, domain.ipCountIncrease};
}

int DomainStatJob::WriteDomainRows(int64_t cycleTime, metrics::DomainCycleFigures* shown) {
  clock_->SleepMs(10);
  std::vector<DomainRecord*> live;
  for (auto& entry : domains_) {
    // Stale domains get no row; CountCycleInSums still counts them, so their sums cover more
    // cycles.
    if (!entry.second->stale) live.push_back(entry.second.get());
  }
  std::vector<DomainRowFigures> figures(live.size());
  std::vector<DomainBandwidthRow> made(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    // Row values are computed from raw sums that stay untouched until commit; a failed row's sums
    // are converted again next cycle.
    figures[i] = ConvertDomainSums(*live[i], shared_->settings.offsetFactor);
    made[i] = DomainRow(*live[i], figures[i], cycleTime);
  }
  // A domain's sums join its purchase and start again only once its row
  // is committed; until then they wait for the next cycle's row.
  const CommittedRows rows = WriteCommitted(
      shared_, SharedState::kDomainJob, Rows(), live.size(), kRowsPerTransaction,
      [&](size_t from, size_t to, RowSink* sink, const RowFailed& failed) {
        // A failed statement prints its SQL and marks row i failed, so it is neither shown nor
        // cleared.
        sink->InsertDomainBandwidthRows(made, from, to, [&](size_t i) {
          printf("RunDomainStat insert into domain_stat_host_bandwidth return failed.\r\n");
          printf("sql=%s.\r\n", sink->LastStatement().c_str());
          failed(i);
        });
      },
      [&](size_t i) {
        // Runs only after commit, in row order; AddToBuy reads the domain's cyclesSummed, so it
        // has to come before ClearStat.
        shown->AddDomain(ShownDomain(made[i]));
        AddToBuy(*live[i], figures[i]);
        live[i]->ClearStat();
      });
  // The failed count includes rows of transactions that did not commit.
  metrics::GlobalMetrics().AddRows(metrics::Table::kHostBandwidth, rows.written, rows.failed);
  failedRows_ += rows.failed;
  clock_->SleepMs(10);
  printf("begin stat buy.\r\n");
  g_log.Writef("notice:begin stat buy.domain count=%d.", rows.written);
  return rows.written;
}

int DomainStatJob::WriteBuyRows(int64_t cycleTime, metrics::DomainCycleFigures* shown) {
  std::vector<Purchase*> live;
  for (auto& entry : buys_) {
    if (!entry.second->stale) live.push_back(entry.second.get());
  }
  std::vector<ProductBandwidthRow> made(live.size());
  for (size_t i = 0; i < live.size(); ++i) made[i] = BuyRow(*live[i], cycleTime);
  const CommittedRows rows = WriteCommitted(
      shared_, SharedState::kDomainJob, Rows(), live.size(), kRowsPerTransaction,
      [&](size_t from, size_t to, RowSink* sink, const RowFailed& failed) {
        sink->InsertProductBandwidthRows(made, from, to, [&](size_t i) {
          printf("RunDomainStat mysql_query insert into domain_stat_product_bandwidth return "
                 "failed.\r\n");
          printf("sql=%s.\r\n", sink->LastStatement().c_str());
          failed(i);
        });
      },
      [&](size_t i) {
        shown->AddPurchase(ShownPurchase(made[i]));
        live[i]->ClearStat();
      },
      failedRows_);
  metrics::GlobalMetrics().AddRows(metrics::Table::kProductBandwidth, rows.written, rows.failed);
  failedRows_ += rows.failed;
  return rows.written;
}

DomainRowFigures ConvertDomainSums(const DomainRecord& domain, double k) {
  const double cycles = CyclesCovered(domain.cyclesSummed);
  DomainRowFigures row;
  // Increases scale by kPerMebi and k; bandwidth is the per-cycle mean times k plus the begin
  // value once: sum 200 over 2 cycles, k 1.5, begin 10 gives 1.5*100+10 = 160.
  row.downIncrease = domain.downIncrease * kPerMebi * k;
  row.upIncrease = domain.upIncrease * kPerMebi * k;
  row.bandwidthDown = k * (domain.bandwidthDown / cycles) + domain.downBeginVal;
  row.bandwidthUp = k * (domain.bandwidthUp / cycles) + domain.upBeginVal;
  return row;
}

int RunDomainJob(SharedState* shared) {
  DomainStatJob job(shared);
  job.Run();
  return 0;
}
