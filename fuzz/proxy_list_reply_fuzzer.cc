// Feeds arbitrary bodies to ParseProxyListReply, the parser of a node's
// answer to type=proxy&cmd=list. Besides memory errors and undefined
// behaviour it checks what the proxy list merge relies on: the results are
// 0 or 1, entries are handed on only from an answer whose Return is "True",
// and every entry carries the node's group and texts that end inside their
// fields.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/node_api_parse.h"
#include "fuzz_check.h"
#include "store/records.h"

namespace {

constexpr int32_t kGroupId = 7;

template <size_t N>
bool Terminated(const char (&field)[N]) {
  return memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser's CPU-time trace prints two console lines per call.
  FuzzCheck(freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  size_t entries = 0;
  const ProxyEntrySink sink = [&entries](ProxyEntry& entry) {
    ++entries;
    FuzzCheck(entry.groupId == kGroupId, "entry without the node's group");
    FuzzCheck(Terminated(entry.host) && Terminated(entry.startTime) && Terminated(entry.endTime),
              "entry text not terminated inside its field");
  };
  int returnTrue = -7;
  int errorNo = -1;
  const int result = ParseProxyListReply(body.c_str(), kGroupId, sink, &returnTrue, &errorNo);

  FuzzCheck(result == 0 || result == 1, "result other than 0 or 1");
  FuzzCheck(returnTrue == 0 || returnTrue == 1, "returnTrue other than 0 or 1");
  if (returnTrue == 0) FuzzCheck(entries == 0, "entries handed on from a failed answer");
  if (result == 0 || returnTrue == 1) FuzzCheck(errorNo == -1, "errorNo set without an error answer");
  return 0;
}
