#include "stat/domain_stat.h"

#include <cinttypes>
#include <cstdio>

#include "api/login.h"
#include "api/zel_api.h"
#include "log/zel_log.h"
#include "stat/merge.h"
#include "stat/stat_util.h"
#include "store/registry.h"

namespace {

int RequestProxyList(ZelNode* node, VidERO* cdn, CZelApi* api) {
  return api->ProxyList(node, [node, cdn](DomainRealtime& entry) {
    MergeProxyEntry(node, entry, cdn);
  });
}

}  // namespace

DomainStatJob::DomainStatJob(VidERO* cdn) : cdn_(cdn), clock_(cdn->clock) {}

bool DomainStatJob::Run() {
  SleepUnlessStopped(clock_, kDomainStartDelayMs);
  ConnectAndLoad();
  reloadTick_ = clock_->TickCount();
  cdn_->lastDomainCycleTick = reloadTick_;
  bool ranBefore = false;
  uint32_t lastStart = 0;
  while (!StopRequested()) {
    uint32_t now = clock_->TickCount();
    if (ranBefore) {
      if (now - reloadTick_ >= kDomainReloadMs) {
        reloadTick_ = now;
        ReloadDomainsAndBuys();
      }
      if (!IntervalPassed(now, lastStart, cdn_->domainStatTimeval)) {
        clock_->SleepMs(200);
        continue;
      }
    }
    ranBefore = true;
    lastStart = now;
    RunCycle(clock_->Now());
  }
  cdn_->domainMysql.reset();
  return true;
}

void DomainStatJob::ConnectAndLoad() {
  while (!StopRequested()) {
    if (cdn_->ConnectDomainMysql()) break;
    printf("RunDomainStat,domain connect failed.\r\n");
    SleepUnlessStopped(clock_, 5000);
  }
  if (StopRequested()) return;
  if (!cdn_->QueryAllDomain()) printf("RunDomainStat,Cann't query this domain.\r\n");
  if (!cdn_->QueryAllBuy()) printf("RunDomainStat,Cann't query this buy.\r\n");
  firstCycle_ = true;
}

void DomainStatJob::ReloadDomainsAndBuys() {
  if (!cdn_->QueryAllDomain()) {
    printf("RunDomainStat,Cann't query this domain.\r\n");
    g_log.Write("warning: mysql error, RunDomainStat,Cann't query this domain.");
    clock_->SleepMs(300);
  }
  if (!cdn_->QueryAllBuy()) {
    printf("RunDomainStat,Cann't query this buy.\r\n");
    g_log.Write("warning: mysql error, RunDomainStat,Cann't query this buy.");
    clock_->SleepMs(200);
  }
}

bool DomainStatJob::RunCycle(int64_t cycleTime) {
  if (!cdn_->QueryAllDomainNode()) {
    g_log.Write("warning: mysql error, RunDomainStat,Cann't query this node.");
  }
  clock_->SleepMs(10);
  printf("begin StatDomainRealtime.\r\n");
  CpuTimeTrace trace("RunDomainStat", 100, clock_);
  int asked = 0;
  for (auto& entry : cdn_->domainNodeMap) {
    if (StopRequested()) return false;
    ZelNode* node = entry.second.get();
    if (node->stale || node->isClose != 0) continue;
    StatDomainRealtime(node, cdn_);
    ++asked;
  }
  printf("begin stat domain.\r\n");
  g_log.Writef("notice:begin stat domain.zelmar count=%d.", asked);
  if (firstCycle_) {
    printf("domain the frist.\r\n");
    ClearAllSums();
    firstCycle_ = false;
    cdn_->lastDomainCycleTick = clock_->TickCount();
    return true;
  }
  WriteDomainRows(cycleTime);
  int buyRows = WriteBuyRows(cycleTime);
  cdn_->lastDomainCycleTick = clock_->TickCount();
  printf("domain stat ok.\r\n");
  g_log.Writef("notice:domain stat ok.buy count=%d.", buyRows);
  cdn_->domainStatDone.store(1, std::memory_order_release);
  return true;
}

void DomainStatJob::ClearAllSums() {
  for (auto& d : cdn_->domainMap) d.second->ClearStat();
  for (auto& b : cdn_->buyMap) b.second->ClearStat();
}

void DomainStatJob::AddToBuy(const ZelDomain& domain, const DomainRowFigures& row) {
  ZelBuy* buy = cdn_->FindBuy(domain.buyId);
  if (buy == nullptr) return;
  buy->bandwidthDown += row.bandwidthDown;
  buy->bandwidthUp += row.bandwidthUp;
  buy->downIncrease += row.downIncrease;
  buy->upIncrease += row.upIncrease;
  buy->requestCountIncrease += domain.requestCountIncrease;
  buy->ipCountIncrease += domain.ipCountIncrease;
}

