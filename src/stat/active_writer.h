// ActiveWriter: a job's rows while this instance is the active one (holds
// the database lock, see SharedState::KeepDbLock). A job asks it at the start of
// each cycle whether to run at all and whether its stored readings must be
// taken afresh, asks it again before the cycle's rows, and writes every row
// through it: each statement goes out only while the term the cycle began
// in still holds, so a job stops writing before its next statement once a
// loss is known.
//
// Why fresh readings after a change of term: while this instance stood by
// another may have written rows for the same nodes; a difference against a
// reading from before would count that traffic a second time. A job whose
// readings belong to another term therefore runs one cycle that only takes
// base readings, as at start.
//
// Thread safety: the job's thread alone; the term is read from the
// registry's atomic.
// Lifetime: the registry and the wrapped sink outlive the writer.
#ifndef DAVORUV_STAT_ACTIVE_WRITER_H_
#define DAVORUV_STAT_ACTIVE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/rows.h"

class SharedState;

class ActiveWriter : public RowSink {
 public:
  // rows: the sink the statements go to (may be set later with Over).
  ActiveWriter(SharedState* shared, RowSink* rows);

  // Start of a cycle: false while this instance stands by (the cycle does
  // nothing). Otherwise the cycle runs in the current term; Rebase() then
  // tells whether the job's stored readings are from another term.
  bool BeginCycle();
  // True once after a term change: the job drops its stored readings.
  bool Rebase();
  // Right before the cycle's rows: true when the lock still holds now.
  // False: the cycle writes nothing, and the next one takes fresh readings.
  bool ConfirmBeforeRows();

  // Points the statements at rows (a job whose connection changes).
  RowSink* Over(RowSink* rows) {
    rows_ = rows;
    return this;
  }

  Status InsertRealtime(const RealtimeRow& row) override;
  Status InsertTotals(const TotalsRow& row) override;
  Status InsertDomainBandwidth(const DomainBandwidthRow& row) override;
  Status InsertProductBandwidth(const ProductBandwidthRow& row) override;
  Status UpdateSnapshot(const SnapshotRow& row, bool* matched) override;
  Status InsertSnapshot(const SnapshotRow& row) override;
  Status UpdateNodeSession(const NodeSessionRow& row) override;
  // The term is checked before each statement of the wrapped sink (a
  // multi-row insert is one). A multi-row insert the server refused is
  // resent row by row at once, as part of the same statement.
  void InsertRealtimeRows(const std::vector<RealtimeRow>& rows, size_t from, size_t to,
                          const RowFailed& failed) override;
  void InsertDomainBandwidthRows(const std::vector<DomainBandwidthRow>& rows, size_t from,
                                 size_t to, const RowFailed& failed) override;
  void InsertProductBandwidthRows(const std::vector<ProductBandwidthRow>& rows, size_t from,
                                  size_t to, const RowFailed& failed) override;
  void InsertSnapshotRows(const std::vector<SnapshotRow>& rows, size_t from, size_t to,
                          const RowFailed& failed) override;
  const std::string& LastStatement() const override { return rows_->LastStatement(); }
  // The wrapped sink's transaction, each statement in it through the gate.
  Status WriteTransaction(const std::function<void(RowSink*)>& writes) override;

 private:
  // Ok while the cycle's term holds; the reason not to write otherwise.
  Status MayWrite() const;
  // Runs write on the wrapped sink while the cycle's term holds.
  template <typename Write>
  Status Gated(Write&& write);
  // Runs write(sink, first, last) on the wrapped sink for each statement's
  // rows of from..to-1 while the cycle's term holds; fails the rest once it
  // no longer does.
  template <typename Write>
  void GatedRows(size_t from, size_t to, const RowFailed& failed, Write&& write);

  SharedState* const shared_;
  RowSink* rows_;
  // The term the stored readings were taken in; a job starts in the first.
  uint64_t readingsTerm_;
  uint64_t cycleTerm_;
  bool rebase_ = false;
};

#endif  // DAVORUV_STAT_ACTIVE_WRITER_H_
