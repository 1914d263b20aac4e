// The rows the statistics jobs write, and the writers that turn them into
// statements: one typed row and one statement per table, escaping inside.
//
// Usage: a job fills a row from its records and hands it to a RowSink.
//
//   MysqlRowSink sink(connection);
//   RealtimeRow row;
//   row.groupId = node.groupId; ...
//   Status s = sink.InsertRealtime(row);
//   if (!s.ok()) printf("sql=%s.\r\n", sink.LastStatement().c_str());
//
// A cycle's rows go inside one transaction, so the database flushes its log
// once per cycle instead of once per row:
//
//   Status committed = sink.WriteTransaction([&](RowSink* rows) {
//     for (...) ok[i] = rows->InsertRealtime(row[i]).ok();  // failed alone
//   });
//   // !committed.ok(): none of the rows is written, whatever ok[i] says.
//
// MysqlRowSink sends each statement over one connection; RecordingRowSink
// keeps the rows in memory (and can be told to fail), so the rules of a cycle
// can be tested without a database. The statements themselves, like every
// other statement the service sends, are built in tables.cc from the
// tables' descriptions.
//
// Thread safety: a sink is used by one thread at a time. MysqlRowSink does
// not lock its connection: a caller sharing the connection holds its lock
// around each call (and around LastStatement()).
// Lifetime: the connection given to MysqlRowSink outlives the sink. Rows own
// their texts and need not outlive the call.
#ifndef DAVORUV_STORE_ROWS_H_
#define DAVORUV_STORE_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/mysql.h"
#include "store/records.h"
#include "store/tables.h"
#include "platform/status.h"

// The eight figures of one node (or of all nodes together) in one cycle.
using NodeFigures = RealtimeFigures;

// A row of realtime_list: one node's counters and figures of one cycle.
struct RealtimeRow {
  int32_t groupId = 0;
  int32_t nodeId = 0;
  int64_t time = 0;       // the cycle time
  int64_t startTime = 0;  // the node's start, seconds since the epoch
  int64_t endTime = 0;    // the node's time of the reading
  int32_t userConnections = 0;
  int32_t upstreamConnections = 0;
  int64_t totalSendKB = 0;
  int64_t totalRecvKB = 0;
  int64_t totalSendToResponseKB = 0;
  int64_t totalRecvFromResponseKB = 0;
  NodeFigures figures;
};

// A row of realtime_list_all: the figures of all nodes in one cycle
// (downIncrease goes to user_down, upIncrease to user_up, and so on).
struct TotalsRow {
  int64_t time = 0;
  NodeFigures figures;
};

// A row of domain_stat_host_bandwidth: one domain's sums of one cycle.
struct DomainBandwidthRow {
  int32_t groupId = 0;
  int32_t buyId = 0;
  int32_t domainId = 0;
  int64_t time = 0;
  std::string host;  // any bytes; escaped by the writer
  double downIncrease = 0;
  double upIncrease = 0;
  double bandwidthDown = 0;
  double bandwidthUp = 0;
  int64_t requestCountIncrease = 0;
  int64_t ipCountIncrease = 0;
};

// A row of domain_stat_product_bandwidth: one purchase's sums of one cycle.
struct ProductBandwidthRow {
  int32_t buyId = 0;
  int64_t time = 0;
  double downIncrease = 0;
  double upIncrease = 0;
  double bandwidthDown = 0;
  double bandwidthUp = 0;
  int64_t requestCountIncrease = 0;
};

// A row of domain_stat_temp: the latest proxy-list entry of one host on one
// node, keyed by nodeId and host. Enable is always written as 0.
struct SnapshotRow {
  int32_t groupId = 0;
  int32_t nodeId = 0;
  int64_t time = 0;  // when the row is written
  int32_t no = 0;
  int32_t proxyId = 0;
  std::string host;  // must not be empty; escaped by the writer
  int32_t balance = 0;
  int64_t startTime = 0;
  int64_t endTime = 0;
  int64_t requestCount = 0;
  int64_t uploadCount = 0;
  int64_t downloadCount = 0;
  int32_t ipCount = 0;
  int32_t userConnections = 0;
  int32_t upstreamConnections = 0;
  double bandwidthDown = 0;
  double bandwidthUp = 0;
};

// The session fields of a videro_node row, written back after a login.
struct NodeSessionRow {
  int32_t nodeId = 0;
  std::string nodeVersion;  // the texts come from the node: any bytes
  std::string sessionId;
  std::string lastLoginTime;
  std::string versionExt;
};

// Rows of one cycle a job writes in one transaction: a failed commit loses
// no more than these, and the server's undo log for one stays small.
constexpr size_t kRowsPerTransaction = 10000;

