// Writing the rows of a cycle in transactions: a row counts as written only
// once its transaction has committed, and only then does the job adopt what
// the row stands for (a node's reading, a domain's sums cleared, a
// purchase's share).
//
// Thread safety: the calling job's thread; the sink belongs to the job for
// the call.
// Lifetime: nothing is kept after the call.
#ifndef DAVORUV_STAT_COMMITTED_ROWS_H_
#define DAVORUV_STAT_COMMITTED_ROWS_H_

#include <cstddef>
#include <functional>

#include "store/registry.h"
#include "store/rows.h"

struct CommittedRows {
  int written = 0;       // committed rows
  int failed = 0;        // failed statements and rows of failed commits
  bool stopped = false;  // a stop request after a failed row left rows unwritten
};

// Writes rows 0..count-1 in transactions of at most perTransaction rows:
// write(i, rows) makes row i's statement with rows (printing a failure
// itself) and says whether it went through. When a transaction has
// committed, adopt(i) runs for each of its rows that went through, in
// order; the rows of a transaction that did not commit are failed rows
// ("<thread>,N rows not committed: <reason>." on the console). Before each row, a stop request after a failed row
// (priorFailed counts the cycle's earlier ones) ends the writing; the rows
// begun are still committed. Each finished row is progress of job.
CommittedRows WriteCommitted(VidERO* cdn, VidERO::JobIndex job, RowSink* sink, size_t count,
                             size_t perTransaction,
                             const std::function<bool(size_t, RowSink*)>& write,
                             const std::function<void(size_t)>& adopt, int priorFailed = 0);

#endif  // DAVORUV_STAT_COMMITTED_ROWS_H_
