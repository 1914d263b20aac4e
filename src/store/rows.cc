/*
 * Turns the statistics jobs' typed rows into SQL statements and either sends them over one MySQL
 * connection or keeps them in memory for tests. MysqlRowSink builds each statement in sql_,
 * escaping texts into the escaped_ buffers first, and Send runs it. BeginRows and CommitRows wrap
 * WriteTransaction's callback and move transaction_ between none, open and lost, which Send
 * consults. InsertJoined merges one-row statements into multi-row inserts and falls back to one
 * statement per row when a joined one is refused. RecordingRowSink stores rows in vectors, fails
 * on request, and cuts its vectors back to a mark when its commit fails.
 */
#include "store/rows.h"

#include <errmsg.h>

#include <algorithm>
#include <string_view>

#include "store/tables.h"

namespace {

// What the snapshot statements need before anything is built.
Status CheckSnapshotRow(const SnapshotRow& row, const char* action) {
  // No statement is built for a row without a host; the action names the refused statement in the
  // message.
  if (row.host.empty()) return Status::InvalidArgument(std::string(action) + ": empty host");
  return Status::Ok();
}

// The nodeId and host pair is the snapshot table's key, so RecordingRowSink matches updates with
// it as the table would.
bool SameSnapshotKey(const SnapshotRow& a, const SnapshotRow& b) {
  return a.nodeId == b.nodeId && a.host == b.host;
}

// These name statements in failure messages and in RecordingRowSink's statuses; the statement
// texts themselves come from tables::StatementText.
constexpr char kInsertRealtime[] = "insert into realtime_list";
constexpr char kInsertTotals[] = "insert into realtime_list_all";
constexpr char kInsertDomain[] = "insert into domain_stat_host_bandwidth";
constexpr char kInsertProduct[] = "insert into domain_stat_product_bandwidth";
constexpr char kUpdateSnapshot[] = "update domain_stat_temp";
constexpr char kInsertSnapshot[] = "insert into domain_stat_temp";
constexpr char kUpdateSession[] = "update videro_node";

}  // namespace

MysqlRowSink::MysqlRowSink(MysqlConnection* mysql, Ping ping) : mysql_(mysql), ping_(ping) {
  // Large enough for every statement with short texts: a steady job does not
  // grow it.
  sql_.reserve(1024);
  // Four buffers because UpdateNodeSession escapes four texts whose pointers must all stay valid
  // until FormatSql has used them.
  for (std::string& e : escaped_) e.reserve(256);
}

Status MysqlRowSink::Send(const char* action) {
  if (mysql_ == nullptr || mysql_->handle == nullptr) {
    return Status::Database(std::string(action) + ": no connection");
  }
  // Once lost, every later statement of the transaction fails here unsent, until CommitRows sets
  // the state back to none.
  if (transaction_ == Transaction::kLost) {
    return Status::Database(std::string(action) + ": its transaction was lost");
  }
  // A ping on a handle that never connected would try to connect with
  // nothing to connect to.
  if (ping_ == Ping::kBeforeEachStatement && transaction_ == Transaction::kNone &&
      mysql_->connected) {
    // Inside a transaction BeginRows has already pinged once, so the per-statement ping applies
    // only outside one.
    MysqlPing(mysql_);
  }
  Status failed = MysqlQuery(mysql_, sql_).Within(action);
  // On success the ok status goes back as is; the error number below is read only after a failure.
  if (failed.ok()) return failed;
  // A statement error ends only that statement, unless the connection went
  // or the server rolled the whole transaction back with it (a deadlock).
  const unsigned int error = mysql_errno(mysql_->handle);
  if (transaction_ == Transaction::kOpen &&
      (error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST ||
       (mysql_->handle->server_status & SERVER_STATUS_IN_TRANS) == 0)) {
    transaction_ = Transaction::kLost;
  }
  return failed;
}

// Unlike Send, this skips the connection check, the ping and the lost-transaction check, and the
// SQL text doubles as its own action name.
Status MysqlRowSink::SendControl(const char* sql) {
  return MysqlQuery(mysql_, sql).Within(sql);
}

