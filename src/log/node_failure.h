// NodeFailure: why an exchange with a node gave no usable answer, and the
// one table that names each kind: its metrics label (also the cycle summary
// line's key), its text for operators (status page, node health lines) and
// its line in the check command's node report. A kind added here appears in
// all of them at once.
//
// Thread safety: constant data and value types; any thread.
// Lifetime: the texts are static.
#ifndef DAVORUV_LOG_NODE_FAILURE_H_
#define DAVORUV_LOG_NODE_FAILURE_H_

#include <cstdint>

enum class NodeFailure {
  kNone,       // a usable answer
  kRefused,    // no connection: refused, unreachable or unresolvable
  kTimeout,    // connect or answer time limit
  kBadAnswer,  // an answer that is not one (garbage, cut, too large, reset)
  kErrorCode,  // the node refused the command with an error number
  kNoAddress,  // nothing sent: the node has no usable address
};

// The failure kinds (every kind but kNone).
constexpr int kNodeFailureKinds = 5;

struct NodeFailureInfo {
  NodeFailure kind;
  const char* name;   // metrics label and summary key: "refused"
  const char* text;   // for operators: "connection refused"
  const char* check;  // the check command's node state: "unreachable: refused"
};

// The failure kinds in the order every report lists them (the enum's).
inline constexpr NodeFailureInfo kNodeFailures[kNodeFailureKinds] = {
    {NodeFailure::kRefused, "refused", "connection refused", "unreachable: refused"},
    {NodeFailure::kTimeout, "timeout", "time-out", "unreachable: time-out"},
    {NodeFailure::kBadAnswer, "bad_answer", "bad answer", "not usable: bad answer"},
    {NodeFailure::kErrorCode, "error_code", "error code", "not usable: error code"},
    {NodeFailure::kNoAddress, "no_address", "no usable address", "unreachable: no address"},
};

constexpr bool TableFollowsEnum() {
  for (int k = 0; k < kNodeFailureKinds; ++k) {
    if (static_cast<int>(kNodeFailures[k].kind) != k + 1) return false;
  }
  return true;
}
static_assert(TableFollowsEnum(), "kNodeFailures lists the kinds in enum order, kNone left out");

// The kind's row of kNodeFailures; kNone has none (not to be asked).
const NodeFailureInfo& InfoOf(NodeFailure kind);
// The kind's position in kNodeFailures, for arrays indexed by kind.
int FailureIndex(NodeFailure kind);
// The kind's text for operators; empty for kNone.
const char* NodeFailureText(NodeFailure kind);

// How many exchanges failed, per kind.
struct FailureCounts {
  int64_t byKind[kNodeFailureKinds] = {};

  void Add(NodeFailure kind, int64_t count = 1) { byKind[FailureIndex(kind)] += count; }
  int64_t operator[](NodeFailure kind) const { return byKind[FailureIndex(kind)]; }
  int64_t Total() const;
  FailureCounts& operator+=(const FailureCounts& other);
};

#endif  // DAVORUV_LOG_NODE_FAILURE_H_