int DomainStatJob::WriteDomainRows(int64_t cycleTime) {
  clock_->SleepMs(10);
  int rows = 0;
  ZelMysql* mysql = cdn_->domainMysql.get();
  for (auto& entry : cdn_->domainMap) {
    ZelDomain* domain = entry.second.get();
    if (domain->stale) continue;
    DomainRowFigures row = ConvertDomainSums(*domain, cdn_->offsetFactor);
    EscapeSqlText(mysql, domain->hostname.data(), domain->hostname.size(), &escapedHost_);
    FormatSql(&cdn_->domainSql,
              "INSERT INTO domain_stat_host_bandwidth(id,group_id,buy_id,domain_id,time,Host,"
              "down_increase,up_increase,\t\t\t\t\tbandwidth_down,bandwidth_up,"
              "RequestCount_increase,IpCount_increase) \t\t\t\t\tVALUE(NULL,%d,%d,%d,%" PRId64
              ",'%s',%.3f,%.3f,%.3f,%.3f,%" PRId64 ",%" PRId64 ")",
              domain->groupId, domain->buyId, domain->id, cycleTime, escapedHost_.c_str(),
              row.downIncrease, row.upIncrease, row.bandwidthDown, row.bandwidthUp,
              domain->requestCountIncrease, domain->ipCountIncrease);
    MysqlPing(mysql);
    if (MysqlQuery(mysql, cdn_->domainSql) == 1) {
      ++rows;
      AddToBuy(*domain, row);
      domain->ClearStat();
    } else {
      printf("RunDomainStat insert into domain_stat_host_bandwidth return failed.\r\n");
      printf("sql=%s.\r\n", cdn_->domainSql.c_str());
    }
  }
  clock_->SleepMs(10);
  printf("begin stat buy.\r\n");
  g_log.Writef("notice:begin stat buy.domain count=%d.", rows);
  return rows;
}

int DomainStatJob::WriteBuyRows(int64_t cycleTime) {
  int rows = 0;
  ZelMysql* mysql = cdn_->domainMysql.get();
  for (auto& entry : cdn_->buyMap) {
    ZelBuy* buy = entry.second.get();
    if (buy->stale) continue;
    FormatSql(&cdn_->domainSql,
              "INSERT INTO domain_stat_product_bandwidth(id,buy_id,time,down_increase,"
              "up_increase,bandwidth_down,bandwidth_up,RequestCount_increase)\t\t\t\t\t"
              "VALUE(NULL,%d,%" PRId64 ",%.3f,%.3f,%.3f,%.3f,%" PRId64 ")",
              buy->id, cycleTime, buy->downIncrease, buy->upIncrease, buy->bandwidthDown,
              buy->bandwidthUp, buy->requestCountIncrease);
    MysqlPing(mysql);
    if (MysqlQuery(mysql, cdn_->domainSql) == 1) {
      ++rows;
      buy->ClearStat();
    } else {
      printf("RunDomainStat mysql_query insert into domain_stat_product_bandwidth return failed.\r\n");
      printf("sql=%s.\r\n", cdn_->domainSql.c_str());
    }
  }
  return rows;
}

DomainRowFigures ConvertDomainSums(const ZelDomain& domain, double k) {
  DomainRowFigures row;
  row.downIncrease = domain.downIncrease * kPerMebi * k;
  row.upIncrease = domain.upIncrease * kPerMebi * k;
  row.bandwidthDown = k * domain.bandwidthDown + domain.downBeginVal;
  row.bandwidthUp = k * domain.bandwidthUp + domain.upBeginVal;
  return row;
}

bool StatDomainRealtime(ZelNode* node, VidERO* cdn) {
  CpuTimeTrace trace("StatDomainRealtime", 400, cdn->clock);
  CZelApi api;
  int result = RequestProxyList(node, cdn, &api);
  printf("ProxyList return %d.\r\n", result);
  // A stop request must not wait for a login and a second request.
  if (api.SessionExpired(result) && !StopRequested()) {
    if (LoginNode(cdn, node) && !StopRequested()) {
      CZelApi again;
      RequestProxyList(node, cdn, &again);
    }
    g_log.Writef("warning: session has overdue,node=%s:%d", node->ip, node->adminPort);
  }
  return true;
}

int RunDomainStat(VidERO* cdn) {
  DomainStatJob job(cdn);
  job.Run();
  return 0;
}
