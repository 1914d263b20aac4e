#include "stat/merge.h"

#include <cstring>
#include <new>

#include "config/config.h"
#include "log/logger.h"
#include "stat/cycle_report.h"
#include "stat/stat_util.h"
#include "store/registry.h"

namespace {

static_assert(sizeof(StoredProxyEntry::startTime) == sizeof(ProxyReading::startTime),
              "a stored start time holds every entry's start time");

// Keeps what the next merge of the host reads.
void StoreReading(const ProxyEntry& entry, uint32_t cycle, StoredProxyEntry* stored) {
  memcpy(stored->startTime, entry.startTime, sizeof(stored->startTime));
  stored->requestCount = entry.requestCount;
  stored->uploadCount = entry.uploadCount;
  stored->downloadCount = entry.downloadCount;
  stored->currentTickCount = entry.currentTickCount;
  stored->ipCount = entry.ipCount;
  stored->listedCycle = cycle;
}

// Counters that continued since the stored entry: differences over the
// node's own millisecond clock. False when the clock did not move, or when
// it or a byte or request counter went backwards (then the entry is the new
// base: a tick that wrapped or was reset would otherwise stop the host's
// figures until it passed the stored one again).
bool CountContinued(const ProxyEntry& entry, NodeRecord* node, const MergeContext& context,
                    double fd, double fu, StoredProxyEntry* prev, ProxyFigures* figures) {
  int64_t dt = CounterDiff(entry.currentTickCount, prev->currentTickCount);
  if (dt == 0) return false;
  const int64_t down = CounterDiff(entry.downloadCount, prev->downloadCount);
  const int64_t up = CounterDiff(entry.uploadCount, prev->uploadCount);
  const int64_t dReq = CounterDiff(entry.requestCount, prev->requestCount);
  // The address count may fall: its difference keeps its sign.
  int64_t dIp = static_cast<int64_t>(static_cast<int32_t>(
      static_cast<uint32_t>(entry.ipCount) - static_cast<uint32_t>(prev->ipCount)));
  StoreReading(entry, context.cycle, prev);
  if (dt < 0 || down < 0 || up < 0 || dReq < 0) {
    LogCountersWentBack(node, entry.host, context.shared->clock);
    return false;
  }
  double dDown = static_cast<double>(down);
  double dUp = static_cast<double>(up);
  double dtd = static_cast<double>(dt);
  figures->bandwidthDown = dDown / dtd * 1000 * 8 * kPerMebi * fd;
  figures->bandwidthUp = dUp / dtd * 1000 * 8 * kPerMebi * fu;
  figures->downIncrease = dDown * fd;
  figures->upIncrease = dUp * fu;
  figures->requestCountIncrease = dReq;
  figures->ipCountIncrease = dIp;
  return true;
}

// Counters restarted: the new totals count over the seconds since the
// restart. False when nothing is to be counted (prev may have been replaced).
bool CountRestarted(const ProxyEntry& entry, uint32_t cycle, double fd, double fu,
                    StoredProxyEntry* prev, ProxyFigures* figures) {
  int64_t seconds = CounterDiff(TextToTime(entry.endTime), TextToTime(entry.startTime));
  if (seconds >= kRestartCountLimitSeconds) {
    StoreReading(entry, cycle, prev);
    return false;
  }
  if (seconds <= 0) return false;
  double dDown = static_cast<double>(entry.downloadCount);
  double dUp = static_cast<double>(entry.uploadCount);
  StoreReading(entry, cycle, prev);
  double t = static_cast<double>(seconds);
  figures->bandwidthDown = dDown * 8 / t * kPerMebi * fd;
  figures->bandwidthUp = dUp * 8 / t * kPerMebi * fu;
  figures->downIncrease = dDown * fd;
  figures->upIncrease = dUp * fu;
  figures->requestCountIncrease = entry.requestCount;
  figures->ipCountIncrease = static_cast<int64_t>(entry.ipCount);
  return true;
}

// The snapshot row of a counted entry: its reading, marked with the node's
// id and group, and the figures it gave.
void QueueSnapshotOf(const NodeRecord& node, const ProxyEntry& entry,
                     const ProxyFigures& figures, SharedState* shared) {
  ProxyEntry copy;
  copy.CopyReading(entry);
  copy.nodeId = node.id;
  copy.groupId = node.groupId;
  copy.CopyFigures(figures);
  shared->QueueSnapshot(copy);  // a full queue drops it and counts the drop
}

DomainRecord* FindDomain(const DomainMap& domains, const ProxyEntry& entry, int32_t groupId) {
  auto it = domains.find(MakeDomainKey(entry.host, groupId));
  return it == domains.end() ? nullptr : it->second.get();
}

// Stores the first entry of a host; false when it is skipped.
bool StoreNewEntry(NodeRecord* node, const ProxyEntry& entry, const MergeContext& context,
                   NodeShares* shares) {
  if (shares->newEntries >= context.shared->settings.maxNewHostsPerAnswer) {
    if (!shares->newEntriesCapped) {
      g_log.Writef("warning: too many new hosts in one proxy list, the rest skipped,node=%d",
                   node->id);
    }
    shares->newEntriesCapped = true;
    return false;
  }
  StoreReading(entry, context.cycle, &node->domainRealtimes[entry.host]);
  ++shares->newEntries;
  return true;
}

void Merge(NodeRecord* node, const ProxyEntry& entry, const MergeContext& context,
           NodeShares* shares) {
  DomainRecord* domain = FindDomain(*context.domains, entry, node->groupId);
  double fd = domain != nullptr ? static_cast<double>(domain->offset) : 1.0;
  double fu = domain != nullptr ? static_cast<double>(domain->upoffset) : 1.0;

  StoredProxyEntry* prev = node->FindDomainRealtime(entry.host);
  if (prev == nullptr) {
    StoreNewEntry(node, entry, context, shares);
    return;
  }
  if (prev->startTime[0] == '\0') {
    StoreReading(entry, context.cycle, prev);
    return;
  }
  prev->listedCycle = context.cycle;
  ProxyFigures figures;
  bool counted = strcmp(prev->startTime, entry.startTime) == 0
                     ? CountContinued(entry, node, context, fd, fu, prev, &figures)
                     : CountRestarted(entry, context.cycle, fd, fu, prev, &figures);
  if (!counted) return;
  QueueSnapshotOf(*node, entry, figures, context.shared);
  if (domain != nullptr) shares->Add(domain, figures);
}

}  // namespace

void NodeShares::Add(DomainRecord* domain, const ProxyFigures& figures) {
  shares_.push_back(Share{domain, figures});
}

void NodeShares::AddToDomains() const {
  for (const Share& s : shares_) *s.domain += s.figures;
}

void MergeProxyEntry(NodeRecord* node, const ProxyEntry& entry, const MergeContext& context,
                     NodeShares* shares) {
  // Out of memory for a stored entry, a snapshot or a share: the entry is
  // skipped and the list goes on.
  try {
    Merge(node, entry, context, shares);
  } catch (const std::bad_alloc&) {
  }
}

void DropIdleEntries(NodeRecord* node, uint32_t cycle, uint32_t idleCycles) {
  for (auto it = node->domainRealtimes.begin(); it != node->domainRealtimes.end();) {
    if (cycle - it->second.listedCycle >= idleCycles) {
      it = node->domainRealtimes.erase(it);
    } else {
      ++it;
    }
  }
}
