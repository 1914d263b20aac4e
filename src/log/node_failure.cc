/*
 * Maps each failure kind to its row of kNodeFailures by enum position, and sums or merges per-kind
 * counts.
 */
#include "log/node_failure.h"

#include <cassert>

int FailureIndex(NodeFailure kind) {
  assert(kind != NodeFailure::kNone);
  // kNone is 0 and the table leaves it out, so kRefused (1) lands at index 0.
  return static_cast<int>(kind) - 1;
}

const NodeFailureInfo& InfoOf(NodeFailure kind) {
  return kNodeFailures[FailureIndex(kind)];
}

const char* NodeFailureText(NodeFailure kind) {
  return kind == NodeFailure::kNone ? "" : InfoOf(kind).text;
}

int64_t FailureCounts::Total() const {
  int64_t total = 0;
  for (int64_t n : byKind) total += n;
  return total;
}

FailureCounts& FailureCounts::operator+=(const FailureCounts& other) {
  for (int k = 0; k < kNodeFailureKinds; ++k) byKind[k] += other.byKind[k];
  return *this;
}
