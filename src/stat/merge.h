// Merging a node's proxy list: each entry is folded into the node's stored
// entry for that host, the host's figures since the node's previous list are
// computed, a snapshot copy is queued for the domain snapshot table, and the
// figures are kept as the domain's share.
//
// DESIGN: merging touches only the node's own stored entries, so nodes can
// be merged in whatever order their answers arrive. The shares go to the
// domains' sums later, in node order and in list order within a node
// (NodeShares::AddToDomains), so the sums are added, and rounded, exactly
// as when the nodes are asked one after another.
//
// Thread safety: the domain statistics thread only (it owns the node
// records, their stored entries and the domain records); the snapshot queue
// is reached through the registry's lock.
#ifndef DAVORUV_STAT_MERGE_H_
#define DAVORUV_STAT_MERGE_H_

#include <cstdint>
#include <vector>

#include "store/records.h"

class SharedState;

// Beyond this many seconds since a host's counters restarted, the entry only
// replaces the stored one: too old to count as one interval.
constexpr int64_t kRestartCountLimitSeconds = 600;

// What one node's list adds to the domains, in list order.
class NodeShares {
 public:
  // Adds every share to its domain's sums (request and address counts
  // saturate instead of wrapping).
  void AddToDomains() const;
  void Add(DomainRecord* domain, const ProxyFigures& figures);
  void clear() { shares_.clear(); }
  size_t size() const { return shares_.size(); }

  // Stored entries the node's answers of this cycle added, and whether the
  // cap on them was reached.
  uint32_t newEntries = 0;
  bool newEntriesCapped = false;

 private:
  struct Share {
    DomainRecord* domain;
    ProxyFigures figures;
  };
  std::vector<Share> shares_;
};

// Where a merge finds the domains and the snapshot queue, and which cycle
// lists the entries.
struct MergeContext {
  const DomainMap* domains;
  SharedState* shared;  // snapshot queue, settings, clock
  uint32_t cycle;  // the domain job's cycle number
};

// Folds entry into node's stored entries and, when it counts, queues its
// snapshot and appends its domain's share to *shares. An entry whose tick,
// byte or request counters went backwards while its start time stayed
// becomes the new stored reading and counts nothing (logged once an hour
// per node). A
// new host beyond the setting's cap per answer, or one that finds no memory,
// is skipped.
void MergeProxyEntry(NodeRecord* node, const ProxyEntry& entry, const MergeContext& context,
                     NodeShares* shares);

// Drops the node's stored entries of hosts its lists have not named for
// idleCycles cycles, so hosts a node stopped serving do not stay forever.
void DropIdleEntries(NodeRecord* node, uint32_t cycle, uint32_t idleCycles);

#endif  // DAVORUV_STAT_MERGE_H_
