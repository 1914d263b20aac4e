/*
 * Sends one command to a node and turns the outcome into a ZelApiResult. Login, RealtimeList and
 * ProxyList each build a form body and a parser lambda for Call. Call picks the address, posts the
 * request, and maps a failed transfer, a bad HTTP result and an unparsable answer to their codes.
 * The parsed flag and error number reach returnTrue and errorNo only through Call.
 */
#include "api/zel_api.h"

#include <cstdio>

#include "config/config.h"
#include "http/kem_base_http.h"
#include "log/zel_log.h"

namespace {

constexpr size_t kAddressCapacity = 64;  // the address text holds 63 characters

// The node's ip, or its unicomIp when ip is empty. False when both are empty
// or the chosen one does not fit the address text: a cut address would
// reach another host.
bool SelectNodeAddress(const ZelNode* node, std::string* address) {
  const char* chosen = node->ip[0] != '\0' ? node->ip : node->unicomIp;
  const size_t length = strlen(chosen);
  // A 63-character address passes; a 64-character one is refused here, so nothing is sent.
  if (length == 0 || length >= kAddressCapacity) return false;
  address->assign(chosen, length);
  return true;
}

}  // namespace

int CZelApi::Call(const ZelNode* node, const char* command, const std::string& formBody,
                  bool logTransferFailure, const Parser& parse) {
  nsKemHttp::CKemBaseHttp http;
  http.set_collect_body(1);
  std::string address;
  // A missing address gives kApiNoConnection, the same code as a failed transfer.
  if (!SelectNodeAddress(node, &address)) return kApiNoConnection;

  char url[1024];
  snprintf(url, sizeof(url), "http://%s:%d/zelmar/webcache.zel?%s", address.c_str(),
           node->adminPort, command);
  http.SetPostData(formBody);
  const int rc = http.Request(url);
  if (rc == nsKemHttp::CKemBaseHttp::kPerformFailed) {
    if (logTransferFailure) {
      g_log.Writef("warning: conn't connect to zelmar,node=%s:%d", address.c_str(),
                   node->adminPort);
    }
    return kApiNoConnection;
  }
  if (rc != nsKemHttp::CKemBaseHttp::kOk || http.collect_body() == 0) return kApiNoRequest;

  int parsedTrue = 0;
  int parsedErrorNo = 0;
  // The members change only after a successful parse, so an unparsable answer leaves returnTrue
  // and errorNo as the previous call set them.
  if (parse(http.Body(), &parsedTrue, &parsedErrorNo) == 0) return kApiUnparsable;
  returnTrue = parsedTrue;
  errorNo = parsedErrorNo;
  return returnTrue == 1 ? kApiOk : kApiRefused;
}

int CZelApi::Login(ZelNode* node) {
  // The password is URL-encoded so that '&' or '=' in it cannot split the form.
  const std::string form = "Username=admin&Password=" + nsKemHttp::UrlEncode(node->password);
  return Call(node, "type=sign&cmd=in", form, false,
              [node](const char* body, int* ok, int* no) {
                return ZelApiParse_Login(body, node, ok, no);
              });
}

int CZelApi::RealtimeList(ZelNode* node, ZelRealtime* realtime) {
  return Call(node, "type=realtime&cmd=list", std::string("SessionID=") + node->sessionId, true,
              [realtime](const char* body, int* ok, int* no) {
                return ZelApiParse_Realtime(body, realtime, ok, no);
              });
}

int CZelApi::ProxyList(ZelNode* node, const ProxyEntrySink& sink) {
  CpuTimeTrace trace("ProxyList", 300);
  // The lambda captures a copy of groupId, not node, and sink by reference; sink must outlive the
  // call.
  const int32_t groupId = node->groupId;
  return Call(node, "type=proxy&cmd=list", std::string("SessionID=") + node->sessionId, true,
              [groupId, &sink](const char* body, int* ok, int* no) {
                printf("proxy,request ok.begin parse.\r\n");
                return ZelApiParse_ProxyList(body, groupId, sink, ok, no);
              });
}
