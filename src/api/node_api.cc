/*
 * Builds and completes the exchanges with a node's management interface. PrepareNodeRequest checks
 * and picks the address, then fills in the URL, form body, size limit and redirect policy. The
 * blocking operations then send the request themselves; other callers send it elsewhere and call
 * the matching Finish method. Each Finish method wraps one reply parser in a lambda and hands it
 * to Finish, which turns the transfer result and the parse into a Status and stores returnTrue and
 * errorNo on the object.
 */
#include "api/node_api.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/logger.h"

namespace {

constexpr size_t kAddressCapacity = 64;  // the address text holds 63 characters

// Letters, digits, '-', '.' and '_' (resolvers accept it in names such as
// edge_01.lan).
bool IsHostName(const char* text) {
  // An empty text passes this check and the loop and yields true, so callers must reject emptiness
  // first, as IsNodeAddress and SelectNodeAddress do.
  if (text[0] == '-' || text[0] == '.') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    // Any ':', '/', '@', '?' or space fails here, which keeps a port, path or user part out of the
    // URL; IPv6 literals are accepted separately through Ipv6Literal.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The IPv6 literal in text without brackets, or empty when it is none.
std::string Ipv6Literal(const char* text) {
  std::string literal(text);
  // Brackets are stripped only as a pair around the whole text: "[::1]" becomes "::1", while
  // "[::1" keeps its bracket and then fails inet_pton.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  unsigned char bytes[16];
  // inet_pton returns 1 only for a complete valid literal; the 16 parsed bytes are discarded, only
  // the verdict is used.
  return inet_pton(AF_INET6, literal.c_str(), bytes) == 1 ? literal : std::string();
}

// The node's ip, or its unicomIp when ip is empty, as it goes into the URL.
// False when both are empty, the chosen one does not fit the address text
// (a cut address would reach another host) or is no address at all.
bool SelectNodeAddress(const NodeRecord& node, std::string* address) {
  // A non-empty ip is used even if it turns out unusable; unicomIp is then never tried.
  const char* chosen = node.ip[0] != '\0' ? node.ip : node.unicomIp;
  const size_t length = strlen(chosen);
  // The length check runs first: a 63-character host name passes, while 64 or more characters are
  // refused.
  if (length == 0 || length >= kAddressCapacity || !IsNodeAddress(chosen)) return false;
  const std::string v6 = Ipv6Literal(chosen);
  *address = v6.empty() ? std::string(chosen, length) : "[" + v6 + "]";
  return true;
}

const char* CommandText(NodeCommand command) {
  switch (command) {
    case NodeCommand::kLogin:
      return "type=sign&cmd=in";
    case NodeCommand::kRealtimeList:
      return "type=realtime&cmd=list";
    case NodeCommand::kProxyList:
      return "type=proxy&cmd=list";
  }
  // Reached only for a value outside the three enumerators, which leaves the query empty.
  return "";
}

std::string FormBody(const NodeRecord& node, NodeCommand command) {
  if (command == NodeCommand::kLogin) {
    // Only the login carries the password, URL-encoded; the other commands send the session id
    // appended as it is.
    return "Username=admin&Password=" + http::UrlEncode(node.password);
  }
  return std::string("SessionID=") + node.sessionId;
}

}  // namespace

// Several codes share a number: kInvalidArgument and kNetwork both give 1, and kDatabase and
// kInternal both give 4.
int ResultNumber(const Status& result) {
  switch (result.code()) {
    case Status::Code::kOk:
      return 0;
    case Status::Code::kInvalidArgument:
    case Status::Code::kNetwork:
      return 1;
    case Status::Code::kBadAnswer:
      return 2;
    case Status::Code::kRefused:
      return 3;
    case Status::Code::kDatabase:
    case Status::Code::kInternal:
      return 4;
  }
  // A code the switch does not name is shown as 4.
  return 4;
}

bool NotConnected(const Status& result) {
  return result.code() == Status::Code::kInvalidArgument || result.code() == Status::Code::kNetwork;
}

bool IsNodeAddress(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  return IsHostName(text) || !Ipv6Literal(text).empty();
}

Status PrepareNodeRequest(const NodeRecord& node, NodeCommand command,
                          const NodeRequestOptions& options, NodeRequest* request) {
  if (!SelectNodeAddress(node, &request->address)) {
    return Status::InvalidArgument("the node has no usable address");
  }
  // The address is at most 65 characters (63 plus brackets), so the formatted URL stays far below
  // 1024 and is never cut.
  char url[1024];
  snprintf(url, sizeof(url), "http://%s:%d/zelmar/webcache.zel?%s", request->address.c_str(),
           node.adminPort, CommandText(command));
  request->url = url;
  request->http.set_collect_body(1);
  // Only proxy lists get bodyLimit; login and realtime answers get the smaller-purpose
  // shortAnswerLimit.
  request->http.set_body_limit(command == NodeCommand::kProxyList ? options.bodyLimit
                                                                  : options.shortAnswerLimit);
  request->http.set_accept_compressed(options.compressed);
  // The login carries the node's password: it must reach the node and
  // nothing a redirect points at.
  request->http.set_follow_redirects(false);
  request->http.SetPostData(FormBody(node, command));
  return Status::Ok();
}

Status NodeApi::Finish(const NodeRecord& node, const NodeRequest& request, const Status& transfer,
                       bool logTransferFailure, const Parser& parse) {
  // Only kNetwork is returned unchanged (and optionally logged); any other failed transfer becomes
  // Internal.
  if (transfer.code() == Status::Code::kNetwork) {
    if (logTransferFailure) {
      g_log.Writef("warning: conn't connect to zelmar,node=%s:%d", request.address.c_str(),
                   node.adminPort);
    }
    return transfer;
  }
  // Not sent at all (the request object was used, or no handle).
  if (!transfer.ok()) return Status::Internal(transfer.message());
  if (request.http.collect_body() == 0) return Status::Internal("the request kept no answer");
  // The parser writes into locals so that an unreadable answer (parse returns 0) leaves returnTrue
  // and errorNo as they were, for example -1 on a fresh object.
  int parsedTrue = 0;
  int parsedErrorNo = 0;
  if (parse(request.http.Body(), &parsedTrue, &parsedErrorNo) == 0) {
    return Status::BadAnswer("unreadable answer from " + request.address);
  }
  returnTrue = parsedTrue;
  errorNo = parsedErrorNo;
  if (returnTrue == 1) return Status::Ok();
  return Status::Refused(request.address + " answered ErrorNo " + std::to_string(errorNo));
}

Status NodeApi::FinishLogin(NodeRecord* node, const NodeRequest& request, const Status& transfer) {
  const size_t treeLimit = options_.treeLimit;
  return Finish(*node, request, transfer, false,
                [node, treeLimit](const char* body, int* ok, int* no) {
                  // The parser writes the new session fields directly into the caller's node
                  // record.
                  return ParseLoginReply(body, node, ok, no, treeLimit);
                });
}

Status NodeApi::FinishRealtimeList(const NodeRecord& node, const NodeRequest& request,
                                   const Status& transfer, RealtimeEntry* realtime) {
  const size_t treeLimit = options_.treeLimit;
  return Finish(node, request, transfer, true,
                [realtime, treeLimit](const char* body, int* ok, int* no) {
                  return ParseRealtimeReply(body, realtime, ok, no, treeLimit);
                });
}

Status NodeApi::FinishProxyList(const NodeRecord& node, const NodeRequest& request,
                                const Status& transfer, const ProxyEntrySink& sink) {
  CpuTimeTrace trace("ProxyList", 300);
  const int32_t groupId = node.groupId;
  const size_t treeLimit = options_.treeLimit;
  // A pointer to the member lets the parser set tooLargeForTree from inside the lambda.
  bool* tooLarge = &tooLargeForTree;
  return Finish(node, request, transfer, true,
                [groupId, &sink, treeLimit, tooLarge](const char* body, int* ok, int* no) {
                  printf("proxy,request ok.begin parse.\r\n");
                  return ParseProxyListReply(body, groupId, sink, ok, no, treeLimit, tooLarge);
                });
}

Status NodeApi::Login(NodeRecord* node) {
  NodeRequest request;
  const Status prepared = PrepareNodeRequest(*node, NodeCommand::kLogin, options_, &request);
  if (!prepared.ok()) return prepared;
  // The request stays on this stack frame while Finish reads its body, so the body outlives the
  // parse.
  return FinishLogin(node, request, request.http.Send(request.url));
}

Status NodeApi::RealtimeList(NodeRecord* node, RealtimeEntry* realtime) {
  NodeRequest request;
  const Status prepared = PrepareNodeRequest(*node, NodeCommand::kRealtimeList, options_, &request);
  if (!prepared.ok()) return prepared;
  return FinishRealtimeList(*node, request, request.http.Send(request.url), realtime);
}

Status NodeApi::ProxyList(NodeRecord* node, const ProxyEntrySink& sink) {
  NodeRequest request;
  const Status prepared = PrepareNodeRequest(*node, NodeCommand::kProxyList, options_, &request);
  if (!prepared.ok()) return prepared;
  return FinishProxyList(*node, request, request.http.Send(request.url), sink);
}
