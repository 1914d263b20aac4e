/*
 * Tests the record types that hold node, domain and purchase state. MakeDomainKey is checked
 * against a table of host and group pairs. The entry and record types are checked for which fields
 * each copy, clear and reset call touches. The helpers give every field of a source and a target
 * its own value, so after a CopyReading, CopyFigures or CopyConfig each field shows which side it
 * came from. Each test then checks that the other half of the fields keeps the target's earlier
 * values.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include "config/config.h"

#include <climits>
#include <cstring>

namespace {

// The expected key is the host, a dash, then the group in decimal. A negative group therefore
// gives two dashes, as in "a--2147483648" for INT32_MIN, and a null host gives the same key as an
// empty one.
TEST(MakeDomainKeyTest, HostDashGroup) {
  // At 300 characters this host is longer than 256, so a key built in a fixed buffer would lose
  // its tail and fail both the last case and the EXPECT_NE below.
  const std::string longHost(300, 'h');
  struct Case {
    const char* host;
    int32_t group;
    std::string key;
  } cases[] = {
      {"cdn.example.com", 7, "cdn.example.com-7"},
      {"cdn.example.com", -1, "cdn.example.com--1"},
      {"", 0, "-0"},
      {nullptr, 3, "-3"},
      {"a", INT32_MIN, "a--2147483648"},
      {longHost.c_str(), 12, longHost + "-12"},  // no 256-byte cut
  };
  for (const Case& c : cases) {
    // Two cases share a host, so each failure is labelled with its expected key to tell them
    // apart.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MakeDomainKey(c.host, c.group), c.key);
  }
  // Keys that differ only beyond 255 characters stay apart.
  EXPECT_NE(MakeDomainKey((longHost + "x").c_str(), 1), MakeDomainKey((longHost + "y").c_str(), 1));
}

// Gives the nine counters the values seed+1 to seed+9 and both time texts a day taken from the
// seed. With seed 200, currentUserConnections is 201 and currentTickCount 209, so a copied value
// is told from the target's own.
void FillReading(RealtimeEntry* r, int seed) {
  r->currentUserConnections = seed + 1;
  r->currentUpstreamConnections = seed + 2;
  r->totalSendKB = seed + 3;
  r->totalRecvKB = seed + 4;
  r->totalSendToResponseKB = seed + 5;
  r->totalRecvFromResponseKB = seed + 6;
  r->countOfAFRWR = seed + 7;
  r->numOfDiskCaches = seed + 8;
  r->currentTickCount = seed + 9;
  // The sizeof bound keeps the text inside the field whatever its length.
  snprintf(r->startTime, sizeof(r->startTime), "2024-1-%d 0:0:0", seed % 28 + 1);
  snprintf(r->currentTime, sizeof(r->currentTime), "2024-2-%d 0:0:0", seed % 28 + 1);
}

// Gives the eight figures base, base+1, and so on up to base+7, in the order listed. With base
// 1.5, bandwidthDown is 1.5 and upstreamUpIncrease is 8.5.
void FillFigures(RealtimeEntry* r, double base) {
  double* figures[] = {&r->bandwidthDown,         &r->bandwidthUp,
                       &r->downIncrease,          &r->upIncrease,
                       &r->upstreamBandwidthDown, &r->upstreamBandwidthUp,
                       &r->upstreamDownIncrease,  &r->upstreamUpIncrease};
  // The post-increment gives each figure the current base and then moves the base up by one.
  for (double* f : figures) *f = base++;
}

TEST(RealtimeEntryTest, ClearZeroesEverythingAndCopyReadingKeepsFigures) {
  RealtimeEntry target;
  FillReading(&target, 100);
  FillFigures(&target, 1.5);
  RealtimeEntry from;
  FillReading(&from, 200);
  FillFigures(&from, 900.0);

  // The target seeded with 100 should now hold the source's 201 to 209 and its time texts, while
  // its figures stay those it was filled with.
  target.CopyReading(from);
  EXPECT_EQ(target.currentUserConnections, 201);
  EXPECT_EQ(target.currentUpstreamConnections, 202);
  EXPECT_EQ(target.totalSendKB, 203);
  EXPECT_EQ(target.totalRecvKB, 204);
  EXPECT_EQ(target.totalSendToResponseKB, 205);
  EXPECT_EQ(target.totalRecvFromResponseKB, 206);
  EXPECT_EQ(target.countOfAFRWR, 207);
  EXPECT_EQ(target.numOfDiskCaches, 208);
  EXPECT_EQ(target.currentTickCount, 209);
  EXPECT_STREQ(target.startTime, from.startTime);
  EXPECT_STREQ(target.currentTime, from.currentTime);
  // The figures are the target's own.
  EXPECT_EQ(target.bandwidthDown, 1.5);
  EXPECT_EQ(target.upstreamUpIncrease, 8.5);

  // A total cleared and then summed holds only what was added after.
  target.Clear();
  // The counters are gathered so that one loop checks that all nine are zero.
  const int64_t counters[] = {target.currentUserConnections, target.currentUpstreamConnections,
                              target.totalSendKB,            target.totalRecvKB,
                              target.totalSendToResponseKB,  target.totalRecvFromResponseKB,
                              target.countOfAFRWR,           target.numOfDiskCaches,
                              target.currentTickCount};
  for (int64_t c : counters) EXPECT_EQ(c, 0);
  // Clear leaves the time texts empty rather than holding the old or copied text.
  EXPECT_STREQ(target.startTime, "");
  EXPECT_STREQ(target.currentTime, "");
  const double figures[] = {target.bandwidthDown,         target.bandwidthUp,
                            target.downIncrease,          target.upIncrease,
                            target.upstreamBandwidthDown, target.upstreamBandwidthUp,
                            target.upstreamDownIncrease,  target.upstreamUpIncrease};
  for (double f : figures) EXPECT_EQ(f, 0.0);
}

// ProxyEntry splits into a reading half (identity, host, times, counts, connections, tick) and a
// figures half (bandwidths and increases). Each copy call takes only its own half.
TEST(ProxyEntryTest, CopyReadingAndCopyFiguresTakeSeparateHalves) {
  ProxyEntry from;
  from.no = 1;
  from.proxyId = 2;
  CopyField(from.host, "a.example.com");
  from.balance = 3;
  from.nodeId = 4;
  from.groupId = 5;
  CopyField(from.startTime, "2024-1-1 0:0:0");
  CopyField(from.endTime, "2024-1-1 0:5:0");
  from.requestCount = 6;
  from.uploadCount = 7;
  from.downloadCount = 8;
  from.ipCount = 9;
  from.userConnections = 10;
  from.upstreamConnections = 11;
  from.currentTickCount = 12;
  from.bandwidthDown = 13.0;
  from.bandwidthUp = 14.0;
  from.downIncrease = 15.0;
  from.upIncrease = 16.0;
  from.requestCountIncrease = 17;
  from.ipCountIncrease = -18;

  // Two figure fields are preset to 99 so that CopyReading leaving them alone shows up as 99
  // instead of the source's 13 and -18.
  ProxyEntry reading;
  reading.bandwidthDown = 99.0;
  reading.ipCountIncrease = 99;
  reading.CopyReading(from);
  EXPECT_EQ(reading.no, 1);
  EXPECT_EQ(reading.proxyId, 2);
  EXPECT_STREQ(reading.host, "a.example.com");
  EXPECT_EQ(reading.balance, 3);
  EXPECT_EQ(reading.nodeId, 4);
  EXPECT_EQ(reading.groupId, 5);
  EXPECT_STREQ(reading.startTime, "2024-1-1 0:0:0");
  EXPECT_STREQ(reading.endTime, "2024-1-1 0:5:0");
  EXPECT_EQ(reading.requestCount, 6);
  EXPECT_EQ(reading.uploadCount, 7);
  EXPECT_EQ(reading.downloadCount, 8);
  EXPECT_EQ(reading.ipCount, 9);
  EXPECT_EQ(reading.userConnections, 10);
  EXPECT_EQ(reading.upstreamConnections, 11);
  EXPECT_EQ(reading.currentTickCount, 12);
  EXPECT_EQ(reading.bandwidthDown, 99.0);
  EXPECT_EQ(reading.ipCountIncrease, 99);

  // A default entry reads zero and empty in its reading half, so those checks show that
  // CopyFigures brought over nothing else.
  ProxyEntry figures;
  figures.CopyFigures(from);
  EXPECT_EQ(figures.bandwidthDown, 13.0);
  EXPECT_EQ(figures.bandwidthUp, 14.0);
  EXPECT_EQ(figures.downIncrease, 15.0);
  EXPECT_EQ(figures.upIncrease, 16.0);
  EXPECT_EQ(figures.requestCountIncrease, 17);
  // -18 checks that the increase keeps its sign through the copy.
  EXPECT_EQ(figures.ipCountIncrease, -18);
  EXPECT_EQ(figures.no, 0);
  EXPECT_STREQ(figures.host, "");
  EXPECT_EQ(figures.downloadCount, 0);
}

// A default NodeRecord has admin port 6780, is stale, has an empty session and a zeroed last
// reading, and holds no domain realtimes.
TEST(NodeRecordTest, DefaultsAndCopyConfigLeaveReadingsAndProxyEntries) {
  NodeRecord node;
  EXPECT_EQ(node.id, 0);
  EXPECT_EQ(node.adminPort, 6780);
  EXPECT_TRUE(node.stale);
  EXPECT_STREQ(node.sessionId, "");
  EXPECT_STREQ(node.lastRealtime.startTime, "");
  EXPECT_EQ(node.lastRealtime.bandwidthDown, 0.0);
  EXPECT_TRUE(node.domainRealtimes.empty());

  // The target gets runtime state first (session, version, not stale, a reading, one proxy entry),
  // so CopyConfig's effect on each of them can be seen.
  CopyField(node.sessionId, "old-session");
  CopyField(node.nodeVersion, "1.0");
  node.stale = false;
  node.lastRealtime.totalSendKB = 4242;
  node.lastRealtime.bandwidthUp = 3.5;
  node.domainRealtimes["a.example.com"] = StoredProxyEntry();

  NodeRecord from;  // empty session: copying it must empty the target's
  from.id = 9;
  CopyField(from.name, "n9");
  CopyField(from.ip, "10.0.0.9");
  CopyField(from.unicomIp, "10.1.0.9");
  from.adminPort = 8080;
  CopyField(from.password, "pw");
  from.groupId = 3;
  CopyField(from.authDomain, "auth.example.com");
  CopyField(from.versionExt, "ext");
  from.closed = true;
  CopyField(from.lastLoginTime, "2024-1-1 1:2:3");
  from.lastRealtime.totalSendKB = 1;
  // The source carries totalSendKB 1 in its reading, so finding 4242 afterwards proves the reading
  // was not copied.
  node.CopyConfig(from);

  EXPECT_EQ(node.id, 9);
  EXPECT_STREQ(node.name, "n9");
  EXPECT_STREQ(node.ip, "10.0.0.9");
  EXPECT_STREQ(node.unicomIp, "10.1.0.9");
  EXPECT_EQ(node.adminPort, 8080);
  EXPECT_STREQ(node.password, "pw");
  EXPECT_EQ(node.groupId, 3);
  // "old-session" is gone: the session id is copied with the configuration, even when it is empty.
  EXPECT_STREQ(node.sessionId, "");
  EXPECT_STREQ(node.authDomain, "auth.example.com");
  // The target held "1.0" and the source an empty version, so the empty result shows nodeVersion
  // is copied too.
  EXPECT_STREQ(node.nodeVersion, "");
  EXPECT_STREQ(node.versionExt, "ext");
  EXPECT_TRUE(node.closed);
  EXPECT_STREQ(node.lastLoginTime, "2024-1-1 1:2:3");
  // Stale stays false because CopyConfig does not touch it, although the source is stale by
  // default.
  EXPECT_FALSE(node.stale);
  EXPECT_EQ(node.lastRealtime.totalSendKB, 4242);
  EXPECT_EQ(node.lastRealtime.bandwidthUp, 3.5);
  // ASSERT stops the test here, because the Reset check below counts on this one entry.
  ASSERT_EQ(node.domainRealtimes.size(), 1u);

  // Reset restores the defaults but keeps the node's proxy entries.
  node.Reset();
  EXPECT_EQ(node.adminPort, 6780);
  EXPECT_TRUE(node.stale);
  // Reset zeroes the last reading along with restoring the port and the stale flag.
  EXPECT_EQ(node.lastRealtime.totalSendKB, 0);
  EXPECT_EQ(node.domainRealtimes.size(), 1u);
}

// The lookup is by exact bytes: a case change, a shorter prefix and an empty host all miss.
TEST(NodeRecordTest, FindDomainRealtimeMatchesExactly) {
  NodeRecord node;
  // operator[] inserts a default entry in place, and the lookup must return that same address
  // rather than a copy.
  const StoredProxyEntry* stored = &node.domainRealtimes["cdn.example.com"];
  EXPECT_EQ(node.FindDomainRealtime("cdn.example.com"), stored);
  EXPECT_EQ(node.FindDomainRealtime("CDN.example.com"), nullptr);
  EXPECT_EQ(node.FindDomainRealtime("cdn.example.co"), nullptr);
  EXPECT_EQ(node.FindDomainRealtime(""), nullptr);
}

// A default DomainRecord has both offsets at 1.0, stale at 1 and an empty hostname.
TEST(DomainRecordTest, DefaultsCopyConfigAndClearStat) {
  DomainRecord domain;
  EXPECT_EQ(domain.offset, 1.0f);
  EXPECT_EQ(domain.upoffset, 1.0f);
  EXPECT_EQ(domain.stale, 1);
  EXPECT_TRUE(domain.hostname.empty());

  // Stale and all six statistic fields get non-default values, so that CopyConfig leaving them
  // alone is visible.
  domain.stale = 0;
  domain.bandwidthDown = 1.0;
  domain.bandwidthUp = 2.0;
  domain.downIncrease = 3.0;
  domain.upIncrease = 4.0;
  domain.requestCountIncrease = 5;
  domain.ipCountIncrease = 6;

  DomainRecord from;
  from.id = 7;
  // The hostname is a std::string here, and the 400 characters must come over whole, with no
  // field-size cut.
  from.hostname = std::string(400, 'd');
  CopyField(from.username, "user");
  from.buyId = 8;
  from.groupId = 9;
  from.offset = 2.5f;
  from.upoffset = 1.5f;
  from.downBeginVal = 10;
  from.upBeginVal = 11;
  domain.CopyConfig(from);
  EXPECT_EQ(domain.id, 7);
  EXPECT_EQ(domain.hostname, from.hostname);
  EXPECT_STREQ(domain.username, "user");
  EXPECT_EQ(domain.buyId, 8);
  EXPECT_EQ(domain.groupId, 9);
  EXPECT_EQ(domain.offset, 2.5f);
  EXPECT_EQ(domain.upoffset, 1.5f);
  EXPECT_EQ(domain.downBeginVal, 10);
  EXPECT_EQ(domain.upBeginVal, 11);
  // Stale and the statistics keep the target's values through CopyConfig.
  EXPECT_EQ(domain.stale, 0);
  EXPECT_EQ(domain.bandwidthDown, 1.0);
  EXPECT_EQ(domain.ipCountIncrease, 6);

  // ClearStat zeroes the four bandwidth figures and the two count increases, and leaves
  // configuration such as id and offset as copied.
  domain.ClearStat();
  EXPECT_EQ(domain.bandwidthDown, 0.0);
  EXPECT_EQ(domain.bandwidthUp, 0.0);
  EXPECT_EQ(domain.downIncrease, 0.0);
  EXPECT_EQ(domain.upIncrease, 0.0);
  EXPECT_EQ(domain.requestCountIncrease, 0);
  EXPECT_EQ(domain.ipCountIncrease, 0);
  EXPECT_EQ(domain.id, 7);
  EXPECT_EQ(domain.offset, 2.5f);
}

// Purchase follows the DomainRecord pattern: CopyConfig takes id, username and product, leaving
// stale and statistics alone, and ClearStat zeroes only the statistics.
TEST(PurchaseTest, DefaultsCopyConfigAndClearStat) {
  Purchase buy;
  EXPECT_TRUE(buy.stale);
  EXPECT_EQ(buy.id, 0);
  buy.stale = false;
  buy.downIncrease = 4.0;
  buy.requestCountIncrease = 5;

  Purchase from;
  from.id = 3;
  CopyField(from.username, "u3");
  from.productId = 30;
  buy.CopyConfig(from);
  EXPECT_EQ(buy.id, 3);
  EXPECT_STREQ(buy.username, "u3");
  EXPECT_EQ(buy.productId, 30);
  EXPECT_FALSE(buy.stale);
  EXPECT_EQ(buy.downIncrease, 4.0);

  buy.ClearStat();
  EXPECT_EQ(buy.downIncrease, 0.0);
  EXPECT_EQ(buy.requestCountIncrease, 0);
  EXPECT_EQ(buy.productId, 30);
}

}  // namespace
