#include "api/login.h"

#include <cstdio>
#include <string>

#include "api/zel_api.h"
#include "log/zel_log.h"

NodeRequestOptions NodeRequestOptionsOf(const Settings& settings) {
  NodeRequestOptions options;
  options.bodyLimit = settings.nodeBodyLimit;
  options.shortAnswerLimit = settings.shortAnswerLimit;
  options.treeLimit = settings.treeAnswerLimit;
  options.compressed = settings.requestZip != 0;
  return options;
}

bool LoginNode(const NodeRequestOptions& options, SessionStore* sessions, ZelNode* node) {
  CZelApi api(options);
  const Status result = api.Login(node);
  return CompleteLogin(sessions, node, api, result);
}

bool CompleteLogin(SessionStore* sessions, ZelNode* node, const CZelApi& api,
                   const Status& result) {
  if (result.ok()) {
    MysqlUpdateZelNode(sessions, node);
    return true;
  }
  if (result.code() == Status::Code::kRefused) {
    if (api.errorNo == 10) {
      g_log.Writef("warning: server busy,conn't login to zelmar,node=%s:%d", node->ip,
                   node->adminPort);
    } else if (api.errorNo == 20) {
      g_log.Writef("warning: password error,conn't login to zelmar,node=%s:%d", node->ip,
                   node->adminPort);
    }
  } else if (NotConnected(result)) {
    g_log.Writef("warning: conn't connect to zelmar,node=%s:%d", node->ip, node->adminPort);
  }
  return false;
}

bool MysqlUpdateZelNode(SessionStore* sessions, ZelNode* node) {
  const bool ok = sessions->SaveSession(*node).ok();
  if (!ok) printf("MysqlUpdateZelNode mysql_query return failed.\r\n");
  return ok;
}
