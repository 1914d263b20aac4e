// Feeds arbitrary bodies to ParseLoginReply, the parser of a node's answer
// to type=sign&cmd=in. Besides memory errors and undefined behaviour (deep
// nesting, huge numbers, embedded NULs, texts longer than their fields) it
// checks what the login code relies on: the results are 0 or 1, an answer
// whose Return is not "True" leaves the node's session alone, an unusable
// answer leaves errorNo alone, and every text taken ends inside its field.
#include <cstdint>
#include <cstring>
#include <string>

#include "api/node_api_parse.h"
#include "config/config.h"
#include "fuzz_check.h"
#include "store/records.h"

namespace {

template <size_t N>
bool Terminated(const char (&field)[N]) {
  return memchr(field, '\0', N) != nullptr;
}

bool SameSession(const NodeRecord& a, const NodeRecord& b) {
  return strcmp(a.sessionId, b.sessionId) == 0 &&
         strcmp(a.lastLoginTime, b.lastLoginTime) == 0 &&
         strcmp(a.nodeVersion, b.nodeVersion) == 0 && strcmp(a.versionExt, b.versionExt) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  NodeRecord node;
  CopyField(node.sessionId, "earlier-session");
  CopyField(node.lastLoginTime, "2016-11-22 10:31:05");
  CopyField(node.nodeVersion, "3.2.1");
  CopyField(node.versionExt, "earlier-ext");
  NodeRecord before;
  before.CopyConfig(node);

  int returnTrue = -7;
  int errorNo = -1;
  const int result = ParseLoginReply(body.c_str(), &node, &returnTrue, &errorNo);

  FuzzCheck(result == 0 || result == 1, "result other than 0 or 1");
  FuzzCheck(returnTrue == 0 || returnTrue == 1, "returnTrue other than 0 or 1");
  if (returnTrue == 0) FuzzCheck(SameSession(node, before), "a failed login changed the node");
  if (result == 0 || returnTrue == 1) FuzzCheck(errorNo == -1, "errorNo set without an error answer");
  FuzzCheck(Terminated(node.sessionId) && Terminated(node.lastLoginTime) &&
                Terminated(node.nodeVersion) && Terminated(node.versionExt),
            "session text not terminated inside its field");
  return 0;
}
