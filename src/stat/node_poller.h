// NodePoller: asks many nodes the same command at once and hands each
// answer to the job, with the one re-login path of the service: a node that
// refuses the session as expired (error 21) gets a login, its new session is
// written back to videro_node, and the command is sent once more. Each
// node's exchange goes on independently of the others; at most
// maxRequestsInFlight requests (bounded by the descriptors the process may
// open, and by the nodes asked) are in flight at once.
//
// DESIGN: the calling job's thread runs one libcurl multi loop that only
// moves bytes (ConcurrentRequests); a small pool of reader threads
// (answer_readers) reads the answers, logs in again where needed and sends
// the follow-up requests. A node's exchange is handled by one thread at a
// time, so its record and stored entries are touched only by the reader
// that holds its answer. Answers arrive and are read in any order; the job
// combines the results in node order afterwards, so rows do not depend on
// which node answered first or on the number of readers. The time limits
// cover the network only: an answer waiting for a reader has finished its
// transfer. No lock is held while a request is in flight; the session
// write-back takes the node connection's lock for the statement only.
//
// Thread safety: one job thread runs a poller; the handler is called on the
// reader threads (see Handler). The node records belong to that job and
// are lent to the readers during Run.
// Lifetime: the registry outlives the poller; the nodes and the handler
// outlive Run.
#ifndef DAVORUV_STAT_NODE_POLLER_H_
#define DAVORUV_STAT_NODE_POLLER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/node_api.h"
#include "log/node_failure.h"
#include "store/records.h"

class SharedState;

// How one node's exchange ended.
struct NodeOutcome {
  // The last request's result (api's operations); not ok until one ended.
  Status result = Status::Network("no answer");
  NodeFailure failure = NodeFailure::kNone;
  bool loginTried = false;        // the session had expired
  uint32_t answerMs = 0;          // from the first request to the end
};

// Counts of one cycle's exchanges, for the cycle's summary line.
struct PollCounts {
  // The counts of outcomes, added in their order.
  static PollCounts Of(const std::vector<NodeOutcome>& outcomes);

  int asked = 0;
  int answered = 0;
  FailureCounts failed;
  int logins = 0;

  void Add(const NodeOutcome& outcome);
};

// The nodes that take part in a cycle, in node order: not stale, not closed.
std::vector<NodeRecord*> OpenNodes(const NodeMap& nodes);

class NodePoller {
 public:
  // What a job does with its nodes' answers. The calls come on the reader
  // threads: those for one node one after another, those for different
  // nodes possibly at the same time, so a handler keeps what it learns per
  // node (by index) and combines it after Run.
  class Handler {
   public:
    virtual ~Handler() = default;
    // Reads the answer to the command sent to nodes[index] (api's Finish
    // operation for the command) and returns its result. Called for the
    // first answer and, after a login, for the second.
    virtual Status ReadAnswer(size_t index, NodeApi* api, const NodeRequest& request,
                              const Status& transfer) = 0;
    // The first answer's result, before any login.
    virtual void FirstAnswer(size_t /*index*/, const Status& /*result*/) {}
    // False: an expired session is the answer (nothing logged in, nothing
    // written back), for a caller that must not change anything.
    virtual bool RenewsSessions() const { return true; }
    // The expired session was handled: login tried, and after a successful
    // one the command sent again (its answer already read).
    virtual void SessionRenewed(size_t /*index*/) {}
    // The exchange with nodes[index] is over.
    virtual void Done(size_t index, const NodeOutcome& outcome) = 0;
  };

  NodePoller(SharedState* shared, NodeCommand command);

  // Asks every node in nodes. False when a stop request cut the run short:
  // then the exchanges not over yet end without Done.
  bool Run(const std::vector<NodeRecord*>& nodes, Handler* handler);

  // The most requests in flight at once, for any number of nodes (a run
  // keeps no more than its nodes in flight).
  size_t MaxInFlight() const { return maxInFlight_; }

 private:
  struct Exchange;

  SharedState* const shared_;
  const NodeCommand command_;
  const size_t maxInFlight_;
  const size_t readers_;
};

// The jobs that poll nodes at the same time (node and domain statistics);
// they share the descriptors the process may open.
constexpr uint64_t kPollingJobs = 2;

// Requests in flight one polling job may have: its share of the
// descriptors the process may open, after a few dozen kept free for the
// database, the log and the listener, so that all jobs together never plan
// for more than the process has (at least 1 each).
size_t InFlightAllowedByDescriptors();

#endif  // DAVORUV_STAT_NODE_POLLER_H_
