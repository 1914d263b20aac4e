#include "api/node_api_parse.h"

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "api/proxy_list_reader.h"
#include "config/config.h"
#include "log/logger.h"

namespace {

// Parses body into *root with the features of jsoncpp's classic reader
// (comments allowed, any value at the top). False for anything that is not
// an object at the top level. jsoncpp throws on input nested too deeply; the
// exception stops here. A body longer than maxTreeBytes is not read: a
// tree costs many times the size of its text.
bool ParseObject(const char* body, Json::Value* root, size_t maxTreeBytes) {
  if (body == nullptr) return false;
  const size_t length = strlen(body);
  if (length > maxTreeBytes) return false;
  try {
    Json::CharReaderBuilder builder;
    builder["allowTrailingCommas"] = false;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(body, body + length, root, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return root->isObject();
}

// The member key of obj when it is present and a JSON string, else null.
const Json::Value* Text(const Json::Value& obj, const char* key) {
  const Json::Value* v = obj.find(key, key + strlen(key));
  return v != nullptr && v->type() == Json::stringValue ? v : nullptr;
}

const char* CText(const Json::Value* v) { return v->asCString(); }

template <size_t N>
void TakeText(const Json::Value& obj, const char* key, char (&field)[N]) {
  if (const Json::Value* v = Text(obj, key)) CopyField(field, v->asString());
}
void TakeInt32(const Json::Value& obj, const char* key, int32_t* field) {
  if (const Json::Value* v = Text(obj, key)) *field = DecimalToInt32(CText(v));
}
void TakeInt64(const Json::Value& obj, const char* key, int64_t* field) {
  if (const Json::Value* v = Text(obj, key)) *field = DecimalToInt64(CText(v));
}

// The steps every answer starts with. Returns -1 when the answer-specific
// fields follow (Return "True"), else the parser's result.
int ParseReturn(const char* body, size_t maxTreeBytes, Json::Value* root, int* returnTrue,
                int* errorNo) {
  if (!ParseObject(body, root, maxTreeBytes)) return 0;
  // "RequestID" may be present; nothing uses it.
  const Json::Value* ret = Text(*root, "Return");
  if (ret == nullptr) return 0;
  if (ret->asString() != "True") {
    const Json::Value* no = Text(*root, "ErrorNo");
    if (no == nullptr) return 0;
    *errorNo = DecimalToInt32(CText(no));
    return 1;
  }
  *returnTrue = 1;
  return -1;
}

// Cuts text to at most maxChars characters (the fields keep the node's
// first 30 characters of a time text).
void TakeTime(const Json::Value& obj, const char* key, char* field, size_t maxChars) {
  if (const Json::Value* v = Text(obj, key)) {
    const std::string s = v->asString();
    CopyBounded(field, maxChars + 1, s.data(), s.size());
  }
}

}  // namespace

int ParseLoginReply(const char* body, NodeRecord* node, int* returnTrue, int* errorNo,
                      size_t maxTreeBytes) {
  *returnTrue = 0;
  Json::Value root;
  const int early = ParseReturn(body, maxTreeBytes, &root, returnTrue, errorNo);
  if (early >= 0) return early;

  const Json::Value* v = Text(root, "SessionID");
  if (v == nullptr) return 0;
  CopyField(node->sessionId, v->asString());
  if (Text(root, "UserType") == nullptr) return 0;
  if ((v = Text(root, "LastLoginTime")) == nullptr) return 0;
  CopyField(node->lastLoginTime, v->asString());
  if ((v = Text(root, "Version")) == nullptr) return 0;
  CopyField(node->nodeVersion, v->asString());
  TakeText(root, "VersionExt", node->versionExt);
  return 1;
}

int ParseRealtimeReply(const char* body, RealtimeEntry* rt, int* returnTrue, int* errorNo,
                         size_t maxTreeBytes) {
  *returnTrue = 0;
  *errorNo = 0;
  Json::Value root;
  const int early = ParseReturn(body, maxTreeBytes, &root, returnTrue, errorNo);
  if (early >= 0) return early;

  TakeTime(root, "StartTime", rt->startTime, 30);
  TakeTime(root, "CurrentTime", rt->currentTime, 30);
  TakeInt32(root, "CurrentUserConnections", &rt->currentUserConnections);
  TakeInt32(root, "CurrentUpstreamConnections", &rt->currentUpstreamConnections);
  TakeInt64(root, "TotalSendKB", &rt->totalSendKB);
  TakeInt64(root, "TotalRecvKB", &rt->totalRecvKB);
  TakeInt64(root, "TotalSendToResponseKB", &rt->totalSendToResponseKB);
  TakeInt64(root, "TotalRecvFromResponseKB", &rt->totalRecvFromResponseKB);
  TakeInt32(root, "CountOfAFRWR", &rt->countOfAFRWR);
  TakeInt64(root, "NumOfDiskCaches", &rt->numOfDiskCaches);
  rt->currentTickCount = 0;
  TakeInt64(root, "CurrentTickCount", &rt->currentTickCount);
  return 1;
}

namespace {

// Fills one entry; false when a required field is missing.
bool ParseProxyEntry(const Json::Value& e, int32_t groupId, ProxyEntry* entry) {
  entry->Clear();
  entry->groupId = groupId;
  if (e.isNull()) return false;  // has no fields, so no required ones
  const Json::Value* v = Text(e, "NO");
  if (v == nullptr) v = Text(e, "No");
  if (v == nullptr) return false;
  entry->no = DecimalToInt32(CText(v));
  if ((v = Text(e, "ProxyID")) == nullptr) return false;
  entry->proxyId = DecimalToInt32(CText(v));
  if ((v = Text(e, "Host")) == nullptr) return false;
  CopyField(entry->host, v->asString());
  if ((v = Text(e, "Balance")) == nullptr) return false;
  entry->balance = DecimalToInt32(CText(v));

  TakeText(e, "StartTime", entry->startTime);
  TakeText(e, "EndTime", entry->endTime);
  TakeInt64(e, "RequestCount", &entry->requestCount);
  TakeInt64(e, "UploadCount", &entry->uploadCount);
  TakeInt64(e, "DownloadCount", &entry->downloadCount);
  TakeInt32(e, "IpCount", &entry->ipCount);
  TakeInt32(e, "UserConnections", &entry->userConnections);
  TakeInt32(e, "UpstreamConnections", &entry->upstreamConnections);
  entry->currentTickCount = 0;
  TakeInt64(e, "CurrentTickCount", &entry->currentTickCount);
  return true;
}

}  // namespace

int ParseProxyListReply(const char* body, int32_t groupId, const ProxyEntrySink& sink,
                          int* returnTrue, int* errorNo, size_t maxTreeBytes,
                          bool* tooLargeForTree) {
  CpuTimeTrace trace("ZelApiParse_ProxyList", 200);
  int result = 0;
  if (ProxyListReadFast(body, groupId, sink, &result, returnTrue, errorNo)) return result;
  if (body != nullptr && strlen(body) > maxTreeBytes) {
    *returnTrue = 0;
    if (tooLargeForTree != nullptr) *tooLargeForTree = true;
    return 0;
  }
  return ParseProxyListTree(body, groupId, sink, returnTrue, errorNo);
}

int ParseProxyListTree(const char* body, int32_t groupId, const ProxyEntrySink& sink,
                              int* returnTrue, int* errorNo) {
  *returnTrue = 0;
  Json::Value root;
  const int early = ParseReturn(body, SIZE_MAX, &root, returnTrue, errorNo);
  if (early >= 0) return early;

  int32_t numOfLists = 0;  // read, not used: the list is walked instead
  TakeInt32(root, "NumOfLists", &numOfLists);
  static const char kLists[] = "Lists";
  const Json::Value* lists = root.find(kLists, kLists + sizeof(kLists) - 1);
  if (lists == nullptr || !lists->isArray()) return 1;
  for (Json::ArrayIndex i = 0; i < lists->size(); ++i) {
    const Json::Value& e = (*lists)[i];
    if (!e.isNull() && !e.isObject()) continue;
    ProxyEntry entry;
    if (!ParseProxyEntry(e, groupId, &entry)) return 0;
    sink(entry);
  }
  return 1;
}
