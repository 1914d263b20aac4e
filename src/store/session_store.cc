#include "store/session_store.h"

#include "store/registry.h"
#include "store/rows.h"

Status NodeConnectionSessionStore::SaveSession(const NodeRecord& node) {
  // The texts come from the node: the writer escapes them, so a quote or
  // backslash in them is stored as sent and cannot alter the statement.
  NodeSessionRow row;
  row.nodeId = node.id;
  row.nodeVersion = node.nodeVersion;
  row.sessionId = node.sessionId;
  row.lastLoginTime = node.lastLoginTime;
  row.versionExt = node.versionExt;
  NodeConnectionRowSink rows(registry_);
  return rows.UpdateNodeSession(row);
}
