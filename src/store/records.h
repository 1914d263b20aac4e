// The in-memory records of the data store: a CDN node (NodeRecord) with its
// realtime counters (RealtimeEntry) and what it keeps of its last proxy-list
// entry per host (StoredProxyEntry), a proxy-list entry with its figures
// (ProxyEntry), an accelerated domain (DomainRecord) and a purchase (Purchase).
//
// DESIGN: plain records with public fields. A reading (what a node reports)
// and the figures computed from two readings are parts of their own, so a
// reading or the figures are copied whole, never field by field. None is
// meant to be deleted through a part, so they carry no virtual destructor
// (and no vtable): RealtimeEntry and ProxyEntry stay trivially copyable.
// Text fields are capacities including the terminator; longer values are
// cut to fit (CopyField), never overflowed.
//
// Thread safety: none. Each record set belongs to one job (see stat/); only
// the ProxyEntry copies of the snapshot queue change threads, handed
// over under the registry's lock.
// Lifetime: a node owns its stored entries; node, domain and purchase
// records belong to the map of the job that holds them.
#ifndef DAVORUV_STORE_RECORDS_H_
#define DAVORUV_STORE_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

// What one node reports in its realtime answer.
struct RealtimeReading {
  int32_t currentUserConnections = 0;
  int32_t currentUpstreamConnections = 0;
  int64_t totalSendKB = 0;
  int64_t totalRecvKB = 0;
  int64_t totalSendToResponseKB = 0;
  int64_t totalRecvFromResponseKB = 0;
  int32_t countOfAFRWR = 0;
  int64_t numOfDiskCaches = 0;
  int64_t currentTickCount = 0;  // the node's milliseconds; 0 when absent
  char startTime[32] = {};       // "%d-%d-%d %d:%d:%d"
  char currentTime[32] = {};     // same form
};

// The eight figures computed from two readings of one node.
struct RealtimeFigures {
  double bandwidthDown = 0;
  double bandwidthUp = 0;
  double downIncrease = 0;
  double upIncrease = 0;
  double upstreamBandwidthDown = 0;
  double upstreamBandwidthUp = 0;
  double upstreamDownIncrease = 0;
  double upstreamUpIncrease = 0;
};

// The counters of one node as it reports them (the reading) and the figures
// computed from two readings.
struct RealtimeEntry : RealtimeReading, RealtimeFigures {
  // Every field zero, both texts empty, all figures 0.0.
  void Clear() { *this = RealtimeEntry(); }
  // Copies the reading; the figures stay unchanged.
  void CopyReading(const RealtimeReading& from) {
    static_cast<RealtimeReading&>(*this) = from;
  }
};

// One proxy-list entry as a node reports it: the counters of one host on
// that node, with nodeId and groupId.
struct ProxyReading {
  int32_t no = 0;
  int32_t proxyId = 0;
  char host[128] = {};
  int32_t balance = 0;
  int32_t nodeId = 0;
  int32_t groupId = 0;
  char startTime[32] = {};
  char endTime[32] = {};
  int64_t requestCount = 0;
  int64_t uploadCount = 0;
  int64_t downloadCount = 0;
  int32_t ipCount = 0;
  int32_t userConnections = 0;
  int32_t upstreamConnections = 0;
  int64_t currentTickCount = 0;  // the node's milliseconds; 0 when absent
};

// The six figures computed from two entries of one host; summed, the
// figures of a domain or a purchase over the cycles since its last row.
struct ProxyFigures {
  double bandwidthDown = 0;
  double bandwidthUp = 0;
  double downIncrease = 0;
  double upIncrease = 0;
  int64_t requestCountIncrease = 0;
  int64_t ipCountIncrease = 0;

  // Adds every figure of other. The request and address counts are held at
  // the 64-bit limits instead of wrapping: a node can send any counters, and
  // a running sum must not turn into a negative figure.
  ProxyFigures& operator+=(const ProxyFigures& other);
};

// One proxy-list entry (the reading) and the figures computed from two
// entries.
struct ProxyEntry : ProxyReading, ProxyFigures {
  // Every field zero, texts empty, figures 0.
  void Clear() { *this = ProxyEntry(); }
  // Copies the reading; the figures stay unchanged.
  void CopyReading(const ProxyReading& from) { static_cast<ProxyReading&>(*this) = from; }
  // Copies the figures only.
  void CopyFigures(const ProxyFigures& from) { static_cast<ProxyFigures&>(*this) = from; }
};

// What a node keeps of its last entry for one host: only what the next
// merge reads (the start time it compares, the counters it subtracts, the
// node's tick) and the cycle that last listed the host. Held by value in the
// node's map, a million of them are the domain job's largest state.
struct StoredProxyEntry {
  char startTime[32] = {};  // as ProxyReading::startTime
  int64_t requestCount = 0;
  int64_t uploadCount = 0;
  int64_t downloadCount = 0;
  int64_t currentTickCount = 0;
  int32_t ipCount = 0;
  // The domain job's cycle that last listed the host.
  uint32_t listedCycle = 0;
};

