// Node login and the session write-back: LoginNode logs a node in when its
// session has run out (the caller saw ErrorNo 21) and stores the new session
// in videro_node through MysqlUpdateZelNode, so the other statistics job
// and the next start of the service find it.
//
// Thread safety: called from both statistics threads, each with node
// records of its own map. The write-back uses the registry's nodeMysql
// under nodeMysqlLock.
// Lifetime: the registry outlives the calls.
#ifndef DAVORUV_API_LOGIN_H_
#define DAVORUV_API_LOGIN_H_

#include "store/records.h"
#include "store/registry.h"

// True when the node accepted the login (whether or not the table update
// succeeded). Refusals with ErrorNo 10 (busy) and 20 (password) and
// unreachable nodes are logged as warnings naming the node's ip and port.
bool LoginNode(VidERO* registry, ZelNode* node);

// Writes the node's session fields to its videro_node row. True when the
// statement ran; without a node connection, or when it fails, prints
// "MysqlUpdateZelNode mysql_query return failed." and returns false.
bool MysqlUpdateZelNode(VidERO* registry, ZelNode* node);

#endif  // DAVORUV_API_LOGIN_H_
