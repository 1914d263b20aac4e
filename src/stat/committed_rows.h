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

// Writes the rows of one call: rows from..to-1 (at most kRowsPerStatement
// of them, so a sink may send them as one statement) with rows, printing a
// failed row's lines itself and calling failed(i) for it.
using WriteRows =
    std::function<void(size_t from, size_t to, RowSink* rows, const RowFailed& failed)>;

// Writes rows 0..count-1 in transactions of at most perTransaction rows,
// kRowsPerStatement rows per call of write. When a transaction has
// committed, adopt(i) runs for each of its rows that went through, in
// order; the rows of a transaction that did not commit are failed rows
// ("<thread>,N rows not committed: <reason>." on the console). Before each
// call of write, a stop request after a failed row (priorFailed counts the
// cycle's earlier ones) ends the writing; the rows begun are still
// committed. Each call of write is progress of job.
CommittedRows WriteCommitted(SharedState* shared, SharedState::JobIndex job, RowSink* sink,
                             size_t count, size_t perTransaction, const WriteRows& write,
                             const std::function<void(size_t)>& adopt, int priorFailed = 0);

#endif  // DAVORUV_STAT_COMMITTED_ROWS_H_