void MysqlRowSink::SetReconnect(bool on) {
  my_bool reconnect = on ? 1 : 0;
  // MYSQL_OPT_RECONNECT takes a pointer to a my_bool, not a plain int.
  mysql_options(mysql_->handle, MYSQL_OPT_RECONNECT, &reconnect);
}

Status MysqlRowSink::BeginRows() {
  if (mysql_ == nullptr || mysql_->handle == nullptr) {
    // Marking the transaction lost makes every statement of writes fail unsent and makes
    // CommitRows report the loss.
    transaction_ = Transaction::kLost;
    return Status::Database("start transaction: no connection");
  }
  // The last chance to reopen a dropped connection before the rows.
  if (mysql_->connected) MysqlPing(mysql_);
  // Reconnect goes off only after the ping, so the ping can still reopen a dropped connection
  // first.
  SetReconnect(false);
  Status begun = SendControl("START TRANSACTION");
  // A START TRANSACTION that fails counts as lost, so no row is then sent outside a transaction.
  transaction_ = begun.ok() ? Transaction::kOpen : Transaction::kLost;
  return begun;
}

Status MysqlRowSink::CommitRows() {
  // This result stands whenever no transaction is open, so a begin that failed or a loss midway
  // reports the loss here.
  Status committed = Status::Database("commit: the transaction was lost");
  if (transaction_ == Transaction::kOpen) committed = SendControl("COMMIT");
  // Whatever the server still holds of a transaction that did not commit
  // must not stay open on the connection.
  if (!committed.ok() && mysql_ != nullptr && mysql_->handle != nullptr) {
    // Nothing to add if this fails too: the connection is reset below.
    static_cast<void>(MysqlQuery(mysql_, "ROLLBACK"));
  }
  // Reconnect is turned back on and the state reset whether or not the commit worked, so the sink
  // is ready for the next transaction or for single statements.
  if (mysql_ != nullptr && mysql_->handle != nullptr) SetReconnect(true);
  transaction_ = Transaction::kNone;
  return committed;
}

Status MysqlRowSink::WriteTransaction(const std::function<void(RowSink*)>& writes) {
  Status begun = BeginRows();
  // writes runs even when the begin failed; its statements then fail unsent because the state is
  // lost.
  writes(this);
  Status committed = CommitRows();
  // A begin failure is reported in preference to the commit's own lost-transaction status.
  return begun.ok() ? committed : begun;
}

void MysqlRowSink::Escape(const std::string& text, std::string* out) {
  EscapeSqlText(mysql_, text.data(), text.size(), out);
}

// Realtime rows have no texts, so nothing is escaped before formatting.
void MysqlRowSink::Format(const RealtimeRow& row) {
  const NodeFigures& f = row.figures;
  FormatSql(&sql_,
            tables::StatementText(tables::Statement::kInsertRealtime),
            row.groupId, row.nodeId, row.time, row.startTime, row.endTime,
            row.userConnections, row.upstreamConnections, row.totalSendKB, row.totalRecvKB,
            row.totalSendToResponseKB, row.totalRecvFromResponseKB, f.bandwidthDown,
            f.bandwidthUp, f.downIncrease, f.upIncrease, f.upstreamBandwidthDown,
            f.upstreamBandwidthUp, f.upstreamDownIncrease, f.upstreamUpIncrease);
}

Status MysqlRowSink::InsertRealtime(const RealtimeRow& row) {
  Format(row);
  return Send(kInsertRealtime);
}

Status MysqlRowSink::InsertTotals(const TotalsRow& row) {
  const NodeFigures& f = row.figures;
  FormatSql(&sql_,
            tables::StatementText(tables::Statement::kInsertTotals),
            row.time, f.bandwidthDown, f.bandwidthUp, f.downIncrease, f.upIncrease,
            f.upstreamBandwidthDown, f.upstreamBandwidthUp, f.upstreamDownIncrease,
            f.upstreamUpIncrease);
  return Send(kInsertTotals);
}

void MysqlRowSink::Format(const DomainBandwidthRow& row) {
  // escaped_[0] holds the host until FormatSql has copied it; the next Escape into that buffer
  // would overwrite it.
  Escape(row.host, &escaped_[0]);
  FormatSql(&sql_,
            tables::StatementText(tables::Statement::kInsertHostBandwidth),
            row.groupId, row.buyId, row.domainId, row.time, escaped_[0].c_str(),
            row.downIncrease, row.upIncrease, row.bandwidthDown, row.bandwidthUp,
            row.requestCountIncrease, row.ipCountIncrease);
}