// Rows one multi-row insert carries at most: one round trip and one parse
// for many rows, and a statement far below the server's packet limit.
constexpr size_t kRowsPerStatement = 500;

// Told the index of a row whose statement failed.
using RowFailed = std::function<void(size_t)>;

// One writer per statement. A failed call has written nothing; its Status
// names the statement and the database's reason.
class RowSink {
 public:
  virtual ~RowSink() = default;

  virtual Status InsertRealtime(const RealtimeRow& row) = 0;
  virtual Status InsertTotals(const TotalsRow& row) = 0;
  virtual Status InsertDomainBandwidth(const DomainBandwidthRow& row) = 0;
  virtual Status InsertProductBandwidth(const ProductBandwidthRow& row) = 0;
  // Rewrites the row of row.nodeId and row.host. On success *matched tells
  // whether such a row exists (an unchanged row counts as matched); when it
  // does not, the caller inserts it. An empty host is an invalid argument.
  virtual Status UpdateSnapshot(const SnapshotRow& row, bool* matched) = 0;
  // An empty host is an invalid argument.
  virtual Status InsertSnapshot(const SnapshotRow& row) = 0;
  virtual Status UpdateNodeSession(const NodeSessionRow& row) = 0;

  // Rows from..to-1 of rows, in as few statements as the sink makes (one
  // per row unless it joins them). Each row fails alone: failed(i) runs
  // right after row i's own statement failed, while LastStatement() is
  // that statement. The rows failed was not called for went in.
  virtual void InsertRealtimeRows(const std::vector<RealtimeRow>& rows, size_t from, size_t to,
                                  const RowFailed& failed);
  virtual void InsertDomainBandwidthRows(const std::vector<DomainBandwidthRow>& rows,
                                         size_t from, size_t to, const RowFailed& failed);
  virtual void InsertProductBandwidthRows(const std::vector<ProductBandwidthRow>& rows,
                                          size_t from, size_t to, const RowFailed& failed);
  // Rows without a host fail on their own, unsent.
  virtual void InsertSnapshotRows(const std::vector<SnapshotRow>& rows, size_t from, size_t to,
                                  const RowFailed& failed);
  // The most rows the calls above put in one statement.
  virtual size_t RowsPerStatement() const { return 1; }

  // The text of the latest statement built, for the console line of a
  // failed one; empty for a sink without statements.
  virtual const std::string& LastStatement() const;

  // Runs writes(sink) with every statement it makes inside one transaction
  // and commits once. A statement that fails inside fails alone (the others
  // stay in the transaction); when the result is not ok, none of the rows is
  // written. Use the sink given to writes (its LastStatement names a failed
  // statement): a sink sharing its connection holds the connection for the
  // whole transaction. Not nested.
  virtual Status WriteTransaction(const std::function<void(RowSink*)>& writes) = 0;
};

// Writes rows over a connection: one statement per row, or one multi-row
// insert of up to kRowsPerStatement rows (same columns, same values, the
// rows' own value lists joined). A multi-row insert the server refuses
// writes none of its rows (a statement fails whole), so its rows are then
// sent one by one with their own statements, and only a row the server
// refuses on its own fails. The statement and escape buffers are kept from
// call to call, so a steady job allocates nothing per row.
class MysqlRowSink : public RowSink {
 public:
  enum class Ping {
    kBeforeEachStatement,  // ping (and so reconnect) before every statement
    kByCaller,             // the caller pings, e.g. once per batch
  };

  // A connection that was never established is not pinged either way: its
  // statements fail.
  explicit MysqlRowSink(MysqlConnection* mysql, Ping ping = Ping::kBeforeEachStatement);
  MysqlRowSink(const MysqlRowSink&) = delete;
  MysqlRowSink& operator=(const MysqlRowSink&) = delete;

  Status InsertRealtime(const RealtimeRow& row) override;
  Status InsertTotals(const TotalsRow& row) override;
  Status InsertDomainBandwidth(const DomainBandwidthRow& row) override;
  Status InsertProductBandwidth(const ProductBandwidthRow& row) override;
  Status UpdateSnapshot(const SnapshotRow& row, bool* matched) override;
  Status InsertSnapshot(const SnapshotRow& row) override;
  Status UpdateNodeSession(const NodeSessionRow& row) override;
  void InsertRealtimeRows(const std::vector<RealtimeRow>& rows, size_t from, size_t to,
                          const RowFailed& failed) override;
  void InsertDomainBandwidthRows(const std::vector<DomainBandwidthRow>& rows, size_t from,
                                 size_t to, const RowFailed& failed) override;
  void InsertProductBandwidthRows(const std::vector<ProductBandwidthRow>& rows, size_t from,
                                  size_t to, const RowFailed& failed) override;
  void InsertSnapshotRows(const std::vector<SnapshotRow>& rows, size_t from, size_t to,
                          const RowFailed& failed) override;
  size_t RowsPerStatement() const override { return kRowsPerStatement; }

