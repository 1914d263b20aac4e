// Logging in to a node and writing its new session back to videro_node.
//
// Thread safety: any statistics thread; the write-back uses the registry's
// node connection under its lock. The node record belongs to the caller.
#ifndef DAVORUV_API_LOGIN_H_
#define DAVORUV_API_LOGIN_H_

#include "api/zel_api.h"
#include "store/records.h"
#include "store/registry.h"

// The options the settings give every node request.
NodeRequestOptions NodeRequestOptionsOf(const Settings& settings);

// Logs in (blocking) and, on success, writes the session back. True when
// the node accepted the login.
bool LoginNode(VidERO* registry, ZelNode* node);

// What a finished login (result of api's FinishLogin or Login) means: on
// success the session is written back and true returned; a refusal or a
// transfer failure is logged. Shared by the blocking and the concurrent
// paths so that both log and store the same.
bool CompleteLogin(VidERO* registry, ZelNode* node, const CZelApi& api, int result);

// Writes the node's version, session and login time to its videro_node row.
bool MysqlUpdateZelNode(VidERO* registry, ZelNode* node);

#endif  // DAVORUV_API_LOGIN_H_
