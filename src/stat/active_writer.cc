#include "stat/active_writer.h"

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
  // No term begins at 0: the next cycle of any term takes fresh readings.
  readingsTerm_ = 0;
  return false;
}

Status ActiveWriter::MayWrite() const {
  if (cdn_->ActiveTerm() == cycleTerm_) return Status::Ok();
  return Status::Database("not written: this instance no longer holds the database lock");
}

Status ActiveWriter::InsertRealtime(const RealtimeRow& row) {
  Status may = MayWrite();
  return may.ok() ? rows_->InsertRealtime(row) : may;
}
Status ActiveWriter::InsertTotals(const TotalsRow& row) {
  Status may = MayWrite();
  return may.ok() ? rows_->InsertTotals(row) : may;
}
Status ActiveWriter::InsertDomainBandwidth(const DomainBandwidthRow& row) {
  Status may = MayWrite();
  return may.ok() ? rows_->InsertDomainBandwidth(row) : may;
}
Status ActiveWriter::InsertProductBandwidth(const ProductBandwidthRow& row) {
  Status may = MayWrite();
  return may.ok() ? rows_->InsertProductBandwidth(row) : may;
}
Status ActiveWriter::UpdateSnapshot(const SnapshotRow& row, bool* matched) {
  Status may = MayWrite();
  return may.ok() ? rows_->UpdateSnapshot(row, matched) : may;
}
Status ActiveWriter::InsertSnapshot(const SnapshotRow& row) {
  Status may = MayWrite();
  return may.ok() ? rows_->InsertSnapshot(row) : may;
}
Status ActiveWriter::UpdateNodeSession(const NodeSessionRow& row) {
  Status may = MayWrite();
  return may.ok() ? rows_->UpdateNodeSession(row) : may;
}
