// Logging in to a node and saving its new session.
//
// Thread safety: any statistics thread; the session goes to the caller's
// SessionStore, which serialises its writes. The node record belongs to the
// caller.
// Lifetime: the store must outlive each call.
#ifndef DAVORUV_API_LOGIN_H_
#define DAVORUV_API_LOGIN_H_

#include "api/node_api.h"
#include "store/records.h"
#include "store/registry.h"
#include "store/session_store.h"

// The options the settings give every node request.
NodeRequestOptions NodeRequestOptionsOf(const Settings& settings);

// Logs in (blocking) and, on success, saves the session in sessions. True
// when the node accepted the login.
bool LoginNode(const NodeRequestOptions& options, SessionStore* sessions, NodeRecord* node);

// What a finished login (result of api's FinishLogin or Login) means: on
// success the session is saved and true returned; a refusal or a transfer
// failure is logged. Shared by the blocking and the concurrent paths so
// that both log and store the same.
bool CompleteLogin(SessionStore* sessions, NodeRecord* node, const NodeApi& api,
                   const Status& result);

// Saves the node's version, session and login time; a failure is printed.
bool SaveNodeSession(SessionStore* sessions, NodeRecord* node);

#endif  // DAVORUV_API_LOGIN_H_
