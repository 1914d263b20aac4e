/*
 * Turns the settings into request options and takes a login through to its end. LoginNode sends it
 * through NodeApi, and CompleteLogin reads the resulting Status, saving the session on success and
 * logging the reason otherwise. FinishLogin does not log transfer failures, so CompleteLogin is
 * the only place they are written.
 */
#include "api/login.h"

#include <cstdio>
#include <string>

#include "api/node_api.h"
#include "log/logger.h"

NodeRequestOptions NodeRequestOptionsOf(const Settings& settings) {
  NodeRequestOptions options;
  options.bodyLimit = settings.nodeBodyLimit;
  options.shortAnswerLimit = settings.shortAnswerLimit;
  options.treeLimit = settings.treeAnswerLimit;
  options.compressed = settings.requestZip != 0;
  return options;
}

bool LoginNode(const NodeRequestOptions& options, SessionStore* sessions, NodeRecord* node) {
  NodeApi api(options);
  const Status result = api.Login(node);
  return CompleteLogin(sessions, node, api, result);
}

bool CompleteLogin(SessionStore* sessions, NodeRecord* node, const NodeApi& api,
                   const Status& result) {
  if (result.ok()) {
    SaveNodeSession(sessions, node);
    return true;
  }
  if (result.code() == Status::Code::kRefused) {
    // ErrorNo 10 and 20 get their own warning; any other refused login returns false without a log
    // line.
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

bool SaveNodeSession(SessionStore* sessions, NodeRecord* node) {
  const bool ok = sessions->SaveSession(*node).ok();
  if (!ok) printf("MysqlUpdateZelNode mysql_query return failed.\r\n");
  return ok;
}
