#include "api/login.h"

#include <cstdio>
#include <string>

#include "api/zel_api.h"
#include "log/zel_log.h"
#include "store/rows.h"

NodeRequestOptions NodeRequestOptionsOf(const Settings& settings) {
  NodeRequestOptions options;
  options.bodyLimit = settings.nodeBodyLimit;
  options.shortAnswerLimit = settings.shortAnswerLimit;
  options.treeLimit = settings.treeAnswerLimit;
  options.compressed = settings.requestZip != 0;
  return options;
}

bool LoginNode(VidERO* registry, ZelNode* node) {
  CZelApi api(NodeRequestOptionsOf(registry->settings));
  const int result = api.Login(node);
  return CompleteLogin(registry, node, api, result);
}

bool CompleteLogin(VidERO* registry, ZelNode* node, const CZelApi& api, int result) {
  switch (result) {
    case kApiOk:
      MysqlUpdateZelNode(registry, node);
      return true;
    case kApiRefused:
      if (api.errorNo == 10) {
        g_log.Writef("warning: server busy,conn't login to zelmar,node=%s:%d", node->ip,
                     node->adminPort);
      } else if (api.errorNo == 20) {
        g_log.Writef("warning: password error,conn't login to zelmar,node=%s:%d", node->ip,
                     node->adminPort);
      }
      return false;
    case kApiNoConnection:
      g_log.Writef("warning: conn't connect to zelmar,node=%s:%d", node->ip, node->adminPort);
      return false;
    default:
      return false;
  }
}

bool MysqlUpdateZelNode(VidERO* registry, ZelNode* node) {
  // The texts come from the node: the writer escapes them, so a quote or
  // backslash in them is stored as sent and cannot alter the statement.
  NodeSessionRow row;
  row.nodeId = node->id;
  row.zelVersion = node->zelVersion;
  row.sessionId = node->sessionId;
  row.lastLoginTime = node->zelLastLoginTime;
  row.versionExt = node->versionExt;
  NodeConnectionRowSink rows(registry);
  const bool ok = rows.UpdateNodeSession(row).ok();
  if (!ok) printf("MysqlUpdateZelNode mysql_query return failed.\r\n");
  return ok;
}
