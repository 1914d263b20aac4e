// write_bench: how fast the rows reach the database. For the node rows
// (realtime_list) and the domain rows (domain_stat_host_bandwidth) of one
// cycle it measures, on the same server in the same run:
//
//   reference     one autocommitted statement per row, a ping before each
//                 (how every row was written before transactions)
//   transaction   the same one-row statements in transactions of the
//                 job's size, one commit each
//   pipelined     the same statement texts, 100 per round trip
//                 (multi-statements), in the same transactions
//   multi-row     the writer's multi-row inserts (kRowsPerStatement rows
//                 each) in the same transactions: what the jobs do
//
// and prints rows per second with the ratio to the reference. Then the
// snapshot flush of SnapshotJob, as the service runs it (transactions,
// rests included), for each count of node/host pairs: the bytes the queue
// holds per waiting pair (heap in use, mallinfo2), the first flush (an
// update that finds no row, then an insert, per pair) and the second (an
// update per pair), beside the one-autocommit-per-item reference.
//
// The server's durability decides these figures: scripts/bench.sh runs its
// server with a log flush at every commit (the server's default) unless
// asked for its fast mode.
//
// Usage: write_bench [--node-rows 10000] [--domain-rows 100000]
//                    [--reference-rows 5000] [--pairs 200000,1000000]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "config/config.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "store/registry.h"
#include "store/rows.h"
#include "test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPipelined = 100;  // statements per round trip

