#include "store/records.h"

#include <cstring>

void ZelRealtime::Clear() {
  currentUserConnections = 0;
  currentUpstreamConnections = 0;
  totalSendKB = 0;
  totalRecvKB = 0;
  totalSendToResponseKB = 0;
  totalRecvFromResponseKB = 0;
  countOfAFRWR = 0;
  numOfDiskCaches = 0;
  currentTickCount = 0;
  startTime[0] = '\0';
  currentTime[0] = '\0';
  bandwidthDown = 0.0;
  bandwidthUp = 0.0;
  downIncrease = 0.0;
  upIncrease = 0.0;
  upstreamBandwidthDown = 0.0;
  upstreamBandwidthUp = 0.0;
  upstreamDownIncrease = 0.0;
  upstreamUpIncrease = 0.0;
}

void ZelRealtime::CopyReading(const ZelRealtime& from) {
  currentUserConnections = from.currentUserConnections;
  currentUpstreamConnections = from.currentUpstreamConnections;
  totalSendKB = from.totalSendKB;
  totalRecvKB = from.totalRecvKB;
  totalSendToResponseKB = from.totalSendToResponseKB;
  totalRecvFromResponseKB = from.totalRecvFromResponseKB;
  countOfAFRWR = from.countOfAFRWR;
  numOfDiskCaches = from.numOfDiskCaches;
  currentTickCount = from.currentTickCount;
  memcpy(startTime, from.startTime, sizeof(startTime));
  memcpy(currentTime, from.currentTime, sizeof(currentTime));
}

void DomainRealtime::Clear() {
  no = 0;
  proxyId = 0;
  host[0] = '\0';
  balance = 0;
  nodeId = 0;
  groupId = 0;
  startTime[0] = '\0';
  endTime[0] = '\0';
  requestCount = 0;
  uploadCount = 0;
  downloadCount = 0;
  ipCount = 0;
  userConnections = 0;
  upstreamConnections = 0;
  currentTickCount = 0;
  bandwidthDown = 0.0;
  bandwidthUp = 0.0;
  downIncrease = 0.0;
  upIncrease = 0.0;
  requestCountIncrease = 0;
  ipCountIncrease = 0;
  listedCycle = 0;
}

void DomainRealtime::CopyReading(const DomainRealtime& from) {
  no = from.no;
  proxyId = from.proxyId;
  memcpy(host, from.host, sizeof(host));
  balance = from.balance;
  nodeId = from.nodeId;
  groupId = from.groupId;
  memcpy(startTime, from.startTime, sizeof(startTime));
  memcpy(endTime, from.endTime, sizeof(endTime));
  requestCount = from.requestCount;
  uploadCount = from.uploadCount;
  downloadCount = from.downloadCount;
  ipCount = from.ipCount;
  userConnections = from.userConnections;
  upstreamConnections = from.upstreamConnections;
  currentTickCount = from.currentTickCount;
}

void DomainRealtime::CopyFigures(const DomainRealtime& from) {
  bandwidthDown = from.bandwidthDown;
  bandwidthUp = from.bandwidthUp;
  downIncrease = from.downIncrease;
  upIncrease = from.upIncrease;
  requestCountIncrease = from.requestCountIncrease;
  ipCountIncrease = from.ipCountIncrease;
}

void ZelNode::Reset() {
  id = 0;
  name[0] = '\0';
  ip[0] = '\0';
  unicomIp[0] = '\0';
  adminPort = kDefaultAdminPort;
  password[0] = '\0';
  groupId = 0;
  sessionId[0] = '\0';
  authDomain[0] = '\0';
  zelVersion[0] = '\0';
  versionExt[0] = '\0';
  isClose = 0;
  zelLastLoginTime[0] = '\0';
  stale = true;
  counterBackTick = 0;
  counterBackLogged = false;
  lastRealtime.Clear();
}

void ZelNode::CopyConfig(const ZelNode& from) {
  id = from.id;
  memcpy(name, from.name, sizeof(name));
  memcpy(ip, from.ip, sizeof(ip));
  memcpy(unicomIp, from.unicomIp, sizeof(unicomIp));
  adminPort = from.adminPort;
  memcpy(password, from.password, sizeof(password));
  groupId = from.groupId;
  memcpy(sessionId, from.sessionId, sizeof(sessionId));
  memcpy(authDomain, from.authDomain, sizeof(authDomain));
  memcpy(zelVersion, from.zelVersion, sizeof(zelVersion));
  memcpy(versionExt, from.versionExt, sizeof(versionExt));
  isClose = from.isClose;
  memcpy(zelLastLoginTime, from.zelLastLoginTime, sizeof(zelLastLoginTime));
}

DomainRealtime* ZelNode::FindDomainRealtime(const std::string& host) const {
  auto it = domainRealtimes.find(host);
  return it == domainRealtimes.end() ? nullptr : it->second.get();
}

void ZelDomain::Reset() {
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

void ZelDomain::CopyConfig(const ZelDomain& from) {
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

void ZelDomain::ClearStat() {
  bandwidthDown = 0.0;
  bandwidthUp = 0.0;
  downIncrease = 0.0;
  upIncrease = 0.0;
  requestCountIncrease = 0;
  ipCountIncrease = 0;
}

void ZelBuy::Reset() {
  id = 0;
  username[0] = '\0';
  productId = 0;
  stale = true;
  ClearStat();
}

void ZelBuy::CopyConfig(const ZelBuy& from) {
  id = from.id;
  memcpy(username, from.username, sizeof(username));
  productId = from.productId;
}

void ZelBuy::ClearStat() {
  bandwidthDown = 0.0;
  bandwidthUp = 0.0;
  downIncrease = 0.0;
  upIncrease = 0.0;
  requestCountIncrease = 0;
  ipCountIncrease = 0;
}

std::string MakeDomainKey(const char* host, int32_t groupId) {
  std::string key(host ? host : "");
  key += '-';
  key += std::to_string(groupId);
  return key;
}