  // The text of the latest statement built, sent or not; empty when the
  // latest call built none (an invalid row).
  const std::string& LastStatement() const override { return sql_; }

  // A transaction that cannot begin, or that the server ends early (a lost
  // connection, a deadlock), fails every later statement unsent: a
  // statement must never be kept on its own when its transaction is gone.
  Status WriteTransaction(const std::function<void(RowSink*)>& writes) override;

 private:
  enum class Transaction { kNone, kOpen, kLost };

  // Sends sql_ (pinging first when asked to and outside a transaction);
  // action names the statement in a failure.
  Status Send(const char* action);
  // Sends a statement of the transaction's own (start, commit, rollback).
  Status SendControl(const char* sql);
  // Pings (when asked to), then turns the connection's automatic reconnect
  // off until the transaction ends: a reconnect inside it would lose the
  // rows sent so far and keep the later ones as rows of their own.
  Status BeginRows();
  Status CommitRows();
  // Allows the connection's automatic reconnect again.
  void SetReconnect(bool on);
  // Escapes text for the connection into *out.
  void Escape(const std::string& text, std::string* out);
  // Builds the row's own one-row statement in sql_.
  void Format(const RealtimeRow& row);
  void Format(const DomainBandwidthRow& row);
  void Format(const ProductBandwidthRow& row);
  void Format(const SnapshotRow& row);  // the row has a host
  // Rows from..to-1 in multi-row inserts of the statement insert; action
  // names it in a failure.
  template <typename Row>
  void InsertJoined(tables::Statement insert, const char* action, const std::vector<Row>& rows,
                    size_t from, size_t to, const RowFailed& failed);

  MysqlConnection* const mysql_;
  const Ping ping_;
  Transaction transaction_ = Transaction::kNone;
  std::string sql_;
  std::string joined_;  // a multi-row insert while it is built
  std::string escaped_[4];
};

// Keeps the rows it is given, per table in call order, without a database.
// UpdateSnapshot matches a row when an earlier InsertSnapshot was given the
// same nodeId and host, as the table would. Rows of failed calls are not
// kept.
class RecordingRowSink : public RowSink {
 public:
  enum class Kind {
    kRealtime,
    kTotals,
    kDomainBandwidth,
    kProductBandwidth,
    kUpdateSnapshot,
    kInsertSnapshot,
    kNodeSession,
    kCommit,  // the end of a transaction: a failed one drops its rows
  };

  // The next count calls of kind fail with a database error.
  void FailNext(Kind kind, int count);

  Status InsertRealtime(const RealtimeRow& row) override;
  Status InsertTotals(const TotalsRow& row) override;
  Status InsertDomainBandwidth(const DomainBandwidthRow& row) override;
  Status InsertProductBandwidth(const ProductBandwidthRow& row) override;
  Status UpdateSnapshot(const SnapshotRow& row, bool* matched) override;
  Status InsertSnapshot(const SnapshotRow& row) override;
  Status UpdateNodeSession(const NodeSessionRow& row) override;

  std::vector<RealtimeRow> realtime;
  std::vector<TotalsRow> totals;
  std::vector<DomainBandwidthRow> domainBandwidth;
  std::vector<ProductBandwidthRow> productBandwidth;
  std::vector<SnapshotRow> snapshotUpdates;  // every successful update, matched or not
  std::vector<SnapshotRow> snapshotInserts;
  std::vector<NodeSessionRow> nodeSessions;
  // The kind of every successful call, in call order across tables.
  std::vector<Kind> calls;

  // A failed commit (FailNext(kCommit, n)) forgets the transaction's rows.
  Status WriteTransaction(const std::function<void(RowSink*)>& writes) override;

 private:
  // The rows kept so far, per table, where a transaction began.
  struct Marks {
    size_t sizes[8];
  };
  Marks Mark() const;
  // Forgets every row kept after marks.
  void DropSince(const Marks& marks);
  // A failure when one is due for kind (counting it down), else ok and the
  // call is recorded in calls.
  Status Take(Kind kind, const char* action);

  static constexpr int kKinds = static_cast<int>(Kind::kCommit) + 1;
  int failures_[kKinds] = {};  // failures still due, per kind
};

#endif  // DAVORUV_STORE_ROWS_H_