struct Options {
  size_t nodeRows = 10000;
  size_t domainRows = 100000;
  size_t referenceRows = 5000;
  std::vector<size_t> pairs = {200000, 1000000};
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--node-rows") {
      o->nodeRows = strtoull(value, nullptr, 10);
    } else if (key == "--domain-rows") {
      o->domainRows = strtoull(value, nullptr, 10);
    } else if (key == "--reference-rows") {
      o->referenceRows = strtoull(value, nullptr, 10);
    } else if (key == "--pairs") {
      o->pairs.clear();
      for (const char* p = value; *p != '\0';) {
        char* end = nullptr;
        o->pairs.push_back(strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') return false;
      }
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && o->nodeRows > 0 && o->domainRows > 0 && o->referenceRows > 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs work and returns the seconds it took.
double Timed(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return Seconds(Clock::now() - start);
}

// A connection as the registry opens one (reconnect, time-outs, utf8mb4),
// with extra client flags.
std::unique_ptr<MysqlConnection> Connect(const SharedState& shared, unsigned long flags) {
  std::unique_ptr<MysqlConnection> conn;
  if (!ConnectMysql(shared.settings, ConnectOptions{flags, ""}, &conn).ok()) return nullptr;
  return conn;
}

// The statement texts the writer builds for rows, taken from a writer
// without a connection (which builds each statement and sends none).
template <typename Row, typename Write>
std::vector<std::string> StatementTexts(const std::vector<Row>& rows, Write write) {
  MysqlRowSink unsent(nullptr);
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const Row& row : rows) {
    (void)write(&unsent, row);  // fails: no connection; the text is built
    texts.push_back(unsent.LastStatement());
  }
  return texts;
}

bool Query(MysqlConnection* conn, const std::string& sql, std::string* error) {
  if (mysql_real_query(conn->handle, sql.data(), sql.size()) != 0) {
    *error = mysql_error(conn->handle);
    return false;
  }
  // Every result of a multi-statement, so the connection is ready again.
  for (;;) {
    MYSQL_RES* res = mysql_store_result(conn->handle);
    if (res != nullptr) mysql_free_result(res);
    const int next = mysql_next_result(conn->handle);
    if (next == -1) return true;
    if (next > 0) {
      *error = mysql_error(conn->handle);
      return false;
    }
  }
}

// Sends texts in transactions of perTransaction statements, each round trip
// carrying the statements that join(texts, from, to) makes of a slice.
bool SendJoined(MysqlConnection* conn, const std::vector<std::string>& texts, size_t perTransaction,
                size_t perTrip,
                const std::function<std::string(const std::vector<std::string>&, size_t,
                                                size_t)>& join,
                std::string* error) {
  for (size_t t = 0; t < texts.size(); t += perTransaction) {
    const size_t tEnd = std::min(texts.size(), t + perTransaction);
    if (!Query(conn, "START TRANSACTION", error)) return false;
    for (size_t i = t; i < tEnd; i += perTrip) {
      if (!Query(conn, join(texts, i, std::min(tEnd, i + perTrip)), error)) return false;
    }
    if (!Query(conn, "COMMIT", error)) return false;
  }
  return true;
}

// Statements after one another, one ';' between two.
std::string Pipelined(const std::vector<std::string>& texts, size_t from, size_t to) {
  std::string sql;
  for (size_t i = from; i < to; ++i) {
    sql += texts[i];
    if (sql.back() != ';') sql += ';';
  }
  return sql;
}

struct RowTable {
  const char* name;
  const char* table;
  size_t rows;
  size_t perTransaction;
};

// The four ways for one table's rows; make(i) gives row i, write(sink, row)
// writes one row with its own statement, writeRows(sink, rows, from, to,
// failed) several as the jobs do.
template <typename Row, typename Write, typename WriteRows>
std::string MeasureTable(FILE* out, const SharedState& shared, TestDb* db, const RowTable& t,
                         size_t referenceRows, const std::function<Row(size_t)>& make,
                         Write write, WriteRows writeRows) {
  std::vector<Row> rows;
  rows.reserve(t.rows);
  for (size_t i = 0; i < t.rows; ++i) rows.push_back(make(i));
  const std::vector<std::string> texts = StatementTexts(rows, write);
  std::unique_ptr<MysqlConnection> conn = Connect(shared, CLIENT_MULTI_STATEMENTS);
  if (!conn) return "cannot connect";
  const std::string count = std::string("select count(*) from ") + t.table;
  auto empty = [&] { return db->Exec(std::string("delete from ") + t.table); };

  // Reference: one autocommit per row, on a part of the rows.
  const size_t refRows = std::min(referenceRows, rows.size());
  if (!empty()) return db->LastError();
  MysqlRowSink perRow(conn.get());
  int failed = 0;
  const double refSeconds = Timed([&] {
    for (size_t i = 0; i < refRows; ++i) failed += write(&perRow, rows[i]).ok() ? 0 : 1;
  });
  if (failed != 0) return "reference: rows failed";
  const double refRate = refRows / refSeconds;
  fprintf(out, "%-12s %-12s %9zu rows %8.2f s %10.0f rows/s   (reference)\n", t.name,
          "reference", refRows, refSeconds, refRate);

  struct Way {
    const char* name;
    std::function<std::string()> run;
  } ways[] = {
      {"transaction",
       [&]() -> std::string {
         MysqlRowSink sink(conn.get());
         for (size_t from = 0; from < rows.size(); from += t.perTransaction) {
           const size_t to = std::min(rows.size(), from + t.perTransaction);
           Status committed = sink.WriteTransaction([&](RowSink* s) {
             for (size_t i = from; i < to; ++i) failed += write(s, rows[i]).ok() ? 0 : 1;
           });
           if (!committed.ok()) return committed.ToString();
         }
         return failed == 0 ? "" : "rows failed";
       }},
      {"pipelined",
       [&] {
         std::string error;
         SendJoined(conn.get(), texts, t.perTransaction, kPipelined, Pipelined, &error);
         return error;
       }},
      {"multi-row",
       [&]() -> std::string {
         MysqlRowSink sink(conn.get());
         for (size_t from = 0; from < rows.size(); from += t.perTransaction) {
           const size_t to = std::min(rows.size(), from + t.perTransaction);
           Status committed = sink.WriteTransaction([&](RowSink* s) {
             for (size_t i = from; i < to; i += kRowsPerStatement) {
               writeRows(s, rows, i, std::min(to, i + kRowsPerStatement),
                         [&](size_t) { ++failed; });
             }
           });
           if (!committed.ok()) return committed.ToString();
         }
         return failed == 0 ? "" : "rows failed";
       }},
  };
  for (const Way& way : ways) {
    if (!empty()) return db->LastError();
    std::string error;
    const double seconds = Timed([&] { error = way.run(); });
    if (!error.empty()) return std::string(way.name) + ": " + error;
    TestDb::Cell stored = db->QueryScalar(count);
    if (!stored || *stored != std::to_string(rows.size())) {
      return std::string(way.name) + ": not every row stored";
    }
    const double rate = rows.size() / seconds;
    fprintf(out, "%-12s %-12s %9zu rows %8.2f s %10.0f rows/s   %6.1fx\n", t.name, way.name,
            rows.size(), seconds, rate, rate / refRate);
  }
  return "";
}

RealtimeRow NodeRow(size_t i) {
  RealtimeRow r;
  r.groupId = 1;
  r.nodeId = static_cast<int32_t>(i + 1);
  r.time = 1765000000;
  r.startTime = 1764000000;
  r.endTime = 1765000000;
  r.userConnections = 1200;
  r.upstreamConnections = 300;
  r.totalSendKB = 123456789 + static_cast<int64_t>(i);
  r.totalRecvKB = 2345678;
  r.figures = {812.5, 40.25, 6100000.0, 300000.0, 50.5, 700.125, 380000.0, 5200000.0};
  return r;
}

DomainBandwidthRow DomainRow(size_t i) {
  DomainBandwidthRow d;
  d.groupId = 1;
  d.buyId = static_cast<int32_t>(i % 1000 + 1);
  d.domainId = static_cast<int32_t>(i + 1);
  d.time = 1765000000;
  d.host = "d" + std::to_string(i) + ".example.com";
  d.downIncrease = 52428800.0;
  d.upIncrease = 1048576.0;
  d.bandwidthDown = 6.67;
  d.bandwidthUp = 0.13;
  d.requestCountIncrease = 1234;
  d.ipCountIncrease = 56;
  return d;
}

// Entry i of the pairs: 1000 hosts per node, as a large CDN's node serves.
ProxyEntry PairEntry(size_t i, int64_t download) {
  ProxyEntry e;
  e.nodeId = static_cast<int32_t>(i / 1000 + 1);
  e.groupId = 1;
  e.no = 1;
  e.proxyId = 2;
  CopyField(e.host, "h" + std::to_string(i % 1000) + ".cdn-customer.example.com");
  CopyField(e.startTime, "2026-12-01 00:00:00");
  CopyField(e.endTime, "2026-12-01 00:10:00");
  e.requestCount = 1000;
  e.downloadCount = download;
  e.bandwidthDown = 3.25;
  return e;
}

std::string MeasureSnapshots(FILE* out, SharedState* shared, TestDb* db, const Options& o) {
  // Reference: one autocommit per item, first write of new pairs.
  SnapshotJob reference(shared);
  if (!reference.Connect()) return "the snapshot job cannot connect";
  if (!db->Exec("delete from domain_stat_temp")) return db->LastError();
  std::vector<SnapshotRow> items;
  for (size_t i = 0; i < o.referenceRows; ++i) {
    if (!shared->QueueSnapshot(PairEntry(i, 1))) return "the queue is full";
  }
  items = shared->TakeSnapshots(o.referenceRows);
  const double refSeconds = Timed([&] {
    for (const SnapshotRow& item : items) reference.UpdateDomainTemp(item);
  });
  const double refRate = items.size() / refSeconds;
  fprintf(out, "%-12s %-12s %9zu items %7.2f s %10.0f items/s  (reference, new pairs)\n",
          "snapshot", "reference", items.size(), refSeconds, refRate);

  for (size_t pairs : o.pairs) {
    if (!db->Exec("delete from domain_stat_temp")) return db->LastError();
    SnapshotJob job(shared);
    if (!job.Connect()) return "the snapshot job cannot connect";
    for (int flush = 1; flush <= 2; ++flush) {
      malloc_trim(0);
      const size_t before = mallinfo2().uordblks;
      for (size_t i = 0; i < pairs; ++i) {
        if (!shared->QueueSnapshot(PairEntry(i, flush))) return "the queue is full";
      }
      const size_t held = mallinfo2().uordblks - before;
      if (flush == 1) {
        fprintf(out, "%-12s %9zu pairs waiting: %.0f bytes per pair in the queue\n", "snapshot",
                pairs, static_cast<double>(held) / pairs);
      }
      bool completed = false;
      const double seconds = Timed([&] { completed = job.Flush(); });
      if (!completed) return "the flush was stopped";
      TestDb::Cell stored = db->QueryScalar(
          "select count(*) from domain_stat_temp where DownloadCount=" + std::to_string(flush));
      if (!stored || *stored != std::to_string(pairs)) {
        return "flush " + std::to_string(flush) + ": not every pair written once";
      }
      const double rate = pairs / seconds;
      fprintf(out, "%-12s %-12s %9zu items %7.1f s %10.0f items/s  %6.1fx  (%s, rests included)\n",
              "snapshot", flush == 1 ? "flush, new" : "flush, again", pairs, seconds, rate,
              rate / refRate, flush == 1 ? "update, then insert" : "update");
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: write_bench [--node-rows 10000] [--domain-rows 100000] "
            "[--reference-rows 5000] [--pairs 200000,1000000]\n");
    return 2;
  }
  BenchEnv env("write_bench");
  if (!env.ok()) return 1;
  env.PrintMachineFacts();
  FILE* out = env.table();

  TestDb db;
  switch (db.Create()) {
    case TestDb::Status::kReady:
      break;
    case TestDb::Status::kNoServer:
      return env.Fail("no database: run eval \"$(scripts/testdb.sh start)\" first (or scripts/bench.sh)");
    case TestDb::Status::kFailed:
      return env.Fail("cannot set up the database: " + db.LastError());
  }
  TestDb::Cell durability = db.QueryScalar("select @@innodb_flush_log_at_trx_commit");
  fprintf(out, "database: innodb_flush_log_at_trx_commit=%s%s\n\n",
          durability ? durability->c_str() : "?",
          durability && *durability == "1" ? " (the server's default: a log flush per commit)"
                                           : " (FAST MODE: not production's durability)");
  // The queue holds the largest number of pairs measured.
  Settings settings = LoadSettings(db.iniPath());
  for (size_t pairs : options.pairs) {
    settings.snapshotLimit = std::max(settings.snapshotLimit, pairs);
  }
  SharedState shared(settings);

  fprintf(out, "%-12s %-12s %9s\n", "table", "way", "count");
  std::string error = MeasureTable<RealtimeRow>(
      out, shared, &db,
      RowTable{"node rows", "realtime_list", options.nodeRows, kRowsPerTransaction},
      options.referenceRows, NodeRow,
      [](RowSink* s, const RealtimeRow& r) { return s->InsertRealtime(r); },
      [](RowSink* s, const std::vector<RealtimeRow>& rows, size_t from, size_t to,
         const RowFailed& failed) { s->InsertRealtimeRows(rows, from, to, failed); });
  if (error.empty()) {
    error = MeasureTable<DomainBandwidthRow>(
        out, shared, &db,
        RowTable{"domain rows", "domain_stat_host_bandwidth", options.domainRows,
                 kRowsPerTransaction},
        options.referenceRows, DomainRow,
        [](RowSink* s, const DomainBandwidthRow& r) { return s->InsertDomainBandwidth(r); },
        [](RowSink* s, const std::vector<DomainBandwidthRow>& rows, size_t from, size_t to,
           const RowFailed& failed) { s->InsertDomainBandwidthRows(rows, from, to, failed); });
  }
  if (error.empty()) error = MeasureSnapshots(out, &shared, &db, options);
  if (!error.empty()) return env.Fail(error);
  env.PrintLoadAfter();
  return 0;
}