// One CDN node: a row of videro_node, its session and its last readings.
struct NodeRecord {
  static constexpr int32_t kDefaultAdminPort = 6780;

  NodeRecord() { Reset(); }
  NodeRecord(const NodeRecord&) = delete;
  NodeRecord& operator=(const NodeRecord&) = delete;

  // Every field from id to stale takes its default and lastRealtime is
  // cleared; domainRealtimes is left unchanged.
  void Reset();
  // Copies the thirteen configuration fields (id .. lastLoginTime, the
  // session included); stale, lastRealtime and domainRealtimes stay.
  void CopyConfig(const NodeRecord& from);
  // The stored entry for host (exact, case-sensitive), or null.
  StoredProxyEntry* FindDomainRealtime(const std::string& host);
  const StoredProxyEntry* FindDomainRealtime(const std::string& host) const;

  int32_t id;
  char name[128];
  char ip[128];        // management address, first choice
  char unicomIp[128];  // used when ip is empty
  int32_t adminPort;
  char password[64];   // of the node's "admin" account
  int32_t groupId;
  char sessionId[128];
  char authDomain[256];
  char nodeVersion[64];
  char versionExt[64];
  bool closed;         // is_close not 0: takes no part in statistics
  char lastLoginTime[64];
  bool stale;          // row not seen in the latest load of its map
  // When the job owning the record last logged counters that went
  // backwards (tick), so that it logs at most once an hour per node.
  uint32_t counterBackTick;
  bool counterBackLogged;
  // The same for a proxy list too large to read.
  uint32_t treeRefusedTick;
  bool treeRefusedLogged;
  // When the job owning the record last had a usable answer from the node
  // (seconds since 1970; 0: never), for the status page.
  int64_t lastAnswerTime;

  RealtimeEntry lastRealtime;
  // What is kept of the last proxy-list entry per host, keyed by the
  // entry's host (as cut to ProxyReading::host). Hashed: every entry of
  // every list looks its host up here, and nothing walks it in order.
  std::unordered_map<std::string, StoredProxyEntry> domainRealtimes;
};

// The figures a domain or a purchase has summed since its last written row
// (more than one cycle after failed inserts or while it was stale), and how
// many cycles they cover.
struct CycleSums : ProxyFigures {
  uint32_t cyclesSummed = 0;

  // The sums and the cycles they cover to zero.
  void ClearStat() { *this = CycleSums(); }
};

// One accelerated domain: a row of videro_domain and the sums of one cycle.
struct DomainRecord : CycleSums {
  DomainRecord() { Reset(); }

  // Every field takes its default (offsets 1.0, stale 1, sums 0).
  void Reset();
  // Copies id, hostname, username, buyId, groupId, offset, upoffset,
  // downBeginVal, upBeginVal; stale and the sums stay.
  void CopyConfig(const DomainRecord& from);

  int32_t id;
  std::string hostname;
  char username[128];
  int32_t buyId;
  int32_t groupId;
  int32_t stale;        // 0 or 1
  float offset;         // download correction, never below 1.0
  float upoffset;       // upload correction, never below 1.0
  int32_t downBeginVal; // added to the download bandwidth, never negative
  int32_t upBeginVal;   // added to the upload bandwidth, never negative
  // The sums (CycleSums) hold the raw figures of the domain's hosts; the
  // bandwidth written is their mean rate over cyclesSummed, not their sum.
};

// One purchase: a row of videro_buy and the sums of its domains in one cycle.
struct Purchase : CycleSums {
  Purchase() { Reset(); }

  // Every field takes its default.
  void Reset();
  // Copies id, username, productId; stale and the sums stay.
  void CopyConfig(const Purchase& from);

  int32_t id;
  char username[128];
  int32_t productId;
  bool stale;
  // The sums (CycleSums) hold its domains' written rows. The bandwidths
  // hold each domain row's rate times the cycles it covers within
  // cyclesSummed, so divided by cyclesSummed they give the mean rate, each
  // begin value once.
};

// The record maps: nodes and purchases by id, domains by MakeDomainKey.
using NodeMap = std::map<int32_t, std::unique_ptr<NodeRecord>>;
using DomainMap = std::map<std::string, std::unique_ptr<DomainRecord>>;
using BuyMap = std::map<int32_t, std::unique_ptr<Purchase>>;

// The key of a domain in the domain map: "<host>-<groupId>". Built without a
// length bound, so a long host name still gives a distinct key.
std::string MakeDomainKey(const char* host, int32_t groupId);

#endif  // DAVORUV_STORE_RECORDS_H_
