#include "stat/merge.h"

#include <cstring>

#include "config/config.h"
#include "stat/stat_util.h"
#include "store/registry.h"

namespace {

void StoreReading(const ZelNode& node, const DomainRealtime& entry, DomainRealtime* stored) {
  stored->CopyReading(entry);
  stored->nodeId = node.id;
  stored->groupId = node.groupId;
}

// Counters that continued since the stored entry: differences over the
// node's own millisecond clock. False when the clock did not advance.
bool CountContinued(const DomainRealtime& entry, const ZelNode& node, double fd, double fu,
                    DomainRealtime* prev) {
  int64_t dt = CounterDiff(entry.currentTickCount, prev->currentTickCount);
  if (dt <= 0) return false;
  double dDown = static_cast<double>(CounterDiff(entry.downloadCount, prev->downloadCount));
  double dUp = static_cast<double>(CounterDiff(entry.uploadCount, prev->uploadCount));
  int64_t dReq = CounterDiff(entry.requestCount, prev->requestCount);
  int64_t dIp = static_cast<int64_t>(static_cast<int32_t>(
      static_cast<uint32_t>(entry.ipCount) - static_cast<uint32_t>(prev->ipCount)));
  StoreReading(node, entry, prev);
  double dtd = static_cast<double>(dt);
  prev->bandwidthDown = dDown / dtd * 1000 * 8 * kPerMebi * fd;
  prev->bandwidthUp = dUp / dtd * 1000 * 8 * kPerMebi * fu;
  prev->downIncrease = dDown * fd;
  prev->upIncrease = dUp * fu;
  prev->requestCountIncrease = dReq;
  prev->ipCountIncrease = dIp;
  return true;
}

// Counters restarted: the new totals count over the seconds since the
// restart. False when nothing is to be counted (prev may have been replaced).
bool CountRestarted(const DomainRealtime& entry, const ZelNode& node, double fd, double fu,
                    DomainRealtime* prev) {
  int64_t seconds = CounterDiff(TextToTime(entry.endTime), TextToTime(entry.startTime));
  if (seconds >= kRestartCountLimitSeconds) {
    StoreReading(node, entry, prev);
    return false;
  }
  if (seconds <= 0) return false;
  double dDown = static_cast<double>(entry.downloadCount);
  double dUp = static_cast<double>(entry.uploadCount);
  StoreReading(node, entry, prev);
  double t = static_cast<double>(seconds);
  prev->bandwidthDown = dDown * 8 / t * kPerMebi * fd;
  prev->bandwidthUp = dUp * 8 / t * kPerMebi * fu;
  prev->downIncrease = dDown * fd;
  prev->upIncrease = dUp * fu;
  prev->requestCountIncrease = entry.requestCount;
  prev->ipCountIncrease = static_cast<int64_t>(entry.ipCount);
  return true;
}

void QueueSnapshotOf(const DomainRealtime& prev, VidERO* cdn) {
  auto copy = std::make_unique<DomainRealtime>();
  copy->CopyReading(prev);
  copy->CopyFigures(prev);
  cdn->QueueSnapshot(std::move(copy));  // a full queue drops it silently
}

void AddToDomain(const DomainRealtime& prev, ZelDomain* domain) {
  domain->bandwidthDown += prev.bandwidthDown;
  domain->bandwidthUp += prev.bandwidthUp;
  domain->downIncrease += prev.downIncrease;
  domain->upIncrease += prev.upIncrease;
  domain->requestCountIncrease += prev.requestCountIncrease;
  domain->ipCountIncrease += prev.ipCountIncrease;
}

}  // namespace

void MergeProxyEntry(ZelNode* node, const DomainRealtime& entry, VidERO* cdn) {
  ZelDomain* domain = cdn->FindDomain(MakeDomainKey(entry.host, node->groupId));
  double fd = domain != nullptr ? static_cast<double>(domain->offset) : 1.0;
  double fu = domain != nullptr ? static_cast<double>(domain->upoffset) : 1.0;

  DomainRealtime* prev = node->FindDomainRealtime(entry.host);
  if (prev == nullptr) {
    auto stored = std::make_unique<DomainRealtime>();
    StoreReading(*node, entry, stored.get());
    node->domainRealtimes[stored->host] = std::move(stored);
    return;
  }
  if (prev->startTime[0] == '\0') {
    StoreReading(*node, entry, prev);
    return;
  }
  bool counted = strcmp(prev->startTime, entry.startTime) == 0
                     ? CountContinued(entry, *node, fd, fu, prev)
                     : CountRestarted(entry, *node, fd, fu, prev);
  if (!counted) return;
  QueueSnapshotOf(*prev, cdn);
  if (domain != nullptr) AddToDomain(*prev, domain);
}
