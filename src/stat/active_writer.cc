#include "stat/active_writer.h"

#include "stat/db_lock_job.h"
#include "store/registry.h"

ActiveWriter::ActiveWriter(VidERO* cdn, RowSink* rows)
    : cdn_(cdn),
      rows_(rows),
      readingsTerm_(VidERO::kFirstTerm),
      cycleTerm_(VidERO::kFirstTerm) {}

bool ActiveWriter::BeginCycle() {
  const uint64_t term = cdn_->ActiveTerm();
  if (term == 0) return false;
  cycleTerm_ = term;
  if (term != readingsTerm_) {
    readingsTerm_ = term;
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
  if (cdn_->ConfirmActive(cycleTerm_)) return true;
  ReportDbLockRole(*cdn_);  // a loss found here ends the term
  // No term begins at 0: the next cycle of any term takes fresh readings.
  readingsTerm_ = 0;
  return false;
}

Status ActiveWriter::MayWrite() const {
  if (cdn_->ActiveTerm() == cycleTerm_) return Status::Ok();
  return Status::Database("not written: this instance no longer holds the database lock");
}

template <typename Write>
Status ActiveWriter::Gated(Write&& write) {
  Status may = MayWrite();
  return may.ok() ? write(rows_) : may;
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

Status ActiveWriter::WriteTransaction(const std::function<void(RowSink*)>& writes) {
  RowSink* const outside = rows_;
  const Status committed = outside->WriteTransaction([&](RowSink* inside) {
    rows_ = inside;
    writes(this);
    rows_ = outside;
  });
  rows_ = outside;
  return committed;
}
