// The check command: tests a configuration before a (re)start, the way
// operators test other daemons' configurations. It prints the effective
// settings (clamps applied, passwords masked), connects to the database with
// them, prints who holds the database lock (which instance writes) and
// compares its tables with what the service reads and writes, then
// asks every open node once for its realtime list with the session stored in
// the node table and prints one line per node. It writes nothing: no rows,
// no session write-back (an expired session is reported, not renewed), no
// log file; and it takes neither the single-instance lock nor the database
// lock, so it runs beside the service.
//
// Exit status: 0 when everything is usable; 1 when the configuration or the
// database is not (unreadable file, bad listen address, no connection,
// missing tables or columns); 2 when some open node is not usable
// (unreachable, a bad answer, an error code other than an expired session).
// The last line gives the reason in one line.
//
// Thread safety: RunCheck runs on the main thread; it initialises libcurl
// itself, so no other thread may use libcurl meanwhile.
// Lifetime: nothing outlives the call.
#ifndef DAVORUV_SERVICE_CHECK_H_
#define DAVORUV_SERVICE_CHECK_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log/node_failure.h"
#include "platform/clock.h"
#include "store/records.h"

class SharedState;

namespace check {

// What one node said to one realtime-list request.
struct NodeAnswer {
  int32_t id = 0;
  bool reachable = false;      // an answer was parsed (whatever it said)
  bool usable = false;         // answered with the list, or only the session expired
  // How the exchange ended: an expired session is an error code, yet usable.
  NodeFailure failure = NodeFailure::kNone;
  int32_t errorNo = 0;         // the node's ErrorNo for a refused request
  bool sessionExpired = false;
  double seconds = 0;          // from the request to the answer or failure
};

// Asks each node once for its realtime list with its stored session, all at
// once as the service does (the registry's settings: requests in flight,
// answer limit; its clock), on copies of the records: no login, nothing written back. Answers
// in node order.
std::vector<NodeAnswer> AskNodesOnce(const std::vector<const NodeRecord*>& nodes,
                                     SharedState* registry);

// Runs the whole check against the configuration at iniPath, printing to
// out. Returns the exit status described above.
int RunCheck(const std::string& iniPath, FILE* out);

}  // namespace check

#endif  // DAVORUV_SERVICE_CHECK_H_
