/*
 * Gives the record types their behaviour. Reset returns a record to the defaults a loader fills
 * each row into. CopyConfig moves only a row's columns into a record already in its map, so a
 * known record keeps its counters, stored entries and sums across a reload. ProxyFigures adds
 * figures with the integer counts saturating, and MakeDomainKey builds the domain map's key.
 */
#include "store/records.h"

#include <cstring>
#include <utility>

namespace {

// a + b, held at the type's limits instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Overflow needs both operands of one sign, so b's sign picks the limit: INT64_MAX + 5 gives
  // INT64_MAX, and INT64_MIN + -1 gives INT64_MIN.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

ProxyFigures& ProxyFigures::operator+=(const ProxyFigures& other) {
  bandwidthDown += other.bandwidthDown;
  bandwidthUp += other.bandwidthUp;
  downIncrease += other.downIncrease;
  upIncrease += other.upIncrease;
  requestCountIncrease = SaturatingAdd(requestCountIncrease, other.requestCountIncrease);
  ipCountIncrease = SaturatingAdd(ipCountIncrease, other.ipCountIncrease);
  return *this;
}

void NodeRecord::Reset() {
  id = 0;
  name[0] = '\0';
  ip[0] = '\0';
  unicomIp[0] = '\0';
  adminPort = kDefaultAdminPort;
  password[0] = '\0';
  groupId = 0;
  sessionId[0] = '\0';
  authDomain[0] = '\0';
  nodeVersion[0] = '\0';
  versionExt[0] = '\0';
  closed = false;
  lastLoginTime[0] = '\0';
  // A reset record is stale; the merge clears the flag for the row it keeps.
  stale = true;
  counterBackTick = 0;
  counterBackLogged = false;
  treeRefusedTick = 0;
  treeRefusedLogged = false;
  lastAnswerTime = 0;
  lastRealtime.Clear();
}

void NodeRecord::CopyConfig(const NodeRecord& from) {
  id = from.id;
  // Whole arrays are copied, bytes past the terminator included. Both sides are the same type, so
  // the sizes match.
  memcpy(name, from.name, sizeof(name));
  memcpy(ip, from.ip, sizeof(ip));
  memcpy(unicomIp, from.unicomIp, sizeof(unicomIp));
  adminPort = from.adminPort;
  memcpy(password, from.password, sizeof(password));
  groupId = from.groupId;
  memcpy(sessionId, from.sessionId, sizeof(sessionId));
  memcpy(authDomain, from.authDomain, sizeof(authDomain));
  memcpy(nodeVersion, from.nodeVersion, sizeof(nodeVersion));
  memcpy(versionExt, from.versionExt, sizeof(versionExt));
  closed = from.closed;
  memcpy(lastLoginTime, from.lastLoginTime, sizeof(lastLoginTime));
}

StoredProxyEntry* NodeRecord::FindDomainRealtime(const std::string& host) {
  // The non-const lookup reuses the const one and drops const again, which is allowed because
  // *this is not const here.
  return const_cast<StoredProxyEntry*>(std::as_const(*this).FindDomainRealtime(host));
}

const StoredProxyEntry* NodeRecord::FindDomainRealtime(const std::string& host) const {
  auto it = domainRealtimes.find(host);
  // The pointer refers into the hashed map and stays valid until that entry is erased; a rehash
  // does not move it.
  return it == domainRealtimes.end() ? nullptr : &it->second;
}

void DomainRecord::Reset() {
  id = 0;
  hostname.clear();
  username[0] = '\0';
  buyId = 0;
  groupId = 0;
  stale = 1;
  offset = 1.0f;
  upoffset = 1.0f;
  downBeginVal = 0;
  upBeginVal = 0;
  ClearStat();
}

void DomainRecord::CopyConfig(const DomainRecord& from) {
  id = from.id;
  hostname = from.hostname;
  memcpy(username, from.username, sizeof(username));
  buyId = from.buyId;
  groupId = from.groupId;
  offset = from.offset;
  upoffset = from.upoffset;
  downBeginVal = from.downBeginVal;
  upBeginVal = from.upBeginVal;
}

void Purchase::Reset() {
  id = 0;
  username[0] = '\0';
  productId = 0;
  stale = true;
  ClearStat();
}

void Purchase::CopyConfig(const Purchase& from) {
  id = from.id;
  memcpy(username, from.username, sizeof(username));
  productId = from.productId;
}

std::string MakeDomainKey(const char* host, int32_t groupId) {
  // A null host counts as empty. Host "a.com" with group 3 gives "a.com-3"; a null host with group
  // 3 gives "-3".
  std::string key(host ? host : "");
  key += '-';
  key += std::to_string(groupId);
  return key;
}
