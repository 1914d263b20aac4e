/*
 * Splits rows 0..count-1 into transactions of perTransaction rows, and each transaction into write
 * calls of up to kRowsPerStatement rows, tracking per row whether its statement went in. Rows that
 * went in wait in through until the sink reports the commit; only then do adopt and written see
 * them, in row order. A transaction that fails to commit turns those rows into failed ones, and
 * result.stopped both cuts the current transaction short and ends the outer loop.
 */
#include "stat/committed_rows.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "stat/stat_util.h"

namespace {

// The thread name that begins the job's console lines.
const char* ThreadOf(SharedState::JobIndex job) {
  // Any job index other than the node and domain jobs prints under the insert thread's name.
  switch (job) {
    case SharedState::kNodeJob:
      return "RunZelStat";
    case SharedState::kDomainJob:
      return "RunDomainStat";
    default:
      return "RunDomainInsert";
  }
}

}  // namespace

CommittedRows WriteCommitted(SharedState* shared, SharedState::JobIndex job, RowSink* sink,
                             size_t count, size_t perTransaction, const WriteRows& write,
                             const std::function<void(size_t)>& adopt, int priorFailed) {
  CommittedRows result;
  std::vector<size_t> through;  // rows of the open transaction whose statement went through
  std::vector<bool> wentIn;     // per row of the current call of write
  for (size_t from = 0; from < count && !result.stopped; from += perTransaction) {
    const size_t to = std::min(count, from + perTransaction);
    through.clear();
    const Status committed = sink->WriteTransaction([&](RowSink* rows) {
      for (size_t first = from; first < to; first += kRowsPerStatement) {
        // The limit sees this cycle's earlier failures plus this call's, including rows of
        // transactions that already failed to commit.
        if (StopAfterFailedRows(priorFailed + result.failed)) {
          result.stopped = true;
          return;
        }
        const size_t last = std::min(to, first + kRowsPerStatement);
        // Every row starts as gone in; failed(i) clears it by offset from first, so row 102 of a
        // call starting at 100 is wentIn[2].
        wentIn.assign(last - first, true);
        write(first, last, rows, [&](size_t i) {
          wentIn[i - first] = false;
          ++result.failed;
        });
        for (size_t i = first; i < last; ++i) {
          if (wentIn[i - first]) through.push_back(i);
        }
        shared->MarkProgress(job);
      }
    });
    // Rows that failed their own statement were counted already; only the ones that went through
    // are added as failed here.
    if (!committed.ok()) {
      if (!through.empty()) {
        printf("%s,%zu rows not committed: %s.\r\n", ThreadOf(job), through.size(),
               committed.ToString().c_str());
      }
      result.failed += static_cast<int>(through.size());
      continue;
    }
    for (size_t i : through) adopt(i);
    result.written += static_cast<int>(through.size());
  }
  return result;
}