Status MysqlRowSink::InsertDomainBandwidth(const DomainBandwidthRow& row) {
  Format(row);
  return Send(kInsertDomain);
}

void MysqlRowSink::Format(const ProductBandwidthRow& row) {
  FormatSql(&sql_,
            tables::StatementText(tables::Statement::kInsertProductBandwidth),
            row.buyId, row.time, row.downIncrease, row.upIncrease, row.bandwidthDown,
            row.bandwidthUp, row.requestCountIncrease);
}

Status MysqlRowSink::InsertProductBandwidth(const ProductBandwidthRow& row) {
  Format(row);
  return Send(kInsertProduct);
}

template <typename Row>
void MysqlRowSink::InsertJoined(tables::Statement insert, const char* action,
                                const std::vector<Row>& rows, size_t from, size_t to,
                                const RowFailed& failed) {
  // valuesAt is where a one-row statement's value list begins; later rows contribute only the text
  // from there on.
  const size_t valuesAt = tables::ValuesAt(insert);
  for (size_t first = from; first < to;) {
    // Chunks hold at most kRowsPerStatement rows: for from 0 and to 1200 they are rows 0 to 499,
    // 500 to 999 and 1000 to 1199.
    const size_t last = std::min(to, first + kRowsPerStatement);
    joined_.clear();
    for (size_t i = first; i < last; ++i) {
      Format(rows[i]);
      std::string_view text = sql_;
      // The trailing semicolon is dropped so the value lists join as "... VALUES (a),(b)" instead
      // of carrying one in the middle.
      if (!text.empty() && text.back() == ';') text.remove_suffix(1);
      if (i == first) {
        joined_.append(text);
      } else {
        joined_ += ',';
        // The min keeps substr in range should a formatted text be shorter than valuesAt.
        joined_.append(text.substr(std::min(valuesAt, text.size())));
      }
    }
    // One row keeps its own statement, exactly as a single insert sends it.
    if (last - first > 1) sql_.swap(joined_);
    if (!Send(action).ok()) {
      // Nothing of the refused statement was written: find the rows the
      // server refuses by sending each on its own.
      for (size_t i = first; i < last; ++i) {
        // A one-row chunk has already failed with its own statement, so it is not resent but
        // reported at once.
        if (last - first > 1) {
          Format(rows[i]);
          if (Send(action).ok()) continue;
        }
        // sql_ still holds row i's own statement here, as the RowFailed contract needs; in a lost
        // transaction every resend fails unsent, so each row of the chunk is reported.
        failed(i);
      }
    }
    first = last;
  }
}

void MysqlRowSink::InsertRealtimeRows(const std::vector<RealtimeRow>& rows, size_t from,
                                      size_t to, const RowFailed& failed) {
  InsertJoined(tables::Statement::kInsertRealtime, kInsertRealtime, rows, from, to, failed);
}

void MysqlRowSink::InsertDomainBandwidthRows(const std::vector<DomainBandwidthRow>& rows,
                                             size_t from, size_t to, const RowFailed& failed) {
  InsertJoined(tables::Statement::kInsertHostBandwidth, kInsertDomain, rows, from, to, failed);
}

void MysqlRowSink::InsertProductBandwidthRows(const std::vector<ProductBandwidthRow>& rows,
                                              size_t from, size_t to,
                                              const RowFailed& failed) {
  InsertJoined(tables::Statement::kInsertProductBandwidth, kInsertProduct, rows, from, to,
               failed);
}

Status MysqlRowSink::UpdateSnapshot(const SnapshotRow& row, bool* matched) {
  // Clearing first leaves LastStatement empty when the row is refused as invalid.
  sql_.clear();
  Status checked = CheckSnapshotRow(row, kUpdateSnapshot);
  if (!checked.ok()) return checked;
  Escape(row.host, &escaped_[0]);
  FormatSql(&sql_,
            tables::StatementText(tables::Statement::kUpdateSnapshot),
            row.time, row.no, row.proxyId, row.startTime, row.endTime, row.requestCount,
            row.uploadCount, row.downloadCount, row.ipCount, row.bandwidthDown,
            row.bandwidthUp, row.userConnections, row.upstreamConnections, row.nodeId,
            escaped_[0].c_str());
  Status sent = Send(kUpdateSnapshot);
  // The snapshot connection reports matched rows (CLIENT_FOUND_ROWS), so an
  // update that changed nothing still counts as matched.
  if (sent.ok()) *matched = mysql_affected_rows(mysql_->handle) != 0;
  return sent;
}

