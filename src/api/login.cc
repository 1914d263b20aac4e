#include "api/login.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "api/zel_api.h"
#include "log/zel_log.h"
#include "store/mysql.h"

bool LoginNode(VidERO* registry, ZelNode* node) {
  CZelApi api;
  switch (api.Login(node)) {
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
  std::lock_guard<std::mutex> lock(registry->nodeMysqlLock);
  ZelMysql* mysql = registry->nodeMysql.get();
  bool ok = false;
  if (mysql != nullptr && mysql->handle != nullptr) {
    if (mysql->connected) MysqlPing(mysql);
    // The texts come from the node: escaped for the connection, so a quote
    // or backslash in them is stored as sent and cannot alter the statement.
    std::string version, session, lastLogin, versionExt, sql;
    EscapeSqlText(mysql, node->zelVersion, &version);
    EscapeSqlText(mysql, node->sessionId, &session);
    EscapeSqlText(mysql, node->zelLastLoginTime, &lastLogin);
    EscapeSqlText(mysql, node->versionExt, &versionExt);
    ok = FormatSql(&sql,
                   "update videro_node set zel_version='%s',SessionID='%s',"
                   "zel_LastLoginTime='%s',version_ext='%s' where id=%d",
                   version.c_str(), session.c_str(), lastLogin.c_str(), versionExt.c_str(),
                   node->id) &&
         MysqlQuery(mysql, sql) == 1;
  }
  if (!ok) printf("MysqlUpdateZelNode mysql_query return failed.\r\n");
  return ok;
}
