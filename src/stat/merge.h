// MergeProxyEntry: folds one proxy-list entry of a node into the node's stored
// entry for that host, computes the host's figures since the node's previous
// list, adds them to the matching domain's sums and queues a snapshot copy
// for the domain snapshot table.
//
// Thread safety: the domain statistics thread only (it owns the node records,
// their stored entries and the domain records); the snapshot queue is reached
// through the registry's lock.
#ifndef DAVORUV_STAT_MERGE_H_
#define DAVORUV_STAT_MERGE_H_

#include "store/records.h"

class VidERO;

// Beyond this many seconds since a host's counters restarted, the entry only
// replaces the stored one: too old to count as one interval.
constexpr int64_t kRestartCountLimitSeconds = 600;

void MergeProxyEntry(ZelNode* node, const DomainRealtime& entry, VidERO* cdn);

#endif  // DAVORUV_STAT_MERGE_H_