Status MysqlRowSink::InsertSnapshot(const SnapshotRow& row) {
  sql_.clear();
  Status checked = CheckSnapshotRow(row, kInsertSnapshot);
  if (!checked.ok()) return checked;
  Format(row);
  return Send(kInsertSnapshot);
}

void MysqlRowSink::InsertSnapshotRows(const std::vector<SnapshotRow>& rows, size_t from,
                                      size_t to, const RowFailed& failed) {
  for (size_t i = from; i < to; ++i) {
    // Joined statements are built only from rows that can be written.
    if (rows[i].host.empty()) return RowSink::InsertSnapshotRows(rows, from, to, failed);
  }
  InsertJoined(tables::Statement::kInsertSnapshot, kInsertSnapshot, rows, from, to, failed);
}

// Callers check the host first; the literal 0 below is the enable column, which is always written
// as 0.
void MysqlRowSink::Format(const SnapshotRow& row) {
  Escape(row.host, &escaped_[0]);
  FormatSql(&sql_,
            tables::StatementText(tables::Statement::kInsertSnapshot),
            row.groupId, row.nodeId, row.time, row.no, row.proxyId, escaped_[0].c_str(),
            row.balance, 0, row.startTime, row.endTime, row.requestCount, row.uploadCount,
            row.downloadCount, row.ipCount, row.userConnections, row.upstreamConnections,
            row.bandwidthDown, row.bandwidthUp);
}

namespace {

// Row by row, each with its own statement.
template <typename Row, typename Insert>
void InsertEach(const std::vector<Row>& rows, size_t from, size_t to, const RowFailed& failed,
                Insert insert) {
  // Each row gets its own call, so a failure reports only that index and the loop goes on.
  for (size_t i = from; i < to; ++i) {
    if (!insert(rows[i]).ok()) failed(i);
  }
}

}  // namespace

void RowSink::InsertRealtimeRows(const std::vector<RealtimeRow>& rows, size_t from, size_t to,
                                 const RowFailed& failed) {
  InsertEach(rows, from, to, failed, [this](const RealtimeRow& r) { return InsertRealtime(r); });
}

void RowSink::InsertDomainBandwidthRows(const std::vector<DomainBandwidthRow>& rows,
                                        size_t from, size_t to, const RowFailed& failed) {
  InsertEach(rows, from, to, failed,
             [this](const DomainBandwidthRow& r) { return InsertDomainBandwidth(r); });
}

void RowSink::InsertProductBandwidthRows(const std::vector<ProductBandwidthRow>& rows,
                                         size_t from, size_t to, const RowFailed& failed) {
  InsertEach(rows, from, to, failed,
             [this](const ProductBandwidthRow& r) { return InsertProductBandwidth(r); });
}

void RowSink::InsertSnapshotRows(const std::vector<SnapshotRow>& rows, size_t from, size_t to,
                                 const RowFailed& failed) {
  InsertEach(rows, from, to, failed, [this](const SnapshotRow& r) { return InsertSnapshot(r); });
}

const std::string& RowSink::LastStatement() const {
  // A static empty string keeps the returned reference valid after the call.
  static const std::string kNone;
  return kNone;
}

Status MysqlRowSink::UpdateNodeSession(const NodeSessionRow& row) {
  Escape(row.nodeVersion, &escaped_[0]);
  Escape(row.sessionId, &escaped_[1]);
  Escape(row.lastLoginTime, &escaped_[2]);
  Escape(row.versionExt, &escaped_[3]);
  FormatSql(&sql_,
            tables::StatementText(tables::Statement::kUpdateNodeSession),
            escaped_[0].c_str(), escaped_[1].c_str(), escaped_[2].c_str(),
            escaped_[3].c_str(), row.nodeId);
  return Send(kUpdateSession);
}

