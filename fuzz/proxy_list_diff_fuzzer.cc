// Differential target for the proxy-list readers: every body goes through
// the jsoncpp document tree (ParseProxyListTree), the tree-free
// reader (ProxyListReadFast) and the service's ParseProxyListReply. When
// the fast reader takes a body, its result, returnTrue, errorNo and every
// entry handed on, field by field and byte by byte, must equal the tree's;
// when it refuses, it must have written and handed on nothing. The
// service's parser must always end like the tree.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/node_api_parse.h"
#include "api/proxy_list_reader.h"
#include "fuzz_check.h"
#include "store/records.h"

namespace {

constexpr int32_t kGroupId = 7;
constexpr int kUnset = -7;

struct Outcome {
  int result = kUnset;
  int returnTrue = kUnset;
  int errorNo = kUnset;
  std::vector<ProxyEntry> entries;
};

ProxyEntrySink Collect(Outcome* out) {
  return [out](ProxyEntry& e) { out->entries.push_back(e); };
}

template <size_t N>
bool SameField(const char (&a)[N], const char (&b)[N]) {
  return memcmp(a, b, N) == 0;
}

bool SameEntry(const ProxyEntry& a, const ProxyEntry& b) {
  return a.no == b.no && a.proxyId == b.proxyId && SameField(a.host, b.host) &&
         a.balance == b.balance && a.nodeId == b.nodeId && a.groupId == b.groupId &&
         SameField(a.startTime, b.startTime) && SameField(a.endTime, b.endTime) &&
         a.requestCount == b.requestCount && a.uploadCount == b.uploadCount &&
         a.downloadCount == b.downloadCount && a.ipCount == b.ipCount &&
         a.userConnections == b.userConnections &&
         a.upstreamConnections == b.upstreamConnections &&
         a.currentTickCount == b.currentTickCount;
}

void CheckSame(const Outcome& got, const Outcome& want, const char* who) {
  char what[160];
  snprintf(what, sizeof(what), "%s: result, returnTrue or errorNo differ from the tree's", who);
  FuzzCheck(got.result == want.result && got.returnTrue == want.returnTrue &&
                got.errorNo == want.errorNo,
            what);
  snprintf(what, sizeof(what), "%s: a different number of entries handed on", who);
  FuzzCheck(got.entries.size() == want.entries.size(), what);
  snprintf(what, sizeof(what), "%s: an entry differs from the tree's", who);
  for (size_t i = 0; i < got.entries.size(); ++i) {
    FuzzCheck(SameEntry(got.entries[i], want.entries[i]), what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The service parser's CPU-time trace prints two console lines per call.
  FuzzCheck(freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  Outcome tree;
  tree.result = ParseProxyListTree(body.c_str(), kGroupId, Collect(&tree),
                                          &tree.returnTrue, &tree.errorNo);
  Outcome fast;
  if (ProxyListReadFast(body.c_str(), kGroupId, Collect(&fast), &fast.result, &fast.returnTrue,
                        &fast.errorNo)) {
    CheckSame(fast, tree, "fast reader");
  } else {
    CheckSame(fast, Outcome(), "refusing fast reader");
  }
  Outcome service;
  service.result = ParseProxyListReply(body.c_str(), kGroupId, Collect(&service),
                                         &service.returnTrue, &service.errorNo);
  CheckSame(service, tree, "ZelApiParse_ProxyList");
  return 0;
}
