// The in-memory records of the data store: a CDN node (ZelNode) with its
// realtime counters (ZelRealtime) and its last proxy-list entry per host
// (DomainRealtime), an accelerated domain (ZelDomain) and a purchase (ZelBuy).
//
// DESIGN: plain records with public fields and no base class. None is meant
// to be derived from or deleted through a base pointer, so they carry no
// virtual destructor (and no vtable): ZelRealtime and DomainRealtime stay
// trivially copyable. Text fields are capacities including the terminator;
// longer values are cut to fit (CopyField), never overflowed.
//
// Thread safety: none. Each record set belongs to one thread (see registry.h);
// only the DomainRealtime copies of the snapshot queue change threads, handed
// over under the registry's lock.
// Lifetime: a node owns its DomainRealtime records; node, domain and purchase
// records belong to the registry map that holds them.
#ifndef DAVORUV_STORE_RECORDS_H_
#define DAVORUV_STORE_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The counters of one node as it reports them (the reading) and the eight
// figures computed from two readings.
struct ZelRealtime {
  ZelRealtime() { Clear(); }

  // Every field zero, both texts empty, all figures 0.0.
  void Clear();
  // Copies the eleven reading fields; the figures stay unchanged.
  void CopyReading(const ZelRealtime& from);

  // The reading.
  int32_t currentUserConnections;
  int32_t currentUpstreamConnections;
  int64_t totalSendKB;
  int64_t totalRecvKB;
  int64_t totalSendToResponseKB;
  int64_t totalRecvFromResponseKB;
  int32_t countOfAFRWR;
  int64_t numOfDiskCaches;
  int64_t currentTickCount;  // the node's milliseconds; 0 when absent
  char startTime[32];        // "%d-%d-%d %d:%d:%d"
  char currentTime[32];      // same form

  // The figures.
  double bandwidthDown;
  double bandwidthUp;
  double downIncrease;
  double upIncrease;
  double upstreamBandwidthDown;
  double upstreamBandwidthUp;
  double upstreamDownIncrease;
  double upstreamUpIncrease;
};

// One proxy-list entry: the counters of one host on one node (the reading,
// nodeId and groupId included) and the six figures computed from two entries.
struct DomainRealtime {
  DomainRealtime() { Clear(); }

  // Every field zero, texts empty, figures 0.
  void Clear();
  // Copies the fifteen reading fields; the figures stay unchanged.
  void CopyReading(const DomainRealtime& from);
  // Copies the six figures only.
  void CopyFigures(const DomainRealtime& from);

  // The reading.
  int32_t no;
  int32_t proxyId;
  char host[128];
  int32_t balance;
  int32_t nodeId;
  int32_t groupId;
  char startTime[32];
  char endTime[32];
  int64_t requestCount;
  int64_t uploadCount;
  int64_t downloadCount;
  int32_t ipCount;
  int32_t userConnections;
  int32_t upstreamConnections;
  int64_t currentTickCount;  // the node's milliseconds; 0 when absent

  // The figures.
  double bandwidthDown;
  double bandwidthUp;
  double downIncrease;
  double upIncrease;
  int64_t requestCountIncrease;
  int64_t ipCountIncrease;

  // Stored entries only: the domain job's cycle that last listed the host.
  uint32_t listedCycle;
};

// One CDN node: a row of videro_node, its session and its last readings.
struct ZelNode {
  static constexpr int32_t kDefaultAdminPort = 6780;

  ZelNode() { Reset(); }
  ZelNode(const ZelNode&) = delete;
  ZelNode& operator=(const ZelNode&) = delete;

  // Every field from id to stale takes its default and lastRealtime is
  // cleared; domainRealtimes is left unchanged.
  void Reset();
  // Copies the thirteen configuration fields (id .. zelLastLoginTime, the
  // session included); stale, lastRealtime and domainRealtimes stay.
  void CopyConfig(const ZelNode& from);
  // The stored entry for host (exact, case-sensitive), or null.
  DomainRealtime* FindDomainRealtime(const std::string& host) const;

  int32_t id;
  char name[128];
  char ip[128];        // management address, first choice
  char unicomIp[128];  // used when ip is empty
  int32_t adminPort;
  char password[64];   // of the node's "admin" account
  int32_t groupId;
  char sessionId[128];
  char authDomain[256];
  char zelVersion[64];
  char versionExt[64];
  int32_t isClose;     // nonzero: takes no part in statistics
  char zelLastLoginTime[64];
  bool stale;          // row not seen in the latest load of its map
  // When the job owning the record last logged counters that went
  // backwards (tick), so that it logs at most once an hour per node.
  uint32_t counterBackTick;
  bool counterBackLogged;

  ZelRealtime lastRealtime;
  // Last proxy-list entry per host, keyed by DomainRealtime::host.
  std::map<std::string, std::unique_ptr<DomainRealtime>> domainRealtimes;
};

// One accelerated domain: a row of videro_domain and the sums of one cycle.
struct ZelDomain {
  ZelDomain() { Reset(); }

  // Every field takes its default (offsets 1.0, stale 1, sums 0).
  void Reset();
  // Copies id, hostname, username, buyId, groupId, offset, upoffset,
  // downBeginVal, upBeginVal; stale and the sums stay.
  void CopyConfig(const ZelDomain& from);
  // The six sums to zero.
  void ClearStat();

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

  double bandwidthDown;
  double bandwidthUp;
  double downIncrease;
  double upIncrease;
  int64_t requestCountIncrease;
  int64_t ipCountIncrease;
};

// One purchase: a row of videro_buy and the sums of its domains in one cycle.
struct ZelBuy {
  ZelBuy() { Reset(); }

  // Every field takes its default.
  void Reset();
  // Copies id, username, productId; stale and the sums stay.
  void CopyConfig(const ZelBuy& from);
  // The six sums to zero.
  void ClearStat();

  int32_t id;
  char username[128];
  int32_t productId;
  bool stale;

  double bandwidthDown;
  double bandwidthUp;
  double downIncrease;
  double upIncrease;
  int64_t requestCountIncrease;
  int64_t ipCountIncrease;
};

// The record maps: nodes and purchases by id, domains by MakeDomainKey.
using NodeMap = std::map<int32_t, std::unique_ptr<ZelNode>>;
using DomainMap = std::map<std::string, std::unique_ptr<ZelDomain>>;
using BuyMap = std::map<int32_t, std::unique_ptr<ZelBuy>>;

// The key of a domain in the domain map: "<host>-<groupId>". Built without a
// length bound, so a long host name still gives a distinct key.
std::string MakeDomainKey(const char* host, int32_t groupId);

#endif  // DAVORUV_STORE_RECORDS_H_