RecordingRowSink::Marks RecordingRowSink::Mark() const {
  // The order of the sizes must match the indices DropSince reads.
  return Marks{{realtime.size(), totals.size(), domainBandwidth.size(), productBandwidth.size(),
                snapshotUpdates.size(), snapshotInserts.size(), nodeSessions.size(),
                calls.size()}};
}

void RecordingRowSink::DropSince(const Marks& marks) {
  // Shrinking to the marked sizes keeps the rows from before the transaction and drops only later
  // ones.
  realtime.resize(marks.sizes[0]);
  totals.resize(marks.sizes[1]);
  domainBandwidth.resize(marks.sizes[2]);
  productBandwidth.resize(marks.sizes[3]);
  snapshotUpdates.resize(marks.sizes[4]);
  snapshotInserts.resize(marks.sizes[5]);
  nodeSessions.resize(marks.sizes[6]);
  calls.resize(marks.sizes[7]);
}

Status RecordingRowSink::WriteTransaction(const std::function<void(RowSink*)>& writes) {
  const Marks begun = Mark();
  writes(this);
  // The commit is a Kind of its own so FailNext(kCommit, n) can fail it; a commit that goes
  // through adds kCommit to calls.
  Status committed = Take(Kind::kCommit, "commit");
  // calls is cut back too, so the kinds of the dropped rows vanish along with them.
  if (!committed.ok()) DropSince(begun);
  return committed;
}

void RecordingRowSink::FailNext(Kind kind, int count) {
  // The count replaces any failures still due for the kind rather than adding to them.
  failures_[static_cast<int>(kind)] = count;
}

Status RecordingRowSink::Take(Kind kind, const char* action) {
  int& due = failures_[static_cast<int>(kind)];
  // A requested failure is not recorded in calls and its row is not kept.
  if (due > 0) {
    --due;
    return Status::Database(std::string(action) + ": failure requested by the test");
  }
  calls.push_back(kind);
  return Status::Ok();
}

Status RecordingRowSink::InsertRealtime(const RealtimeRow& row) {
  Status s = Take(Kind::kRealtime, kInsertRealtime);
  if (s.ok()) realtime.push_back(row);
  return s;
}

Status RecordingRowSink::InsertTotals(const TotalsRow& row) {
  Status s = Take(Kind::kTotals, kInsertTotals);
  if (s.ok()) totals.push_back(row);
  return s;
}

Status RecordingRowSink::InsertDomainBandwidth(const DomainBandwidthRow& row) {
  Status s = Take(Kind::kDomainBandwidth, kInsertDomain);
  if (s.ok()) domainBandwidth.push_back(row);
  return s;
}

Status RecordingRowSink::InsertProductBandwidth(const ProductBandwidthRow& row) {
  Status s = Take(Kind::kProductBandwidth, kInsertProduct);
  if (s.ok()) productBandwidth.push_back(row);
  return s;
}

Status RecordingRowSink::UpdateSnapshot(const SnapshotRow& row, bool* matched) {
  Status s = CheckSnapshotRow(row, kUpdateSnapshot);
  // The host is checked before Take, so an invalid row does not use up a requested failure.
  if (s.ok()) s = Take(Kind::kUpdateSnapshot, kUpdateSnapshot);
  if (!s.ok()) return s;
  snapshotUpdates.push_back(row);
  *matched = false;
  // Every earlier insert is scanned, so duplicate inserts of one key still give a single match.
  for (const SnapshotRow& inserted : snapshotInserts) {
    if (SameSnapshotKey(inserted, row)) *matched = true;
  }
  return s;
}

Status RecordingRowSink::InsertSnapshot(const SnapshotRow& row) {
  Status s = CheckSnapshotRow(row, kInsertSnapshot);
  if (s.ok()) s = Take(Kind::kInsertSnapshot, kInsertSnapshot);
  // As in UpdateSnapshot, a hostless row fails before Take and is not kept.
  if (s.ok()) snapshotInserts.push_back(row);
  return s;
}

Status RecordingRowSink::UpdateNodeSession(const NodeSessionRow& row) {
  Status s = Take(Kind::kNodeSession, kUpdateSession);
  if (s.ok()) nodeSessions.push_back(row);
  return s;
}
