/*
 * Wraps a RowSink so that a job's rows go out only while this instance keeps the database-lock
 * term its cycle began in. BeginCycle records that term from SharedState and marks a rebase when
 * the stored readings come from another term. ConfirmBeforeRows checks the lock once more before
 * any rows. Every insert or update then passes MayWrite, which compares the live term with the
 * cycle's term. WriteTransaction points the same gate at the transaction's sink.
 */
#include "stat/active_writer.h"

#include <algorithm>

#include "stat/db_lock_job.h"
#include "store/registry.h"

// Both terms start at the first term, so a job's first cycle in that term takes no rebase.
ActiveWriter::ActiveWriter(SharedState* shared, RowSink* rows)
    : shared_(shared),
      rows_(rows),
      readingsTerm_(SharedState::kFirstTerm),
      cycleTerm_(SharedState::kFirstTerm) {}

bool ActiveWriter::BeginCycle() {
  const uint64_t term = shared_->ActiveTerm();
  // Term 0 means standing by, so no cycle runs and no term is recorded.
  if (term == 0) return false;
  cycleTerm_ = term;
  if (term != readingsTerm_) {
    readingsTerm_ = term;
    // Stays set until Rebase reads it, even across several BeginCycle calls.
    rebase_ = true;
  }
  return true;
}

bool ActiveWriter::Rebase() {
  const bool rebase = rebase_;
  rebase_ = false;
  return rebase;
}

bool ActiveWriter::ConfirmBeforeRows() {
  if (shared_->ConfirmActive(cycleTerm_)) return true;
  ReportDbLockRole(*shared_);  // a loss found here ends the term
  // No term begins at 0: the next cycle of any term takes fresh readings.
  readingsTerm_ = 0;
  return false;
}

Status ActiveWriter::MayWrite() const {
  if (shared_->ActiveTerm() == cycleTerm_) return Status::Ok();
  return Status::Database("not written: this instance no longer holds the database lock");
}

template <typename Write>
Status ActiveWriter::Gated(Write&& write) {
  Status may = MayWrite();
  return may.ok() ? write(rows_) : may;
}

template <typename Write>
void ActiveWriter::GatedRows(size_t from, size_t to, const RowFailed& failed, Write&& write) {
  // A sink reporting 0 rows per statement still gets one, so first always advances and the loop
  // ends.
  const size_t perStatement = std::max<size_t>(1, rows_->RowsPerStatement());
  // For from=0, to=10 and 4 per statement, the chunks are 0..3, 4..7 and 8..9, with the term
  // checked before each.
  for (size_t first = from; first < to; first += perStatement) {
    const size_t last = std::min(to, first + perStatement);
    if (MayWrite().ok()) {
      write(rows_, first, last);
      continue;
    }
    // Every row left in the range fails, this chunk and all later ones; none is sent.
    for (size_t i = first; i < to; ++i) failed(i);
    return;
  }
}

Status ActiveWriter::InsertRealtime(const RealtimeRow& row) {
  return Gated([&](RowSink* rows) { return rows->InsertRealtime(row); });
}
Status ActiveWriter::InsertTotals(const TotalsRow& row) {
  return Gated([&](RowSink* rows) { return rows->InsertTotals(row); });
}
Status ActiveWriter::InsertDomainBandwidth(const DomainBandwidthRow& row) {
  return Gated([&](RowSink* rows) { return rows->InsertDomainBandwidth(row); });
}
Status ActiveWriter::InsertProductBandwidth(const ProductBandwidthRow& row) {
  return Gated([&](RowSink* rows) { return rows->InsertProductBandwidth(row); });
}
Status ActiveWriter::UpdateSnapshot(const SnapshotRow& row, bool* matched) {
  return Gated([&](RowSink* rows) { return rows->UpdateSnapshot(row, matched); });
}
Status ActiveWriter::InsertSnapshot(const SnapshotRow& row) {
  return Gated([&](RowSink* rows) { return rows->InsertSnapshot(row); });
}
Status ActiveWriter::UpdateNodeSession(const NodeSessionRow& row) {
  return Gated([&](RowSink* rows) { return rows->UpdateNodeSession(row); });
}

void ActiveWriter::InsertRealtimeRows(const std::vector<RealtimeRow>& rows, size_t from,
                                      size_t to, const RowFailed& failed) {
  GatedRows(from, to, failed, [&](RowSink* sink, size_t first, size_t last) {
    sink->InsertRealtimeRows(rows, first, last, failed);
  });
}
void ActiveWriter::InsertDomainBandwidthRows(const std::vector<DomainBandwidthRow>& rows,
                                             size_t from, size_t to, const RowFailed& failed) {
  GatedRows(from, to, failed, [&](RowSink* sink, size_t first, size_t last) {
    sink->InsertDomainBandwidthRows(rows, first, last, failed);
  });
}
void ActiveWriter::InsertProductBandwidthRows(const std::vector<ProductBandwidthRow>& rows,
                                              size_t from, size_t to,
                                              const RowFailed& failed) {
  GatedRows(from, to, failed, [&](RowSink* sink, size_t first, size_t last) {
    sink->InsertProductBandwidthRows(rows, first, last, failed);
  });
}

void ActiveWriter::InsertSnapshotRows(const std::vector<SnapshotRow>& rows, size_t from,
                                      size_t to, const RowFailed& failed) {
  GatedRows(from, to, failed, [&](RowSink* sink, size_t first, size_t last) {
    sink->InsertSnapshotRows(rows, first, last, failed);
  });
}

Status ActiveWriter::WriteTransaction(const std::function<void(RowSink*)>& writes) {
  RowSink* const outside = rows_;
  const Status committed = outside->WriteTransaction([&](RowSink* inside) {
    rows_ = inside;
    // writes gets this writer, not the inside sink, so each statement in the transaction still
    // passes the term check.
    writes(this);
    rows_ = outside;
  });
  // Set again after the call as well, so rows_ names the outer sink even when the callback did not
  // reach its own restore.
  rows_ = outside;
  return committed;
}
