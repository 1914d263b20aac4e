// SessionStore: where a node's new session (version, session id, login
// time) goes once a login succeeds. The login code in api writes through
// this interface and so never reaches the database itself.
// NodeConnectionSessionStore keeps it in the node's videro_node row, over
// the registry's node connection.
//
// Thread safety: SaveSession may be called from any statistics thread; the
// node connection's lock serialises the writes of the two jobs.
// Lifetime: the registry must outlive a NodeConnectionSessionStore.
#ifndef DAVORUV_STORE_SESSION_STORE_H_
#define DAVORUV_STORE_SESSION_STORE_H_

#include "store/records.h"
#include "platform/status.h"

class SharedState;

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stores node's nodeVersion, sessionId, lastLoginTime and versionExt
  // for its id.
  virtual Status SaveSession(const NodeRecord& node) = 0;
};

class NodeConnectionSessionStore : public SessionStore {
 public:
  explicit NodeConnectionSessionStore(SharedState* registry) : registry_(registry) {}
  Status SaveSession(const NodeRecord& node) override;

 private:
  SharedState* const registry_;
};

#endif  // DAVORUV_STORE_SESSION_STORE_H_
