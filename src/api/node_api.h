// NodeApi: the client of a node's management interface. Each operation
// sends one command (always a POST to /zelmar/webcache.zel on the node's
// address and admin port), parses the answer and reports one of the codes
// below; returnTrue and errorNo then describe the answer.
//
// DESIGN: sending is kept apart from reading the answer. PrepareNodeRequest
// builds a request that the caller may send alone (the blocking operations
// below do) or together with many others (ConcurrentRequests); the Finish
// operations turn the transfer's result and body into that Status.
//
// Usage: a fresh object per exchange; read returnTrue and errorNo after an
// operation was refused (errorNo 21: the session has run out).
//
// Thread safety: an object and the records passed to it belong to one
// thread. Objects on different threads may work at the same time.
// Lifetime: libcurl's global initialisation must outlive every call.
#ifndef DAVORUV_API_NODE_API_H_
#define DAVORUV_API_NODE_API_H_

#include <cstdint>
#include <functional>
#include <string>

#include "api/node_api_parse.h"
#include "http/request.h"
#include "platform/status.h"
#include "store/records.h"

// The operations report a Status:
//   ok                parsed, Return "True"
//   kInvalidArgument  the node has no usable address: nothing sent
//   kNetwork          the transfer failed
//   kBadAnswer        not JSON, not an object, or a required field absent
//   kRefused          parsed, Return not "True": errorNo holds ErrorNo
//   kInternal         no request could be made
// The number the console shows for such a result: 0 ok, 1 no connection
// (no address or the transfer failed), 2 unparsable, 3 refused, 4 no
// request.
int ResultNumber(const Status& result);

// True when result says nothing reached the node (no address, or the
// transfer failed).
bool NotConnected(const Status& result);

// The commands of the management interface.
enum class NodeCommand { kLogin, kRealtimeList, kProxyList };

// One command to one node, ready to send: the HTTP request with its form
// body and the URL, and the address it goes to.
struct NodeRequest {
  http::Request http;
  std::string url;
  std::string address;  // the node's address as used in the URL
};

// What the settings decide about every node request.
struct NodeRequestOptions {
  uint32_t bodyLimit = kDefaultNodeBodyLimitBytes;  // bytes of a proxy list, after decoding
  // Bytes of a login or realtime answer, after decoding.
  uint32_t shortAnswerLimit = kDefaultShortAnswerLimitBytes;
  // Bytes an answer read into a document tree may have.
  uint32_t treeLimit = kDefaultTreeAnswerLimitBytes;
  bool compressed = false;                     // ask for compressed answers
};

// True when text is a host name or an IPv4 or IPv6 literal (an IPv6 one
// with or without brackets): nothing that could turn the URL towards
// another host, port or path.
bool IsNodeAddress(const char* text);

// Builds command for node into *request: its address (ip, or unicomIp when
// ip is empty), URL, form body (the password for a login, the session
// otherwise), redirects off, and the options (the body limit of the
// command's kind: a longer answer ends as too large). InvalidArgument when
// the node has no usable address: nothing is to be sent.
Status PrepareNodeRequest(const NodeRecord& node, NodeCommand command,
                          const NodeRequestOptions& options, NodeRequest* request);

class NodeApi {
 public:
  // options: for the blocking operations.
  explicit NodeApi(const NodeRequestOptions& options = NodeRequestOptions())
      : options_(options) {}
  virtual ~NodeApi() = default;
  NodeApi(const NodeApi&) = delete;
  NodeApi& operator=(const NodeApi&) = delete;

  // Blocking operations: prepare, send and finish in one call.
  // type=sign&cmd=in with user "admin" and the node's password; fills the
  // node's session fields on success. Transfer failures are not logged here.
  Status Login(NodeRecord* node);
  // type=realtime&cmd=list with the node's session; fills realtime (which
  // the caller has cleared).
  Status RealtimeList(NodeRecord* node, RealtimeEntry* realtime);
  // type=proxy&cmd=list with the node's session; hands each entry to sink.
  Status ProxyList(NodeRecord* node, const ProxyEntrySink& sink);

  // The answers of requests sent elsewhere: transfer is what the transfer
  // gave (Request::Send or Finish). The same rules as above.
  Status FinishLogin(NodeRecord* node, const NodeRequest& request, const Status& transfer);
  Status FinishRealtimeList(const NodeRecord& node, const NodeRequest& request,
                            const Status& transfer, RealtimeEntry* realtime);
  Status FinishProxyList(const NodeRecord& node, const NodeRequest& request, const Status& transfer,
                         const ProxyEntrySink& sink);

  // The node's error number for a session that has run out.
  static constexpr int32_t kErrorSessionExpired = 21;
  // True when result (of the last operation) says the node refused the
  // session as expired: the caller logs in and asks once more.
  bool SessionExpired(const Status& result) const {
    return result.code() == Status::Code::kRefused && returnTrue == 0 &&
           errorNo == kErrorSessionExpired;
  }

  // 1 when the last parsed answer had Return "True".
  int32_t returnTrue = 0;
  // 0 after a parsed "True" answer, the answer's ErrorNo after another
  // parsed answer; -1 while no answer was parsed.
  int32_t errorNo = -1;
  // Set when a proxy list was unparsable because only a document tree
  // could read it and it is too large for one.
  bool tooLargeForTree = false;

 private:
  using Parser = std::function<int(const char* body, int* returnTrue, int* errorNo)>;

  const NodeRequestOptions options_;

  // The result of a finished request. logTransferFailure: write the
  // "conn't connect" warning when the transfer failed.
  Status Finish(const NodeRecord& node, const NodeRequest& request, const Status& transfer,
                bool logTransferFailure, const Parser& parse);
};

#endif  // DAVORUV_API_NODE_API_H_
